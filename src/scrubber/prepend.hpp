// auto_prepend_file loaders in .htaccess, .user.ini and php.ini.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace ks {

struct run;

// 2 << 20 is 2 MiB (2097152 bytes), an eighth of markerFileLimit.
inline constexpr int64_t prependFileLimit = 2 << 20;

void prependScan(run& r, const std::string& root);
void fixPrepend(run& r, const std::string& path, std::string_view content,
                const fileInfo* scanInfo);
// A std::set, so each target is held once and in sorted order.
std::string removePrependLines(std::string_view content, const std::set<std::string>& targets);

}  // namespace ks
