// What the quarantine keeps of a run: the paths already dealt with (a path is acted on once),
// the bytes reserved against the free-space floor, the retention age, its own counter, and the
// hook through which a later subsystem hears of each counted row.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "base/duration.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct run;
struct manifestEntry;

struct quarantineState {
  std::set<std::string> handled;
  uint64_t reserved = 0;
  duration quarantineMaxAge = defaultQuarantineMaxAge;
  int64_t removedEmpty = 0;
  // Called with every counted row once it is written to the manifest (a moved file's row right
  // before its name is removed); the hand-off sets it to note a moved sample the moment it
  // exists (the quarantine itself knows nothing of the hand-off).
  std::function<void(run&, const manifestEntry&)> onCountedRow;
};

}  // namespace ks
