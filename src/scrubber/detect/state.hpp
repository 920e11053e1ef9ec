// What detection keeps of a run: the program's own path (never judged), the site roots that
// Runtime Shield events added, and the counters only detection keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks {

// Where a root's walks go on after the budget cut them: the walk that was cut and the entry
// it had reached (`after`: that entry was being judged when the budget ran out, so the next
// run starts past it and one entry cannot hold the walk back).
struct scanResume {
  std::string root;
  std::string walk;
  std::string path;
  bool after = false;
};

struct detectState {
  std::string self;
  std::vector<std::string> hintDirs;
  int64_t hintCount = 0;
  int64_t unscannable = 0;
  // The walk under way ("names", "markers", "prepend"), the point an earlier run left for
  // this one, and where this run's budget cut a walk.
  std::string walk;
  std::optional<scanResume> resume;
  std::optional<scanResume> cut;
};

}  // namespace ks
