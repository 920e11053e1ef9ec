#include "scrubber/restore/restore.hpp"

#include <fcntl.h>
#include <re2/re2.h>

#include <set>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/config/flags.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/restore/restore_os.hpp"
#include "scrubber/restore/runs.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

bool namesBlob(const manifestEntry& e) {
  return !e.Blob.empty() && e.Blob != "-";
}

// The whole budget is spent: the rows not yet restored wait for a later run (the ledger tells
// which), rather than a restore on request holding the lock past the run's time.
bool restoreOutOfTime(run& r, const std::string& id) {
  if (!r.deadline || slots::steadyNow() < *r.deadline) return false;
  if (!r.budgetExceeded)
    logf(r, "WARNING: the {} budget is spent: the rest of run {} is restored by a later run",
         formatDuration(r.opt.maxDuration), id);
  r.budgetExceeded = true;
  return true;
}

// The path-based form for filesystems other than the operating system's.
std::pair<std::string, error> restoreEntryPath(run& r, const manifestEntry& e) {
  filesystem& fs = *r.fs;
  if (auto [fi, err] = fs.lstat(dirName(e.Path)); err || !fi.isDir())
    return {"", error::make(fmt::format("parent of {} is missing", tsvEscape(e.Path)))};
  std::string dest = freeDestination(fs, e.Path);
  if (e.Action == action::movedDir) {
    if (error err = fs.mkdirAll(dest, perm(e))) return {"", err};
  } else {
    std::string data;
    if (namesBlob(e)) {
      auto [content, err] = fs.readFile(e.Blob, runFileReadLimit);
      if (err) return {"", err};
      if (sha256Hex(content) != e.SHA)
        return {"", error::make(fmt::format("blob {} does not hold the recorded content",
                                            tsvEscape(e.Blob)))};
      data = std::move(content);
    }
    if (error err = fs.writeFile(dest, data, perm(e))) return {"", err};
  }
  if (auto [uid, gid] = ids(e); uid >= 0)
    (void)slots::chownPath(fs, dest, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  return {dest, error()};
}

}  // namespace

std::vector<restoreReq> loadRestoreRequests(filesystem& fs, const std::string& path) {
  auto [on, err] = featureFlagEnabled(fs, path, flagRestore);
  if (err || !on) return {};
  auto [raw, perr] = featureFlagParams(fs, path, flagRestore);
  if (perr) return {};
  return parseRestoreParams(raw);
}

std::vector<restoreReq> parseRestoreParams(const std::vector<std::string>& raw) {
  std::vector<restoreReq> out;
  for (const auto& item : raw) {
    restoreReq req;
    if (size_t colon = item.find(':'); colon != std::string::npos) {
      req.runID = item.substr(0, colon);
      req.path = item.substr(colon + 1);
    } else {
      req.runID = item;
    }
    if (!RE2::FullMatch(req.runID, quarantineNames().runIDRE)) continue;
    // Keeps a request from reaching outside the tree it names.
    if (!req.path.empty() && (req.path[0] != '/' || req.path.find("..") != std::string::npos))
      continue;
    out.push_back(std::move(req));
  }
  return out;
}

bool restorable(const manifestEntry& e) {
  return e.Action == action::moved || e.Action == action::movedDir || e.Action == action::stripped;
}

bool entryContained(const std::string& dir, const manifestEntry& e) {
  if (!isAbsPath(e.Path) || cleanPath(e.Path) != e.Path) return false;
  if (namesBlob(e)) {
    std::string want = blobPathFor(dir, e.SHA);
    return !want.empty() && e.Blob == want;
  }
  return e.Action == action::movedDir || e.SHA == emptySHA256;
}

std::string freeDestination(filesystem& fs, const std::string& path) {
  if (auto [fi, err] = fs.lstat(path); err) return path;
  if (auto [fi, err] = fs.lstat(path + ".restored"); err) return path + ".restored";
  for (uint64_t i = 1;; i++) {
    std::string p = fmt::format("{}.restored.{}", path, i);
    if (auto [fi, err] = fs.lstat(p); err) return p;
  }
}

std::pair<std::string, error> restoreEntry(run& r, const manifestEntry& e) {
  if (!restorable(e)) return {e.Path, error()};
  if (!r.restore.restoreRunDir.empty() && !entryContained(r.restore.restoreRunDir, e))
    return {"", error::make(fmt::format("restore {}: entry does not belong to this run, refusing",
                                        tsvEscape(e.Path)))};
  if (r.fs->isOS()) return restoreEntryOS(r, e);
  return restoreEntryPath(r, e);
}

std::pair<int64_t, error> restoreRun(run& r, const std::string& id, const std::string& path) {
  if (!RE2::FullMatch(id, quarantineNames().runIDRE))
    return {0, error::make(fmt::format("invalid run id {}", quote(id)))};
  std::string dir = joinPath(r.opt.quarantine, id);
  auto [rows, err] = readManifest(*r.fs, dir);
  if (err) return {0, error::wrap(fmt::format("run {}", id), err)};
  std::set<std::string> done = readLedger(*r.fs, dir);
  // A restore the ledger cannot record would be made again by every later restore (and by
  // every run while a request for it stands): with no writable ledger nothing is restored.
  // One made only for this check goes again when nothing was restored.
  const std::string ledger = joinPath(dir, ledgerName);
  const bool hadLedger = !r.fs->lstat(ledger).second;
  if (auto [lf, lerr] =
          r.fs->open(ledger, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      lerr) {
    return {0, error::wrap(fmt::format("run {}: restore ledger", id), lerr)};
  } else {
    (void)lf->close();
  }
  r.restore.restoreRunDir = dir;
  int64_t count = 0;
  for (const auto& e : rows) {
    if (!restorable(e) || done.count(e.Path) != 0) continue;
    if (!entryContained(dir, e)) {
      fail(r, error::make(
                  fmt::format("restore {}: manifest entry does not match the run layout, refusing",
                              tsvEscape(e.Path))));
      continue;
    }
    if (!path.empty() && e.Path != path &&
        !(e.Action == action::movedDir && startsWith(path, e.Path + "/")))
      continue;
    if (namesBlob(e)) {
      if (auto [fi, lerr] = r.fs->lstat(e.Blob); lerr) continue;
    }
    // The ledger's reader stops at a line this long, forgetting it and every later one.
    if (2 * tsvEscape(e.Path).size() + 64 >= ledgerLineLimit) {
      fail(r, error::make(fmt::format(
                  "restore {}: path too long to be kept in the restore ledger, refusing",
                  tsvEscape(e.Path))));
      continue;
    }
    if (restoreOutOfTime(r, id)) break;
    auto [written, rerr] = restoreEntry(r, e);
    if (rerr) {
      fail(r, error::wrap(fmt::format("restore {}", tsvEscape(e.Path)), rerr));
      continue;
    }
    // A row restored once is never restored again from this run, even when the same path
    // appears twice in the manifest.
    done.insert(e.Path);
    error lerr = appendLedger(*r.fs, dir, e.Path, written);
    if (lerr) fail(r, error::wrap(fmt::format("restore ledger {}", dir), lerr));
    recordFrom(r, action::restored, "restored from run " + id, written, written);
    r.restored++;
    count++;
    // Unrecorded restores would come back again: the rest waits for a ledger that works.
    if (lerr) break;
  }
  if (!hadLedger && count == 0) {
    if (auto [fi, lerr] = r.fs->lstat(ledger); !lerr && fi.isRegular() && fi.size == 0)
      (void)r.fs->remove(ledger);
  }
  return {count, error()};
}

int64_t remoteRestore(run& r) {
  int64_t total = 0;
  for (const auto& req : r.restore.restoreReqs) {
    r.requestedRuns.insert(req.runID);
    auto [n, err] = restoreRun(r, req.runID, req.path);
    if (err) {
      logf(r, "WARNING: remote restore {}: {}", req.runID, err.text());
      continue;
    }
    total += n;
  }
  return total;
}

}  // namespace ks
