// What restore keeps of a run: the remote requests read from the feature-flag file (and the
// ones that were malformed), the run directory being restored from, how the rows of the current
// restore are taken, and what that restore came to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ks {

// One restore request: a run id and, optionally, the one path of that run to restore.
struct restoreReq {
  std::string runID;
  std::string path;
};

// How a restore takes its rows.
enum class restoreMode {
  // --restore: every row is tried, also one an earlier restore refused (the admin may have
  // fixed the cause).
  commandLine,
  // A remote request: rows refused for a lasting reason are not tried again.
  request,
  // A remote request under --dry-run: rows are reported as "would-restore", nothing written.
  requestDry,
};

// The most names a restore keeps of the entries it wrote under another name than their own;
// past them only a count.
inline constexpr size_t elsewhereKept = 1000;

// What one call of the restore came to.
struct restoreTally {
  // Restorable rows the selection (path, owner) takes, restored before or not: none means the
  // restore was asked for something the run does not hold.
  int64_t matched = 0;
  // Restorable rows of the selection that were not restored from this run before.
  int64_t selected = 0;
  // Rows placed, or found already in place, and recorded (would-restore rows in a dry run).
  int64_t restored = 0;
  // Of those, rows found already in place: a restore made earlier that its ledger missed.
  int64_t inPlace = 0;
  // Rows whose blob is gone: nothing can bring them back.
  int64_t noBlob = 0;
  // Rows refused for a lasting reason, now or by an earlier restore (skipped by requests).
  int64_t refused = 0;
  // Rows handed to the placement (restored or not): none means a request has nothing left.
  int64_t attempted = 0;
  // The time budget stopped the restore before its last row.
  bool cut = false;
  // Where entries went that could not take their own name (a stripped file's content beside
  // the cleaned file, a directory beside one re-created since): the first elsewhereKept paths
  // written, and how many there were in all.
  std::vector<std::string> elsewhere;
  int64_t elsewhereCount = 0;
};

struct restoreState {
  std::vector<restoreReq> restoreReqs;
  // Request strings that are not of the form "ID" or "ID:/absolute/clean/path".
  std::vector<std::string> malformedReqs;
  std::string restoreRunDir;
  restoreMode mode = restoreMode::commandLine;
  // --restore-to: every selected row goes below this directory (its open descriptor), never
  // to its place.
  std::string restoreTo;
  int restoreToFd = -1;
  restoreTally tally;
};

}  // namespace ks
