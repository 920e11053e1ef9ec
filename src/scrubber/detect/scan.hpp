// The file phase: roots, their order and the four scans of each root; the walk rules shared
// by the content scans; the scan cursor.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "scrubber/detect/state.hpp"

namespace ks {

struct run;

inline constexpr const char* scanCursorName = "scan-cursor";
// Largest scan cursor read back; a root path is far shorter.
inline constexpr int64_t scanCursorLimit = 64 << 10;
// Where the walks of a root cut by the budget resume: one line, replaced whole.
inline constexpr const char* scanResumeName = "scan-resume";
inline constexpr int64_t scanResumeLimit = 256 << 10;
// The walks of a root, in the order they run.
inline constexpr std::array<const char*, 3> rootWalks = {"names", "markers", "prepend"};
// System directories that no walk enters (besides the quarantine root and all below it).
inline constexpr std::array<const char*, 5> pruneDirs = {"/proc", "/sys", "/dev", "/run",
                                                         "/var/kestrelhub"};

void cleanFiles(run& r);
bool pruned(const run& r, const std::string& path);
// Calls fn for every regular file under root (pruned directories skipped, budget tested
// before every entry). The entry gives the path and, on demand, the status from the walk.
void walkFiles(run& r, const std::string& root, const std::function<void(const walkEntry&)>& fn);
void tmpScan(run& r, const std::string& dir);
std::string readScanCursor(run& r);
void writeScanCursor(run& r, const std::string& root);
// The resume point left by an earlier run, when it names one of `roots`, a known walk and a
// clean path at or under its root; anything else (damaged, foreign, another root set) is
// ignored.
std::optional<scanResume> readScanResume(run& r, const std::vector<std::string>& roots);
// Replaces the resume file with `at` (0600, apply mode only); removes it without one.
void writeScanResume(run& r, const std::optional<scanResume>& at);
// The order of two paths in a walk: negative when `a` comes first, 0 for the same path.
// Compared component by component, as the walk lists each directory sorted by name.
int walkOrder(const std::string& a, const std::string& b);

// Moves the roots that sort after the cursor to the front (with at least two roots and a
// cursor); the rest follow in their order.
std::vector<std::string> rotateRoots(std::vector<std::string> roots, const std::string& cursor);

}  // namespace ks
