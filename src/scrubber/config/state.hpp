// What the agent command runner keeps of a run: the time limit of each agent call.
#pragma once

#include "base/duration.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct configState {
  duration execTimeout = defaultExecTimeout;
};

}  // namespace ks
