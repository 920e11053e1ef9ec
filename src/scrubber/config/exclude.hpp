// What the administrator keeps out of every run: patterns from the command line and from a
// file of root's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/glob.hpp"
#include "base/writer.hpp"

namespace ks {

inline constexpr const char* defaultExcludeFile = "/etc/kestrel-scrubber/exclude";
// The most patterns, and the longest one, taken from both sources together.
inline constexpr size_t excludePatternsMax = 1024;
inline constexpr size_t excludePatternMax = 4096;
inline constexpr int64_t excludeFileLimit = 1 << 20;

// The patterns of `cli` (--exclude) and of `file`: one pattern a line, "#" starts a comment
// line, blank lines are skipped. The file counts only when root owns it and neither group nor
// others may write it (a missing file is no warning); anything refused is said on `out` as a
// WARNING line. The result may be empty; it is null when the patterns cannot be used together
// (the run must then not go ahead as if nothing were excluded).
std::shared_ptr<pathGlobs> loadExcludes(filesystem& fs, const std::vector<std::string>& cli,
                                        const std::string& file, writer& out);

}  // namespace ks
