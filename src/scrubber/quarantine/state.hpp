// What the quarantine keeps of a run: the paths already dealt with (a path is acted on once),
// the bytes reserved against the free-space floor (granted, not yet on disk), the retention
// age, the store limit with the files left in place for being above it, the rows each owner
// has had, its own counter, and the hook through which a later subsystem hears of each
// counted row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/pathset.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct run;
struct manifestEntry;

struct quarantineState {
  pathSet handled;
  uint64_t reserved = 0;
  duration quarantineMaxAge = defaultQuarantineMaxAge;
  // Whether this run truncates by quarantineMaxAge (not when the age could not be read).
  bool truncates = true;
  int64_t removedEmpty = 0;
  // Rows written to this run's manifest.
  int64_t rowsWritten = 0;
  int64_t maxStoreSize = defaultMaxStoreSize;
  // SC files too large to store, in the order recorded: the hand-off asks the agent's scanner
  // to rescan them, as it does the infected files left in place.
  std::vector<std::string> tooLarge;
  // Rows written for each owner in this run, and the most one owner may have.
  std::map<std::string, int64_t> ownerRows;
  int64_t maxRowsPerOwner = defaultMaxRowsPerOwner;
  // The accounts of the owners past the cap, so that their further items cost no more work.
  std::set<int64_t> cappedUIDs;
  // Rows have been refused below the free-space floor (said once).
  bool rowsRefused = false;
  // Called with every counted row that is about to be written to the manifest (a moved file's
  // blob is whole by then, its name not yet removed); the hand-off sets it to note a moved
  // sample before any row names it (the quarantine itself knows nothing of the hand-off).
  std::function<void(run&, const manifestEntry&)> onCountedRow;
};

}  // namespace ks
