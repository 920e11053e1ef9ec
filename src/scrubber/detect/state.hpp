// What detection keeps of a run: the program's own path (never judged), the site roots that
// Runtime Shield events added, the counters only detection keeps, what the walks could not
// enter, what the auto_prepend_file targets read so far held and the verdict cache.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scrubber/run/defaults.hpp"

namespace ks {

// The content-marker scan's verdict cache as a run holds it (detect/scancache).
struct scanCache;

// Where a root's walks go on after the budget cut them: the walk that was cut and the entry
// it had reached (`after`: that entry was being judged when the budget ran out, so the next
// run starts past it and one entry cannot hold the walk back).
struct scanResume {
  std::string root;
  std::string walk;
  std::string path;
  bool after = false;
};

// Directories a walk could not enter: how many, and the first one with the reason.
struct unenteredDirs {
  int64_t count = 0;
  std::string first;
  std::string why;
};

// What reading an auto_prepend_file target found: nothing readable (too large, not on a disk,
// changed while read), no SC marker, a live SC marker, or SC blocks already emptied.
enum class targetContent { unread, plain, marker, inert };

struct detectState {
  std::string self;
  std::vector<std::string> hintDirs;
  int64_t hintCount = 0;
  int64_t unscannable = 0;
  // The walk under way ("names", "markers", "prepend"), the point an earlier run left for
  // this one, and where this run's budget cut a walk.
  std::string walk;
  // Whether the walk under way is the first of its root in this run: it alone counts the
  // excluded entries, so that three walks do not count one entry three times.
  bool countExcluded = false;
  std::optional<scanResume> resume;
  std::optional<scanResume> cut;
  // What the walk under way could not enter; each walk of a root starts it afresh.
  unenteredDirs walkUnentered;
  // The content of every auto_prepend_file target read this run, by file identity (device and
  // inode, or the clean path where the filesystem has none): each is read once, however many
  // lines and files name it, under however many names.
  std::map<std::string, targetContent> prependTargets;
  // The clean verdicts of earlier runs and this one (absent when caching is off), and how many
  // the cache may hold (the scan_cache_max tuning item).
  std::shared_ptr<scanCache> cache;
  int64_t scanCacheMax = defaultScanCacheMax;
  // Files counted clean without a read, their verdict and stamp unchanged since a run kept it.
  int64_t notReread = 0;
};

}  // namespace ks
