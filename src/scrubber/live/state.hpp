// What the live phases keep of a run: the part of their shared time bound that the process
// phase used, so that the shared-memory phase gets the rest.
#pragma once

#include "base/duration.hpp"

namespace ks {

struct liveState {
  duration spent{0};
};

}  // namespace ks
