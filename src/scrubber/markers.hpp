// The content-marker scan and the disinfection decision; SC block grammar.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace ks {

// Only declared: the functions below take a run by reference, so its definition is not needed
// here.
struct run;

// 16 << 20 is 16 MiB (16777216 bytes), worked out in int, which holds it, and stored as int64_t.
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
bool isSCTarget(run& r, const std::string& path);
void writeDisinfected(run& r, const std::string& path, std::string_view newContent,
                      const fileInfo* scanInfo, const std::string& reason,
                      const std::string& strippedReason);

}  // namespace ks
