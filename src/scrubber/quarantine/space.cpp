#include "scrubber/quarantine/space.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

#include "base/duration.hpp"
#include "base/path.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr uint64_t minFloor = 1073741824;  // 1 GiB

bool isDirAt(filesystem& fs, const std::string& path) {
  if (path.empty()) return false;
  auto [fi, err] = fs.stat(path);
  return !err && fi.isDir();
}

}  // namespace

namespace slots {
std::function<statfsResult(const std::string&)> statfs = [](const std::string& path) {
  statfsResult res;
  struct ::statfs st;
  if (::statfs(path.c_str(), &st) != 0) {
    res.err = pathError("statfs", path, errno);
    return res;
  }
  res.avail = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
  res.total = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
  return res;
};
}  // namespace slots

std::string spacePath(run& r) {
  if (isDirAt(*r.fs, r.runDir)) return r.runDir;
  if (isDirAt(*r.fs, r.opt.quarantine)) return r.opt.quarantine;
  return "/";
}

bool hasSpaceFor(run& r, uint64_t n) {
  statfsResult fsr = slots::statfs(spacePath(r));
  if (fsr.err) return false;
  // The measured free space already lacks every blob written; `reserved` holds only what was
  // granted and is not on disk yet, so no stored byte is counted twice.
  uint64_t need = n + r.quarantine.reserved;
  // A request so large that the sum wraps around can never fit.
  if (need < n) return false;
  uint64_t floor = std::max(minFloor, 5 * (fsr.total / 100));
  if (fsr.avail < need || fsr.avail - need < floor) return false;
  r.quarantine.reserved = need;
  return true;
}

bool rowFits(run& r, uint64_t n) {
  statfsResult fsr = slots::statfs(spacePath(r));
  if (fsr.err) return false;
  uint64_t floor = std::max(minFloor, 5 * (fsr.total / 100));
  return fsr.avail >= n && fsr.avail - n >= floor;
}

void releaseSpace(run& r, uint64_t n) {
  r.quarantine.reserved -= std::min(n, r.quarantine.reserved);
}

void noSpaceFor(run& r, const std::string& reason, const std::string& path) {
  recordFrom(r, action::skippedNoSpace,
             reason + " [quarantine filesystem below the free-space floor]", path, path);
  r.noSpace++;
}

uint64_t dirSize(filesystem& fs, const std::string& path) {
  uint64_t total = 0;
  (void)fs.walk(path, [&](const walkEntry& e) -> error {
    if (e.err() || !e.isRegular()) return error();
    const auto& [fi, err] = e.info();
    if (!err && fi.isRegular() && fi.size > 0) total += static_cast<uint64_t>(fi.size);
    return error();
  });
  return total;
}

bool requested(const run& r, const std::string& runID) {
  if (r.requestedRuns.count(runID) != 0) return true;
  return std::any_of(r.restore.restoreReqs.begin(), r.restore.restoreReqs.end(),
                     [&](const restoreReq& q) { return q.runID == runID; });
}

int64_t purgeRuns(run& r, const std::function<bool(const fileInfo&)>& test,
                  const std::string& reason) {
  const std::string& root = r.opt.quarantine;
  auto [entries, err] = r.fs->readDir(root);
  if (err) {
    if (is(err, ENOENT)) return 0;
    fail(r, error::wrap(
                fmt::format("quarantine {} cannot be read, nothing purged", tsvEscape(root)), err));
    return 0;
  }
  int64_t count = 0;
  for (const auto& de : entries) {
    // Every entry not named like a run (scan-cursor, mrs-pending.tsv, ...) is left alone.
    if (!RE2::PartialMatch(de.name, quarantineNames().runDirRE)) continue;
    std::string full = joinPath(root, de.name);
    // The listing's type may be unknown; the status decides, and a link is never a run.
    auto [fi, lerr] = lstat(*r.fs, full);
    if (lerr || !fi.isDir()) continue;
    if (full == cleanPath(r.runDir)) continue;
    if (requested(r, de.name)) continue;
    if (!test(fi)) continue;
    if (error rerr = r.fs->removeAll(full)) {
      logf(r, "WARNING: purge {}: {}", tsvEscape(full), rerr.text());
      continue;
    }
    count++;
    vlogf(r, "  purged run {} ({})", de.name, reason);
  }
  return count;
}

int64_t truncateQuarantine(run& r) {
  duration age = r.quarantine.quarantineMaxAge;
  if (age == duration::zero())
    return purgeRuns(
        r, [](const fileInfo&) { return true; }, "quarantine_max_age=0: every previous run");
  timePoint cutoff = subSat(r.now, age);
  return purgeRuns(
      r, [cutoff](const fileInfo& fi) { return fi.mtime < cutoff; },
      "older than " + formatDuration(age));
}

int64_t purgeOldRuns(run& r) {
  // Without the agent's setting the retention period is unknown: keep everything.
  if (!r.gate || !r.gate->ok) return 0;
  int64_t days = r.gate->keepDays > 0 ? r.gate->keepDays : 14;
  // A retention too long to represent keeps everything rather than wrapping into a purge.
  timePoint cutoff = subSat(slots::now(), daysSat(days));
  return purgeRuns(
      r, [cutoff](const fileInfo& fi) { return fi.mtime < cutoff; },
      fmt::format("older than {} days", days));
}

}  // namespace ks
