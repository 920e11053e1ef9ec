// Sample submission to the suite's sample-analysis service (MRS).
#pragma once

#include <cstdint>
#include <string>

namespace ks {

// A quarantined file offered for submission.
struct mrsCandidate {
  std::string blob;
  std::string sha;
  std::string path;
  int64_t size = 0;
};

}  // namespace ks
