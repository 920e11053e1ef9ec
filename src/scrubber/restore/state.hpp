// What restore keeps of a run: the remote requests read from the feature-flag file, and the
// run directory being restored from.
#pragma once

#include <string>
#include <vector>

namespace ks {

// One restore request: a run id and, optionally, the one path of that run to restore.
struct restoreReq {
  std::string runID;
  std::string path;
};

struct restoreState {
  std::vector<restoreReq> restoreReqs;
  std::string restoreRunDir;
};

}  // namespace ks
