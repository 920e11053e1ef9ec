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

// Keeps the well-formed "run id:path" items of the sc_cleanup_restore parameters.
std::vector<restoreReq> parseRestoreParams(const std::vector<std::string>& raw);

// The remote restore requests: the raw "runid:path" parameters of sc_cleanup_restore when the
// flag is set, handed to `parseRestoreParams`. Never fails.
std::vector<restoreReq> loadRestoreRequests(filesystem& fs, const std::string& path);

// Actions whose rows can be put back.
bool restorable(const manifestEntry& e);
// The row fits the layout of run directory `dir`: a clean absolute path, and a blob exactly
// where the run's storage keeps the row's digest (or no blob for a directory or empty file).
bool entryContained(const std::string& dir, const manifestEntry& e);

// Restores the rows of run `id` (only those for `path` when it is not empty); the count. The
// error is for the run as a whole; row failures go through the run's failure path.
std::pair<int64_t, error> restoreRun(run& r, const std::string& id, const std::string& path);
// Puts one row back; the path written.
std::pair<std::string, error> restoreEntry(run& r, const manifestEntry& e);
// The path, or the first of path.restored, path.restored.1, ... that does not exist.
std::string freeDestination(filesystem& fs, const std::string& path);

// The run's remote requests, in order; the total restored.
int64_t remoteRestore(run& r);

}  // namespace ks
