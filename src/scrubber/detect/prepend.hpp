// auto_prepend_file loaders in .htaccess, .user.ini and php.ini.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace ks {

struct run;

inline constexpr int64_t prependFileLimit = 2 << 20;
// Distinct auto_prepend_file targets judged per configuration file; PHP uses only the last
// setting anyway, so more is a file built to make the scan read.
inline constexpr size_t prependTargetLimit = 64;

// Which reader a configuration file has, and so where its lines end: Apache ends a .htaccess
// line only at a line feed; PHP's INI scanner also ends one at a lone carriage return.
enum class configKind { htaccess, ini };
// By base name: ".htaccess" is Apache's, anything else (.user.ini, php.ini) PHP's.
configKind configKindOf(std::string_view path);

void prependScan(run& r, const std::string& root);
void fixPrepend(run& r, const std::string& path, std::string_view content,
                const fileInfo* scanInfo);
std::string removePrependLines(std::string_view content, const std::set<std::string>& targets,
                               configKind kind);

}  // namespace ks
