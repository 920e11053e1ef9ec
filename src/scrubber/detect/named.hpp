// Judging name-rule matches: derived names, content markers, encoded payloads and archives.
// Also the bounded no-follow reader and the WordPress root finder the detection code shares.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.hpp"

namespace ks {

struct run;

inline constexpr int64_t contentReadLimit = 16 << 20;
inline constexpr int64_t decodedPayloadLimit = 16 << 20;
inline constexpr int64_t zipScanMaxSize = 64 << 20;
inline constexpr int64_t zipScanTotalMax = 64 << 20;
inline constexpr int zipMaxEntries = 1000;

void handleNamed(run& r, char kind, bool dir, const re2::RE2* pattern, const std::string& reason,
                 const std::string& path);

// The content of a regular file of at most `limit` bytes, opened without following links and
// without blocking, re-checked as regular after the open. nullopt on any failure.
std::optional<std::string> readRegular(filesystem& fs, const std::string& path, int64_t limit);
// The same for a file a walk found, opened relative to the directory the walk holds.
std::optional<std::string> readRegular(const walkEntry& e, int64_t limit);
bool hasMarker(run& r, const std::string& path, int64_t limit);
// The nearest directory above `path` holding wp-config.php or wp-includes/. A path that
// cleaning would change (".", "..", empty components) has none: its text is not its place.
std::optional<std::string> findWPRoot(filesystem& fs, const std::string& path);

struct derivedNameSet {
  std::string archive;
  std::string dir;
};
derivedNameSet derivedNames(std::string_view root);
derivedNameSet derivedFor(run& r, const std::string& path);
bool hasDerivedName(run& r, char kind, const std::string& path);
bool hasDerivedStorageName(run& r, const std::string& path);

bool hasEncodedMarker(std::string_view content);
std::optional<std::string> decodedPayload(std::string_view content);
std::optional<std::string> inflate(std::string_view bytes);

// What the inspection of an archive found. `clean` also stands for "not an archive" and "cannot
// be opened"; `notFullyInspected` for every limit (size, entries, bytes, time, a damaged entry).
enum class zipResult { clean, sc, notFullyInspected };
zipResult zipVerdict(run& r, const std::string& path);

}  // namespace ks
