// What detection keeps of a run: the program's own path (never judged), the site roots that
// Runtime Shield events added, and the counters only detection keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

struct detectState {
  std::string self;
  std::vector<std::string> hintDirs;
  int64_t hintCount = 0;
  int64_t unscannable = 0;
};

}  // namespace ks
