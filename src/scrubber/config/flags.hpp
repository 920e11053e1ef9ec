// The feature-flag file: whether a flag is set and a flag's text parameters.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

// Largest feature-flag file read.
inline constexpr int64_t flagsFileLimit = 16 << 20;

std::pair<bool, error> featureFlagEnabled(filesystem& fs, const std::string& path,
                                          const std::string& name);
std::pair<std::vector<std::string>, error> featureFlagParams(filesystem& fs,
                                                             const std::string& path,
                                                             const std::string& name);

}  // namespace ks
