// The content-marker scan and the disinfection decision; SC block grammar.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace ks {

struct run;

inline constexpr int64_t markerFileLimit = 16 << 20;

void markerScan(run& r, const std::string& root);
void disinfect(run& r, const std::string& path, std::string_view content);

struct cutResult {
  std::string remainder;
  std::vector<std::string> bodies;
};
cutResult cutSCBlocks(std::string_view text);
std::string stripSCBlocks(std::string_view text);
bool inertRemnant(std::string_view text);
bool commentsOnly(std::string_view body);
bool isEngineFile(std::string_view text);
bool isTrivialPHP(std::string_view text);
// Whether the file an auto_prepend_file line names is SC: by its content when it is here and
// readable (emptied blocks do not count), otherwise by its name or this run having handled it.
bool isSCTarget(run& r, const std::string& path);
// As isSCTarget, reading each file at most once per run; nullopt when the file-scan share is
// spent (nothing is looked at or read then).
std::optional<bool> judgeSCTarget(run& r, const std::string& path);
// The content of a file an auto_prepend_file line names, read as a user's path is read: a
// regular file of at most markerFileLimit bytes, no link followed at its end, not on a kernel
// or pseudo filesystem (proc, sysfs, ...). nullopt otherwise.
std::optional<std::string> readPrependTarget(run& r, const std::string& path);
// Rewrites the file with `newContent`, made from `judged` (the bytes the scan read), after
// its copy is kept. The copy must hold exactly `judged` and the file must still hold it right
// before it is cut: an edit made in between is neither lost nor overwritten (the rewrite is
// refused, no row is written, and the next run judges the file anew).
// What became of the rewrite, for the caller's own lines: the text says why the file was left
// as it is (empty when it was stripped, or would be in a dry run).
struct stripOutcome {
  bool stripped = false;  // rewritten, or in a dry run: would be
  std::string left;
};
stripOutcome writeDisinfected(run& r, const std::string& path, std::string_view newContent,
                              std::string_view judged, const fileInfo* scanInfo,
                              const std::string& reason, const std::string& strippedReason);

}  // namespace ks
