// Restoring quarantined entries: a whole run or one original path, on the command line or on
// remote request, never twice from the same run and never outside the run's own layout.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "scrubber/restore/state.hpp"

namespace ks {

struct run;
struct manifestEntry;
class filesystem;

// Keeps the well-formed "run id" and "run id:/path" items of the sc_cleanup_restore
// parameters; the others go to `malformed` when it is given.
std::vector<restoreReq> parseRestoreParams(const std::vector<std::string>& raw,
                                           std::vector<std::string>* malformed = nullptr);

// The remote restore requests: the raw "runid:path" parameters of sc_cleanup_restore when the
// flag is set, handed to `parseRestoreParams`. Never fails.
std::vector<restoreReq> loadRestoreRequests(filesystem& fs, const std::string& path,
                                            std::vector<std::string>* malformed = nullptr);

// Actions whose rows can be put back.
bool restorable(const manifestEntry& e);
// The row fits the layout of run directory `dir`: a clean absolute path, and a blob recorded
// at the place the run's storage keeps the row's digest (its tail from the run directory's
// name on: the quarantine may have been moved, copied or reached through a link since), or no
// blob for a directory or an empty file.
bool entryContained(const std::string& dir, const manifestEntry& e);
// The blob of a row that fits the layout, where run directory `dir` keeps it now; empty for a
// row without one.
std::string currentBlob(const std::string& dir, const manifestEntry& e);

// Restores the rows of run `id` (only those for `path` when it is not empty, with the
// directories that hold it and, for a directory, what it held; only the rows whose owner
// column is `owner` when it is not empty); the count, with the details in r.restore.tally.
// The error is for the run as a whole; row failures go through the run's failure path. How
// rows are taken is r.restore.mode.
std::pair<int64_t, error> restoreRun(run& r, const std::string& id, const std::string& path,
                                     const std::string& owner = "");
// Puts one row back; the path written.
std::pair<std::string, error> restoreEntry(run& r, const manifestEntry& e);
// The path, or the first of path.restored, path.restored.1, ... that does not exist.
std::string freeDestination(filesystem& fs, const std::string& path);

// The line that closes a command-line restore: "restored N entries from run ID", or with the
// rows it could not bring back counted.
std::string restoreClosingLine(const restoreTally& t, const std::string& id);
// The lines after it, each with its line feed: one per entry written under another name than
// its own ("  put at PATH: compare and rename it yourself"), the count of those past the ones
// kept; empty when every entry took its own name.
std::string restoreElsewhereLines(const restoreTally& t);
// The line for a restore whose selection took no row (t.matched == 0): what was asked and that
// the run holds nothing of it.
std::string nothingToRestoreLine(const std::string& id, const std::string& path,
                                 const std::string& owner);

// The run's remote requests, in order; the total restored anew (rows found already in place
// do not count: the run that placed them skipped its clean-up already).
int64_t remoteRestore(run& r);

}  // namespace ks
