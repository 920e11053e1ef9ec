// The agent hand-off of the file phase: rescan requests for the infected files left in place
// and the auto-execute surface files, and the closing block that also reports the sample
// submission (mrs.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "scrubber/handoff/mrs.hpp"

namespace ks {

struct run;

inline constexpr size_t rescanBatchSize = 100;

// Requests the rescan of the infected and surface paths recorded since the last request
// (apply mode only).
void requestRescan(run& r);
// Examines, filters and sends `paths` in batches of 100, filling rescanStatus. Returns each
// path's status of this call, in order; empty for a path whose size could not be looked up.
std::vector<std::string> sendRescan(run& r, const std::vector<std::string>& paths);
// Prints the hand-off block (apply mode only, and only when something was handed over or a
// surface file was seen).
void finishHandoff(run& r);

}  // namespace ks
