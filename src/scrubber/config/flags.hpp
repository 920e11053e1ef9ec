// The feature-flag file: whether a flag is set and a flag's text parameters.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "scrubber/defaults.hpp"
#include "scrubber/restore.hpp"

namespace ks {

// Largest feature-flag file read.
inline constexpr int64_t flagsFileLimit = 16 << 20;

std::pair<bool, error> featureFlagEnabled(filesystem& fs, const std::string& path,
                                          const std::string& name);
std::pair<std::vector<std::string>, error> featureFlagParams(filesystem& fs,
                                                             const std::string& path,
                                                             const std::string& name);

// The remote restore requests: the raw "runid:path" parameters of sc_cleanup_restore when the
// flag is set, handed to `parseRestoreParams`. Never fails.
std::vector<restoreReq> loadRestoreRequests(filesystem& fs, const std::string& path);

}  // namespace ks
