#include "scrubber/restore/restore.hpp"

#include <fcntl.h>
#include <re2/re2.h>

#include <map>
#include <set>

#include "base/digest.hpp"
#include "base/mode.hpp"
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
  if (stopping(r)) return true;
  if (!r.deadline || slots::steadyNow() < *r.deadline) return false;
  if (!r.budgetExceeded)
    logf(r, "WARNING: the {} budget is spent: the rest of run {} is restored by a later run",
         formatDuration(r.opt.maxDuration), id);
  r.budgetExceeded = true;
  return true;
}

// The path-based form for filesystems other than the operating system's.
placement placeEntryPath(run& r, const manifestEntry& e) {
  filesystem& fs = *r.fs;
  placement p;
  if (auto [fi, err] = fs.lstat(dirName(e.Path)); err || !fi.isDir()) {
    p.err = error::make(fmt::format("parent of {} is missing", tsvEscape(e.Path)));
    p.lasting = true;
    return p;
  }
  std::string dest = freeDestination(fs, e.Path);
  if (e.Action == action::movedDir) {
    if (error err = fs.mkdirAll(dest, perm(e))) {
      p.err = err;
      return p;
    }
  } else {
    std::string data;
    if (namesBlob(e)) {
      auto [content, err] = fs.readFile(e.Blob, digestReadLimit);
      if (err) {
        p.err = err;
        return p;
      }
      if (sha256Hex(content) != e.SHA) {
        p.err = error::make(
            fmt::format("blob {} does not hold the recorded content", tsvEscape(e.Blob)));
        return p;
      }
      data = std::move(content);
    }
    if (error err = fs.writeFile(dest, data, perm(e))) {
      p.err = err;
      return p;
    }
  }
  if (auto [uid, gid] = ids(e); uid >= 0)
    (void)slots::chownPath(fs, dest, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  p.written = dest;
  return p;
}

placement placeEntry(run& r, const manifestEntry& e) {
  if (r.restore.restoreToFd >= 0)
    return placeEntryBelow(r, r.restore.restoreToFd, r.restore.restoreTo, e);
  if (r.fs->isOS()) return placeEntryOS(r, e);
  return placeEntryPath(r, e);
}

// The row with its blob where the run directory keeps it now.
manifestEntry withCurrentBlob(const std::string& dir, const manifestEntry& e) {
  manifestEntry c = e;
  if (namesBlob(e)) c.Blob = currentBlob(dir, e);
  return c;
}

// Directories restored under another path than their own (a free variant beside a re-created
// one, or their parent's real path): what they held follows them there. Keyed by the original
// path; the longest enclosing one wins.
class movedDirs {
 public:
  void add(const std::string& from, const std::string& to) {
    if (from != to) map_[from] = to;
  }
  // The path a row under a moved directory goes to now (the path itself when none holds it).
  std::string follow(const std::string& path) const {
    for (std::string at = dirName(path); at != "/" && at != "."; at = dirName(at)) {
      auto it = map_.find(at);
      if (it != map_.end()) return it->second + path.substr(at.size());
    }
    return path;
  }

 private:
  std::map<std::string, std::string> map_;
};

// The selection of one restore: everything, or one original path with the directories that
// hold it and, when it names a moved directory, what that directory held.
struct selection {
  std::string path;
  std::string owner;
  bool isDir = false;
  bool takes(const manifestEntry& e) const {
    if (!owner.empty() && e.Owner != owner) return false;
    if (path.empty() || e.Path == path) return true;
    if (e.Action == action::movedDir && startsWith(path, e.Path + "/")) return true;
    return isDir && startsWith(e.Path, path + "/");
  }
};

// A restored row as the run records it. A restore from the command line keeps no rows in
// memory: nothing of that run reads them back, and a run of millions of rows must not grow.
void recordRestored(run& r, const std::string& act, const std::string& id,
                    const std::string& written) {
  recordFrom(r, act, "restored from run " + id, written, act == action::restored ? written : "-");
  if (!r.manifest && !r.entries.empty() && r.entries.back().Action == act) r.entries.pop_back();
}

}  // namespace

std::vector<restoreReq> loadRestoreRequests(filesystem& fs, const std::string& path,
                                            std::vector<std::string>* malformed) {
  auto [on, err] = featureFlagEnabled(fs, path, flagRestore);
  if (err || !on) return {};
  auto [raw, perr] = featureFlagParams(fs, path, flagRestore);
  if (perr) return {};
  return parseRestoreParams(raw, malformed);
}

std::vector<restoreReq> parseRestoreParams(const std::vector<std::string>& raw,
                                           std::vector<std::string>* malformed) {
  std::vector<restoreReq> out;
  for (const auto& item : raw) {
    restoreReq req;
    bool withPath = false;
    if (size_t colon = item.find(':'); colon != std::string::npos) {
      req.runID = item.substr(0, colon);
      req.path = item.substr(colon + 1);
      withPath = true;
    } else {
      req.runID = item;
    }
    // "ID:" names no path: it is not the whole run. A path must be absolute and clean, which
    // keeps a request from reaching outside the tree it names (a name such as "a..b" is fine).
    const bool ok = RE2::FullMatch(req.runID, quarantineNames().runIDRE) &&
                    (!withPath || (isAbsPath(req.path) && cleanPath(req.path) == req.path &&
                                   req.path.find('\0') == std::string::npos));
    if (!ok) {
      if (malformed) malformed->push_back(item);
      continue;
    }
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
    const std::string want = blobPathFor(dir, e.SHA);
    if (want.empty()) return false;
    // From the run directory's own name on: ".../<run id>/storage/xx/yy/<digest>".
    const std::string tail = "/" + baseName(dir) + want.substr(dir.size());
    return isAbsPath(e.Blob) && cleanPath(e.Blob) == e.Blob && e.Blob.ends_with(tail);
  }
  return e.Action == action::movedDir || e.SHA == emptySHA256;
}

std::string currentBlob(const std::string& dir, const manifestEntry& e) {
  return namesBlob(e) ? blobPathFor(dir, e.SHA) : std::string();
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
  const manifestEntry c =
      r.restore.restoreRunDir.empty() ? e : withCurrentBlob(r.restore.restoreRunDir, e);
  placement p = placeEntry(r, c);
  if (p.err) return {"", p.err};
  return {p.written, error()};
}

std::pair<int64_t, error> restoreRun(run& r, const std::string& id, const std::string& path,
                                     const std::string& owner) {
  r.restore.tally = restoreTally{};
  restoreTally& t = r.restore.tally;
  if (!RE2::FullMatch(id, quarantineNames().runIDRE))
    return {0, error::make(fmt::format("invalid run id {}", quote(id)))};
  const std::string dir = joinPath(r.opt.quarantine, id);
  const bool dry = r.restore.mode == restoreMode::requestDry;
  const bool below = r.restore.restoreToFd >= 0;
  // Without a manifest there is no run to restore: the run's error, in every mode.
  if (auto [mf, merr] =
          r.fs->open(joinPath(dir, "manifest.tsv"), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      merr) {
    return {0, error::wrap(fmt::format("run {}", id), merr)};
  } else {
    (void)mf->close();
  }

  // With one path, the run must hold a row for it: a path that is not there restores nothing
  // (not even the directories on its way).
  selection sel{path, owner};
  if (!path.empty()) {
    bool found = false;
    error err = forEachManifestRow(*r.fs, dir, [&](const manifestEntry& e) {
      if (!restorable(e) || e.Path != path || (!owner.empty() && e.Owner != owner)) return true;
      found = true;
      if (e.Action == action::movedDir) sel.isDir = true;
      return true;
    });
    if (err) return {0, error::wrap(fmt::format("run {}", id), err)};
    if (!found) {
      // The command line says so in a line of its own (nothing matched), and exits 1.
      if (r.restore.mode != restoreMode::commandLine)
        logf(r,
             "WARNING: restore {}: run {} holds no restorable row for this path, nothing restored",
             tsvEscape(path), id);
      return {0, error()};
    }
  }

  ledgerView ledger = readLedgerView(*r.fs, dir);
  // A restore the ledger cannot record would be made again by every later restore (and by
  // every run while a request for it stands): with no writable ledger nothing is restored.
  // One made only for this check goes again when nothing was restored. A dry run and a
  // restore below --restore-to record nothing.
  const std::string ledgerPath = joinPath(dir, ledgerName);
  const bool records = !dry && !below;
  bool hadLedger = true;
  if (records) {
    hadLedger = !r.fs->lstat(ledgerPath).second;
    if (auto [lf, lerr] =
            r.fs->open(ledgerPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        lerr) {
      return {0, error::wrap(fmt::format("run {}: restore ledger", id), lerr)};
    } else {
      (void)lf->close();
    }
  }
  r.restore.restoreRunDir = dir;
  movedDirs moved;
  // Restored earlier: what it held follows it to where it went.
  for (const auto& [from, to] : ledger.restored) moved.add(from, to);
  std::set<std::string> done;
  rowCounts counts;
  bool stop = false;
  error rerr = forEachManifestRow(
      *r.fs, dir,
      [&](const manifestEntry& e) {
        if (!restorable(e)) return true;
        const bool taken = sel.takes(e);
        if (taken) t.matched++;
        if (!below && (ledger.restored.count(e.Path) != 0 || done.count(e.Path) != 0)) return true;
        if (!entryContained(dir, e)) {
          fail(r, error::make(fmt::format(
                      "restore {}: manifest entry does not match the run layout, refusing",
                      tsvEscape(e.Path))));
          return true;
        }
        if (!taken) return true;
        if (r.restore.mode != restoreMode::commandLine && !below) {
          if (auto it = ledger.refused.find(e.Path); it != ledger.refused.end()) {
            t.refused++;
            vlogf(r, "  restore {}: refused by an earlier restore ({}), not tried again",
                  tsvEscape(e.Path), tsvEscape(it->second));
            return true;
          }
        }
        t.selected++;
        manifestEntry c = withCurrentBlob(dir, e);
        if (namesBlob(c)) {
          if (auto [fi, lerr] = r.fs->lstat(c.Blob); lerr) {
            t.noBlob++;
            vlogf(r, "  restore {}: its blob {} is gone, nothing to restore", tsvEscape(e.Path),
                  tsvEscape(c.Blob));
            return true;
          }
        }
        c.Path = below ? e.Path : moved.follow(e.Path);
        // The ledger's reader skips a line this long: a restore it could not record would be
        // made again. No retry changes a path's length.
        if (records && 2 * tsvEscape(c.Path).size() + 64 >= ledgerLineLimit) {
          t.refused++;
          error err = error::make(
              fmt::format("restore {}: path too long to be kept in the restore ledger, refusing",
                          tsvEscape(e.Path)));
          if (r.restore.mode == restoreMode::commandLine)
            fail(r, err);
          else
            logf(r, "WARNING: {} (--restore-to can bring it back)", err.text());
          return true;
        }
        if (restoreOutOfTime(r, id)) {
          stop = true;
          t.cut = true;
          return false;
        }
        t.attempted++;
        if (dry) {
          // Shown whatever the verbosity: it is what the dry run is asked about.
          done.insert(e.Path);
          manifestEntry w;
          w.Action = action::wouldRestore;
          w.Reason = "restored from run " + id;
          w.Path = c.Path;
          logLine(r, w.line());
          r.restored++;
          t.restored++;
          return true;
        }
        placement p = placeEntry(r, c);
        if (p.err) {
          error err = error::wrap(fmt::format("restore {}", tsvEscape(e.Path)), p.err);
          if (p.lasting && records) {
            t.refused++;
            if (error lerr = appendRefusal(*r.fs, dir, e.Path, p.err.text()))
              fail(r, error::wrap(fmt::format("restore ledger {}", tsvEscape(dir)), lerr));
          }
          fail(r, err);
          return true;
        }
        // A row restored once is never restored again from this run, even when the same
        // path appears twice in the manifest.
        done.insert(e.Path);
        if (e.Action == action::movedDir && !below) moved.add(e.Path, p.written);
        if (below) {
          logf(r, "  restored {} to {} (owner {} uid {} gid {}, mode {})", tsvEscape(e.Path),
               tsvEscape(p.written), tsvEscape(e.Owner), tsvEscape(e.UID), tsvEscape(e.GID),
               tsvEscape(e.Mode));
        } else if (p.found) {
          t.inPlace++;
          vlogf(r, "  restore {}: already in place at {}, recorded", tsvEscape(e.Path),
                tsvEscape(p.written));
        }
        // Not at its own name (what a moved directory held follows it, and is not named again):
        // the admin has to compare it with what stands there and choose.
        if (!below && p.written != c.Path) {
          if (t.elsewhere.size() < elsewhereKept) t.elsewhere.push_back(p.written);
          t.elsewhereCount++;
        }
        error lerr = records ? appendLedger(*r.fs, dir, e.Path, p.written) : error();
        if (lerr) fail(r, error::wrap(fmt::format("restore ledger {}", tsvEscape(dir)), lerr));
        recordRestored(r, action::restored, id, p.written);
        r.restored++;
        t.restored++;
        // Unrecorded restores would come back again: the rest waits for a ledger that works.
        if (lerr) {
          stop = true;
          return false;
        }
        return true;
      },
      &counts);
  if (rerr && !stop) fail(r, error::wrap(fmt::format("run {}: manifest", id), rerr));
  if (counts.damaged > 0)
    logf(r, "WARNING: run {}: {} damaged manifest rows skipped", id, counts.damaged);
  if (records && !hadLedger && t.restored == 0 && t.refused == 0) {
    if (auto [fi, lerr] = r.fs->lstat(ledgerPath); !lerr && fi.isRegular() && fi.size == 0)
      (void)r.fs->remove(ledgerPath);
  }
  return {t.restored, error()};
}

std::string restoreClosingLine(const restoreTally& t, const std::string& id) {
  std::string line =
      t.restored == t.selected
          ? fmt::format("restored {} {} from run {}", t.restored, entryWord(t.restored), id)
          : fmt::format("restored {} of {} {} from run {}", t.restored, t.selected,
                        entryWord(t.selected), id);
  if (t.noBlob > 0) line += fmt::format(", {} without a blob", t.noBlob);
  if (t.refused > 0) line += fmt::format(", {} refused", t.refused);
  return line;
}

std::string restoreElsewhereLines(const restoreTally& t) {
  std::string lines;
  for (const std::string& p : t.elsewhere)
    lines += fmt::format("  put at {}: compare and rename it yourself\n", tsvEscape(p));
  const int64_t more = t.elsewhereCount - static_cast<int64_t>(t.elsewhere.size());
  if (more > 0) lines += fmt::format("  ... and {} more under other names\n", more);
  return lines;
}

std::string nothingToRestoreLine(const std::string& id, const std::string& path,
                                 const std::string& owner) {
  if (path.empty() && owner.empty())
    return fmt::format("nothing to restore: no row of run {} is a moved or stripped entry", id);
  std::string asked;
  if (!path.empty()) asked = "path " + tsvEscape(path);
  if (!owner.empty()) asked += (asked.empty() ? "owner " : " and owner ") + tsvEscape(owner);
  return fmt::format("nothing to restore: no row of run {} matches {}", id, asked);
}

int64_t remoteRestore(run& r) {
  int64_t total = 0;
  r.restore.mode = r.opt.dryRun ? restoreMode::requestDry : restoreMode::request;
  for (const auto& req : r.restore.restoreReqs) {
    const std::string name = req.path.empty() ? req.runID : req.runID + ":" + tsvEscape(req.path);
    auto [n, err] = restoreRun(r, req.runID, req.path);
    if (err) {
      // A run that is not there (or not readable) is kept from the purge all the same.
      r.requestedRuns.insert(req.runID);
      logf(r, "WARNING: remote restore {}: {}", req.runID, err.text());
      continue;
    }
    const restoreTally& t = r.restore.tally;
    if (t.attempted == 0 && !t.cut) {
      // Every row is restored, refused or without a blob: the request has nothing left, and
      // its run ages out like any other.
      vlogf(r, "  request {} is done: every row is restored or refused", name);
      continue;
    }
    r.requestedRuns.insert(req.runID);
    total += n - t.inPlace;
  }
  r.restore.mode = restoreMode::commandLine;
  return total;
}

}  // namespace ks
