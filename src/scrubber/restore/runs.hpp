// Reading run directories back: manifests, the restore ledger, the run listing and the show,
// and what a row says about the file it stands for (mode, owner ids).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/writer.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {

struct run;

// The ledger of a run directory: one line per restore or refusal, never rewritten.
inline constexpr const char* ledgerName = "restored.tsv";
// The first word of a ledger line for a refused row ("restored" for a restored one).
inline constexpr const char* ledgerRefused = "refused";
// A ledger line this long (without its line end) or longer is passed over as damaged.
inline constexpr size_t ledgerLineLimit = 65536;
// The most a blob is read whole.
inline constexpr int64_t runFileReadLimit = int64_t{1} << 30;

// The longest manifest line kept as a row. The longest a run writes is a file at the walk's
// depth limit: maxWalkDepth + 1 names of up to 255 bytes under a root, every byte of them
// escaped as \xNN (four bytes), beside a reason (a kept command line of 4 KiB at most, so far
// under PATH_MAX even escaped) and a blob path in the quarantine; about 2.1 MiB in all. Twice
// that keeps every real row with room, and bounds what one hostile line can make a reader hold.
inline constexpr size_t manifestRowLimit = size_t{4} << 20;
static_assert(manifestRowLimit >= 4 * ((maxWalkDepth + 1) * 256 + 3 * 4096) + 1024);

// What a reading of a manifest met: the rows given, and the lines passed over as damaged (too
// long, or fewer than ten fields).
struct rowCounts {
  int64_t rows = 0;
  int64_t damaged = 0;
};

// What the ledger says of a run.
struct ledgerView {
  // Quarantined path -> the path it was written to; the first line for a path wins.
  std::map<std::string, std::string> restored;
  // Path -> why no restore of it can succeed; the last line for a path wins.
  std::map<std::string, std::string> refused;
  // Lines too long, and lines of a known kind that do not parse.
  int64_t damaged = 0;
};

// One line of the run listing.
struct runSummary {
  std::string ID;
  int64_t MovedFiles = 0;  // "moved" rows
  int64_t MovedDirs = 0;   // "moved-dir" rows
  int64_t Stripped = 0;
  int64_t Infected = 0;
  int64_t Killed = 0;
  int64_t Shm = 0;       // "shm-removed" rows
  int64_t Restored = 0;  // paths the ledger has restored
  int64_t Refused = 0;   // paths the ledger has refused and not restored since
  int64_t Damaged = 0;   // manifest lines passed over
};

// The row's permission bits; 0700 for a "moved-dir" row and 0600 for others when the mode
// column is not octal.
mode_t perm(const manifestEntry& e);
// The row's uid and gid; both -1 (leave ownership alone) when either is not a decimal >= 0.
std::pair<int64_t, int64_t> ids(const manifestEntry& e);

// Calls `fn` with each row of <dir>/manifest.tsv in file order, one line in memory at a time
// (the header line passed over); `fn` returning false ends the reading. Damaged lines are
// passed over and counted. An open or read error is returned (rows already given stand).
error forEachManifestRow(filesystem& fs, const std::string& dir,
                         const std::function<bool(const manifestEntry&)>& fn,
                         rowCounts* counts = nullptr);
// All rows of <dir>/manifest.tsv; memory grows with them, so callers that can take one row at
// a time use forEachManifestRow. A read error is returned unchanged.
std::pair<std::vector<manifestEntry>, error> readManifest(filesystem& fs, const std::string& dir);

// The run's ledger, one line in memory at a time; a missing or unreadable ledger is empty.
ledgerView readLedgerView(filesystem& fs, const std::string& dir);
// The quarantined paths restored from the run so far; never fails.
std::set<std::string> readLedger(filesystem& fs, const std::string& dir);
// Appends one "restored" line with the current local time.
error appendLedger(filesystem& fs, const std::string& dir, const std::string& quarantined,
                   const std::string& written);
// Appends one "refused" line with the current local time: a row whose restore no retry can
// make succeed.
error appendRefusal(filesystem& fs, const std::string& dir, const std::string& quarantined,
                    const std::string& reason);
// The ledger's time form: RFC 3339 local time with seconds and offset ("Z" for UTC).
std::string ledgerTime(timePoint t);

// Every run directory of the quarantine root, in id order.
std::vector<runSummary> listRuns(filesystem& fs, const std::string& root);
// When a run started, from its id (local time, as makeRunID writes it) in RFC 3339 UTC
// ("2026-12-15T10:15:00Z"); empty for an id that does not parse.
std::string runStartUTC(const std::string& id);
// Prints the listing to `out`, a tab-separated line per run or, with `json`, a JSON object per
// line; the exit code.
int printRuns(filesystem& fs, const std::string& root, writer& out, bool json = false);
// The line (without the program name) for a well-formed run id that names no directory of the
// quarantine root; empty when the run is there or the id is malformed (its own check says so).
std::string missingRunLine(filesystem& fs, const std::string& root, const std::string& id);
// How much of the show's printed lines is held before it is sorted and spilled.
inline constexpr size_t showSortRunBytes = size_t{8} << 20;
// Prints the rows of one run: each directory once by its full path, then its rows by name
// below it, directories in byte order of their path and rows in byte order of their name (rows
// that name no file, processes and segments, first and unindented); with r.opt.json a JSON
// object per row in the same order. The exit code: 2 for a bad or missing run id. Memory does
// not grow with the manifest: the lines are sorted in spilled runs of `sortRunBytes`.
int showRun(run& r, const std::string& id, writer& out, writer& errOut,
            size_t sortRunBytes = showSortRunBytes);

}  // namespace ks
