// Restoring quarantined entries: the requests a run is given.
#pragma once

#include <string>
#include <vector>

namespace ks {

// One restore request: a run id and, optionally, the one path of that run to restore.
struct restoreReq {
  std::string runID;
  std::string path;
};

// Keeps the well-formed "run id:path" items of the sc_cleanup_restore parameters.
std::vector<restoreReq> parseRestoreParams(const std::vector<std::string>& raw);

}  // namespace ks
