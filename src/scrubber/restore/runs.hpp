// Reading run directories back: manifests, the restore ledger, the run listing and the show,
// and what a row says about the file it stands for (mode, owner ids).
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// The ledger of a run directory: one line per restore, never rewritten.
inline constexpr const char* ledgerName = "restored.tsv";
// A ledger line this long (without its line end) ends the reading of the ledger.
inline constexpr size_t ledgerLineLimit = 65536;
// The most a manifest or ledger is read: a run of a few million rows fits many times over.
inline constexpr int64_t runFileReadLimit = int64_t{1} << 30;

// One line of the run listing.
struct runSummary {
  std::string ID;
  int64_t Moved = 0;
  int64_t Stripped = 0;
  int64_t Restored = 0;
};

// The row's permission bits; 0700 for a "moved-dir" row and 0600 for others when the mode
// column is not octal.
mode_t perm(const manifestEntry& e);
// The row's uid and gid; both -1 (leave ownership alone) when either is not a decimal >= 0.
std::pair<int64_t, int64_t> ids(const manifestEntry& e);

// The rows of <dir>/manifest.tsv; a read error is returned unchanged.
std::pair<std::vector<manifestEntry>, error> readManifest(filesystem& fs, const std::string& dir);

// The quarantined paths restored from the run so far; never fails.
std::set<std::string> readLedger(filesystem& fs, const std::string& dir);
// Appends one "restored" line with the current local time.
error appendLedger(filesystem& fs, const std::string& dir, const std::string& quarantined,
                   const std::string& written);
// The ledger's time form: RFC 3339 local time with seconds and offset ("Z" for UTC).
std::string ledgerTime(timePoint t);

// Every run directory of the quarantine root, in id order.
std::vector<runSummary> listRuns(filesystem& fs, const std::string& root);
// Prints the listing to `out`; the exit code.
int printRuns(filesystem& fs, const std::string& root, writer& out);
// Prints the rows of one run as an indented listing; the exit code.
int showRun(run& r, const std::string& id, writer& out, writer& errOut);

}  // namespace ks
