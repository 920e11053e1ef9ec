// What the quarantine keeps of a run: the paths already dealt with (a path is acted on once),
// the bytes reserved against the free-space floor, the retention age, and its own counter.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/duration.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct quarantineState {
  std::set<std::string> handled;
  uint64_t reserved = 0;
  duration quarantineMaxAge = defaultQuarantineMaxAge;
  int64_t removedEmpty = 0;
};

}  // namespace ks
