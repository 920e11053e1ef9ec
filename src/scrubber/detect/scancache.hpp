// The verdict cache of the content-marker scan: the files a run read and found without an SC
// marker, by identity and change stamp, so that the next run need not read them again.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/duration.hpp"
#include "base/fs.hpp"

namespace ks {

struct run;

// The cache file in the quarantine root, replaced whole at the end of an apply run.
inline constexpr const char* scanCacheName = "scan-cache";
inline constexpr uint32_t scanCacheFormat = 1;
// The least time a file's status must have stood still before its verdict is kept: a change
// this recent could share its time stamp with the write that follows it.
inline constexpr duration scanCacheSettle = std::chrono::seconds(60);

// What the kernel says of an open file: identity and change stamp, to the nanosecond.
struct fileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const fileStamp&) const = default;
};
fileStamp stampOf(const struct stat& st);

// The filesystems whose time stamps the cache trusts: local disks (ext2/3/4, xfs, btrfs, f2fs,
// zfs). A FUSE, network or memory filesystem can show any stamp it likes, so it is always read.
bool cachedFilesystem(int64_t fsType);

// How long a file's status must be unchanged before its verdict is kept: the kernel's
// write-back horizon (dirty_expire plus dirty_writeback), at least scanCacheSettle. nullopt
// when periodic write-back is off or the settings cannot be read: then nothing is kept.
std::optional<duration> writebackHorizon();

// What the content-marker scan got for one file. `content` is what was read (nullopt when
// nothing was: unreadable, too large, or `unchanged`). `stamp` is set when the file is on a
// cached filesystem and its stamp was the same after the read as before: its verdict may be
// kept.
struct markerRead {
  std::optional<std::string> content;
  bool unchanged = false;
  std::optional<fileStamp> stamp;
};

// Loads the cache for this run (unless --full-scan, caching is off, or the file is not
// usable: then one -v line says why and every file is read).
void openScanCache(run& r);
// Reads a file the walk found for the content-marker scan, unless the cache holds a clean
// verdict for its unchanged stamp (then it counts as read and clean).
markerRead readForMarkers(run& r, const walkEntry& e, int64_t limit);
// Keeps a clean verdict for a file read with a stable stamp, when its status is older than
// the write-back horizon and neither of its times is within scanCacheSettle of the run's
// clock, and the table is not full.
void keepCleanVerdict(run& r, const fileStamp& s);
// Replaces the cache file with the verdicts of this run (apply mode only): those confirmed
// in it and, unless `everyFileReached`, the old ones it never looked at (the budget cut a
// root, roots were not reached, or a root was resumed past what an earlier run walked).
void writeScanCache(run& r, bool everyFileReached);
namespace slots {
// One integer of /proc/sys/vm (dirty_expire_centisecs, dirty_writeback_centisecs); nullopt
// when it cannot be read.
extern std::function<std::optional<int64_t>(const std::string& name)> vmSetting;
}  // namespace slots

}  // namespace ks
