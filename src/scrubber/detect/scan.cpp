#include "scrubber/detect/scan.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/detect/markers.hpp"
#include "scrubber/detect/named.hpp"
#include "scrubber/detect/prepend.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/detect/surface.hpp"
#include "scrubber/handoff/handoff.hpp"
#include "scrubber/handoff/mrs.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

bool underOrAt(const std::string& path, const std::string& top) {
  if (top.empty() || path.size() < top.size()) return false;
  if (path.compare(0, top.size(), top) != 0) return false;
  return path.size() == top.size() || path[top.size()] == '/';
}

// Longest path a warning shows whole; a user can nest names far past what a line should hold.
constexpr size_t shownPathLimit = 4096;

std::string shownPath(const std::string& path) {
  if (path.size() <= shownPathLimit) return path;
  return fmt::format("{}... ({} bytes)", path.substr(0, shownPathLimit), path.size());
}

std::string unenteredWhy(const error& err) {
  if (is(err, ENAMETOOLONG))
    return fmt::format("more than {} levels deep, or its name too long", maxWalkDepth);
  if (is(err, EMFILE) || is(err, ENFILE)) return "out of file descriptors";
  return err.errnum() != 0 ? errnoText(err.errnum()) : err.text();
}

// An entry that came with an error: the walks pass over it, but a subtree left out is
// counted, so that it shows in the root's warning and the summary.
void noteEntryError(run& r, const walkEntry& e) {
  if (!notEntered(e)) return;
  unenteredDirs& u = r.detect.walkUnentered;
  if (u.count++ == 0) {
    u.first = e.path();
    u.why = unenteredWhy(e.err());
  }
}

// Runs one walk of a root (or a temporary directory) and keeps what it could not enter. Each
// walk of a root meets the same directories, so the root's figure is the most any walk met:
// a directory counts once, not once per walk.
template <class Walk>
void countedWalk(run& r, unenteredDirs& top, Walk&& walk) {
  r.detect.walkUnentered = {};
  walk();
  const unenteredDirs& w = r.detect.walkUnentered;
  if (top.first.empty() && w.count > 0) {
    top.first = w.first;
    top.why = w.why;
  }
  top.count = std::max(top.count, w.count);
  r.detect.walkUnentered = {};
}

void warnUnentered(run& r, const std::string& top, const unenteredDirs& u) {
  if (u.count == 0) return;
  r.unentered += u.count;
  logf(r,
       "WARNING: {} {} under {} could not be entered, nothing below {} was scanned; the first: "
       "{} ({})",
       u.count, u.count == 1 ? "directory" : "directories", top, u.count == 1 ? "it" : "them",
       shownPath(u.first), u.why);
}

// The name scan of one walk entry: a matched directory is never entered, whatever the
// judgement of the match was.
error nameScanEntry(run& r, const walkEntry& e) {
  if (overBudget(r)) return errBudget;
  if (e.err()) {
    noteEntryError(r, e);
    return error();
  }
  bool isDir = e.isDir();
  if (isDir && pruned(r, e.path())) return errSkipDir;
  if (!isDir && !e.isRegular()) return error();
  const nameRule* rule = matchRule(sig().nameRules, e.path(), isDir);
  if (rule == nullptr) return error();
  handleNamed(r, rule->kind, rule->dir, rule->pattern, rule->reason, e.path());
  return isDir ? errSkipDir : error();
}

}  // namespace

bool pruned(const run& r, const std::string& path) {
  if (underOrAt(path, r.opt.quarantine)) return true;
  for (const char* d : pruneDirs)
    if (path == d) return true;
  return false;
}

void walkFiles(run& r, const std::string& root, const std::function<void(const walkEntry&)>& fn) {
  // The walk's own result only says why it ended; every cause is silent here.
  (void)r.fs->walk(root, [&](const walkEntry& e) -> error {
    if (overBudget(r)) return errBudget;
    if (e.err()) {
      noteEntryError(r, e);
      return error();
    }
    if (e.isDir()) return pruned(r, e.path()) ? errSkipDir : error();
    if (e.isRegular()) fn(e);
    return error();
  });
}

void tmpScan(run& r, const std::string& dir) {
  auto slashes = [](std::string_view p) { return std::count(p.begin(), p.end(), '/'); };
  // Walked in its cleaned form: the walk joins names onto the root as written, so "/tmp/." or
  // "/tmp//" would give every entry extra slashes and cut the search a level short.
  const std::string top = cleanPath(dir);
  const auto depth = slashes(top);
  const auto& rules = sig().tmpRules;
  (void)r.fs->walk(top, [&](const walkEntry& e) -> error {
    if (overBudget(r)) return errBudget;
    if (e.err()) {
      noteEntryError(r, e);
      return error();
    }
    if (e.isDir()) {
      // Only the directory itself and its immediate subdirectories are searched.
      if (e.path() != top && slashes(e.path()) > depth + 1) return errSkipDir;
      return error();
    }
    if (!e.isRegular()) return error();
    if (const nameRule* rule = matchRule(rules, e.path(), false))
      handleNamed(r, rule->kind, false, rule->pattern, rule->reason, e.path());
    return error();
  });
}

std::string readScanCursor(run& r) {
  auto content = readRegular(*r.fs, joinPath(r.opt.quarantine, scanCursorName), scanCursorLimit);
  if (!content) return "";
  return std::string(trimSpace(*content));
}

void writeScanCursor(run& r, const std::string& root) {
  if (!r.apply) return;
  // Written beside the cursor and renamed over it, so a reader never sees half a cursor.
  const std::string path = joinPath(r.opt.quarantine, scanCursorName);
  const std::string tmp = path + ".tmp";
  auto write = [&]() -> error {
    auto [f, err] = r.fs->open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (err) return err;
    std::string line = root + "\n";
    error werr = f->write(line.data(), line.size());
    // On disk before the rename: after a crash the cursor is the old one or the new one,
    // never an empty file under the cursor's name.
    if (!werr && f->fd() >= 0)
      if (error serr = slots::syncFile(f->fd())) werr = error::wrap(tmp, serr);
    error cerr = f->close();
    if (werr || cerr) {
      (void)r.fs->remove(tmp);
      return werr ? werr : cerr;
    }
    if (error merr = r.fs->chmod(tmp, 0600)) {
      (void)r.fs->remove(tmp);
      return merr;
    }
    if (error rerr = r.fs->rename(tmp, path)) {
      (void)r.fs->remove(tmp);
      return rerr;
    }
    // The rename itself lasts only once the directory that holds both names is on disk.
    if (!r.fs->isOS()) return error();
    auto [d, derr] = r.fs->open(r.opt.quarantine, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (derr) return derr;
    error serr = slots::syncFile(d->fd());
    (void)d->close();
    return serr ? error::wrap(r.opt.quarantine, serr) : error();
  };
  if (error err = write()) vlogf(r, "  could not record the scan cursor: {}", err.text());
}

std::vector<std::string> rotateRoots(std::vector<std::string> roots, const std::string& cursor) {
  if (cursor.empty() || roots.size() < 2) return roots;
  auto first = std::find_if(roots.begin(), roots.end(),
                            [&](const std::string& root) { return root > cursor; });
  std::rotate(roots.begin(), first, roots.end());
  return roots;
}

void cleanFiles(run& r) {
  std::vector<std::string> roots = r.opt.baseDirs;
  roots.insert(roots.end(), r.detect.hintDirs.begin(), r.detect.hintDirs.end());
  std::sort(roots.begin(), roots.end());
  roots = rotateRoots(std::move(roots), readScanCursor(r));
  r.rootsTotal = static_cast<int64_t>(roots.size());

  for (const std::string& dir : r.opt.tmpDirs) {
    auto [fi, err] = r.fs->stat(dir);
    if (err || !fi.isDir()) continue;
    logf(r, "== files: temp scan {}", dir);
    unenteredDirs u;
    countedWalk(r, u, [&] { tmpScan(r, dir); });
    warnUnentered(r, dir, u);
  }

  if (r.apply) drainMRSPending(r);

  for (const std::string& root : roots) {
    if (overBudget(r)) break;
    logf(r, "== files: {}", root);
    unenteredDirs u;
    vlogf(r, "  name scan");
    countedWalk(r, u, [&] {
      (void)r.fs->walk(root, [&r](const walkEntry& e) { return nameScanEntry(r, e); });
    });
    vlogf(r, "  content-marker scan");
    countedWalk(r, u, [&] { markerScan(r, root); });
    vlogf(r, "  auto_prepend_file scan");
    countedWalk(r, u, [&] { prependScan(r, root); });
    vlogf(r, "  auto-execute surface");
    scanSurface(r, root);
    warnUnentered(r, root, u);
    // Taken before the hand-off, so a reserve that runs out during it does not count
    // against a root whose scans finished.
    bool cut = r.budgetExceeded;
    if (r.apply) {
      requestRescan(r);
      submitToMRS(r);
    }
    if (!cut) {
      r.rootsDone++;
      writeScanCursor(r, root);
    } else {
      logf(r, "  scan of this root was cut short by the budget; the next run walks it again");
    }
  }

  if (r.apply) {
    requestRescan(r);
    submitToMRS(r);
    finishHandoff(r);
  }

  if (r.rootsDone < r.rootsTotal)
    logf(r,
         "WARNING: {} of {} root(s) were not reached within the budget; the next run picks them "
         "up",
         r.rootsTotal - r.rootsDone, r.rootsTotal);
}

}  // namespace ks
