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
// The file an auto_prepend_file value names, in the one spelling the scan judges and compares:
// a relative value joined to `dir` (the configuration file's directory), then cleaned.
std::string prependTarget(std::string_view dir, std::string_view value);
// Drops the directive lines whose own value names one of `targets` (prependTarget spellings,
// relative values taken from `dir`), then every empty IfModule wrapper.
std::string removePrependLines(std::string_view content, const std::set<std::string>& targets,
                               std::string_view dir, configKind kind);

}  // namespace ks
