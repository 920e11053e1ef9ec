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
#include "scrubber/detect/scancache.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/detect/surface.hpp"
#include "scrubber/handoff/handoff.hpp"
#include "scrubber/handoff/mrs.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/replace.hpp"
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
  if (path.size() <= shownPathLimit) return tsvEscape(path);
  return fmt::format("{}... ({} bytes)", tsvEscape(path.substr(0, shownPathLimit)), path.size());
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
  r.detect.countExcluded = false;  // counted by the first walk alone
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
       u.count, u.count == 1 ? "directory" : "directories", tsvEscape(top),
       u.count == 1 ? "it" : "them", shownPath(u.first), u.why);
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

// An entry the administrator excluded: a directory is not entered, a file not judged.
bool excludedEntry(run& r, const walkEntry& e) {
  const auto& ex = r.config.excludes;
  if (!ex || ex->empty() || !ex->matches(e.path())) return false;
  if (r.detect.countExcluded) {
    r.config.excluded++;
    vlogf(r, "  excluded: {}", tsvEscape(e.path()));
  }
  return true;
}

// One walk of a root. With a resume point for this root and walk, what comes before it in the
// walk's order is passed over (a directory wholly before it is not entered, the directories
// that lead to it are); where the budget cuts the walk is noted for the next run.
void rootWalk(run& r, const std::string& root, const std::function<error(const walkEntry&)>& fn) {
  const std::string walk = r.detect.walk;
  std::optional<scanResume> from;
  if (!walk.empty() && r.detect.resume && r.detect.resume->root == root &&
      r.detect.resume->walk == walk)
    from = r.detect.resume;
  bool cut = false;
  auto noteCut = [&](const std::string& path, bool after) {
    cut = true;
    if (!walk.empty() && !r.detect.cut) r.detect.cut = scanResume{root, walk, path, after};
  };
  // The walk's own result only says why it ended; every cause is silent here.
  (void)r.fs->walk(root, [&](const walkEntry& e) -> error {
    progressEntry(r);
    if (overBudget(r)) {
      noteCut(e.path(), false);
      return errBudget;
    }
    if (from) {
      const int order = walkOrder(e.path(), from->path);
      const bool before = order < 0 && !underOrAt(from->path, e.path());
      if (before || (order == 0 && from->after)) return e.isDir() ? errSkipDir : error();
    }
    if (excludedEntry(r, e)) return e.isDir() ? errSkipDir : error();
    const bool spent = cutShort(r);
    error err = fn(e);
    // Cut while this entry was judged: the next run starts past it.
    if (is(err, errBudget) || (!spent && cutShort(r))) noteCut(e.path(), true);
    return err;
  });
  // A resumed walk that reached the root's end leaves the rest of the root to its later walks,
  // which start at the beginning.
  if (from && !cut) r.detect.resume.reset();
}

}  // namespace

int walkOrder(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  for (;;) {
    const bool aEnd = i > a.size(), bEnd = j > b.size();
    if (aEnd || bEnd) return aEnd && bEnd ? 0 : aEnd ? -1 : 1;
    size_t ai = a.find('/', i), bj = b.find('/', j);
    if (ai == std::string::npos) ai = a.size();
    if (bj == std::string::npos) bj = b.size();
    if (int c = a.compare(i, ai - i, b, j, bj - j); c != 0) return c < 0 ? -1 : 1;
    i = ai + 1;
    j = bj + 1;
  }
}

bool pruned(const run& r, const std::string& path) {
  if (underOrAt(path, r.opt.quarantine)) return true;
  for (const char* d : pruneDirs)
    if (path == d) return true;
  return false;
}

void walkFiles(run& r, const std::string& root, const std::function<void(const walkEntry&)>& fn) {
  rootWalk(r, root, [&](const walkEntry& e) -> error {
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
    progressEntry(r);
    if (overBudget(r)) return errBudget;
    if (e.err()) {
      noteEntryError(r, e);
      return error();
    }
    if (excludedEntry(r, e)) return e.isDir() ? errSkipDir : error();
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
  if (error err = replaceFile(r, joinPath(r.opt.quarantine, scanCursorName), root + "\n"))
    vlogf(r, "  could not record the scan cursor: {}", err.text());
}

std::optional<scanResume> readScanResume(run& r, const std::vector<std::string>& roots) {
  const std::string path = joinPath(r.opt.quarantine, scanResumeName);
  auto content = readRegular(*r.fs, path, scanResumeLimit);
  if (!content || content->empty()) return std::nullopt;
  auto ignored = [&](const char* why) -> std::optional<scanResume> {
    vlogf(r, "  scan resume point {} ignored: {}", quote(path), why);
    return std::nullopt;
  };
  std::vector<std::string_view> f = splitTabs(trimSpace(*content));
  if (f.size() != 5 || f[0] != "1") return ignored("not a resume point of this program");
  scanResume at{tsvUnescape(f[3]), std::string(f[1]), tsvUnescape(f[4]), f[2] == "after"};
  if (f[2] != "at" && f[2] != "after") return ignored("not a resume point of this program");
  if (std::find(rootWalks.begin(), rootWalks.end(), at.walk) == rootWalks.end())
    return ignored("unknown walk");
  if (std::find(roots.begin(), roots.end(), at.root) == roots.end())
    return ignored("its root is not one of this run's");
  if (!underOrAt(at.path, at.root) || cleanPath(at.path) != at.path)
    return ignored("its path is not a clean path under its root");
  return at;
}

void writeScanResume(run& r, const std::optional<scanResume>& at) {
  if (!r.apply) return;
  const std::string path = joinPath(r.opt.quarantine, scanResumeName);
  if (!at) {
    if (error err = r.fs->remove(path); err && !is(err, ENOENT))
      vlogf(r, "  could not remove the scan resume point: {}", err.text());
    return;
  }
  const std::string line = fmt::format("1\t{}\t{}\t{}\t{}\n", at->walk, at->after ? "after" : "at",
                                       tsvEscape(at->root), tsvEscape(at->path));
  if (error err = replaceFile(r, path, line))
    vlogf(r, "  could not record the scan resume point: {}", err.text());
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
  // A root the budget cut in an earlier run comes first, and its walks go on where they were
  // cut: one owner's tree that costs more than a run's share cannot keep the owners after it
  // from ever being reached.
  r.detect.resume = readScanResume(r, roots);
  const bool resumed = r.detect.resume.has_value();
  openScanCache(r);
  if (r.detect.resume)
    std::rotate(roots.begin(), std::find(roots.begin(), roots.end(), r.detect.resume->root),
                roots.end());
  r.rootsTotal = static_cast<int64_t>(roots.size()) + r.rootsRefused;

  for (const std::string& dir : r.opt.tmpDirs) {
    if (stopping(r)) break;
    auto [fi, err] = r.fs->stat(dir);
    if (err || !fi.isDir()) continue;
    logf(r, "== files: temp scan {}", tsvEscape(dir));
    progressPhase(r, fmt::format("temp scan {}", tsvEscape(dir)));
    unenteredDirs u;
    r.detect.countExcluded = true;
    countedWalk(r, u, [&] { tmpScan(r, dir); });
    warnUnentered(r, dir, u);
  }

  if (r.apply) drainMRSPending(r);

  for (size_t at = 0; at < roots.size(); ++at) {
    const std::string& root = roots[at];
    if (overBudget(r)) break;
    logf(r, "== files: {}", tsvEscape(root));
    progressPhase(r, fmt::format("files {}/{} {}", at + 1, roots.size(), tsvEscape(root)));
    unenteredDirs u;
    // The walks before the cut one finished over the whole root in the earlier run.
    size_t first = 0;
    if (r.detect.resume && r.detect.resume->root == root) {
      first = static_cast<size_t>(
          std::find(rootWalks.begin(), rootWalks.end(), r.detect.resume->walk) - rootWalks.begin());
      logf(r, "  resuming the {} walk at {}", r.detect.resume->walk, quote(r.detect.resume->path));
    }
    r.detect.countExcluded = true;
    if (first <= 0) {
      r.detect.walk = rootWalks[0];
      vlogf(r, "  name scan");
      countedWalk(r, u, [&] {
        rootWalk(r, root, [&r](const walkEntry& e) { return nameScanEntry(r, e); });
      });
    }
    if (first <= 1) {
      r.detect.walk = rootWalks[1];
      vlogf(r, "  content-marker scan");
      const int64_t skipped = r.detect.notReread;
      countedWalk(r, u, [&] { markerScan(r, root); });
      if (r.detect.cache)
        vlogf(r, "  {} file(s) not re-read (unchanged since a clean verdict)",
              r.detect.notReread - skipped);
    }
    if (first <= 2) {
      r.detect.walk = rootWalks[2];
      vlogf(r, "  auto_prepend_file scan");
      countedWalk(r, u, [&] { prependScan(r, root); });
    }
    r.detect.walk.clear();
    vlogf(r, "  auto-execute surface");
    scanSurface(r, root);
    warnUnentered(r, root, u);
    // Taken before the hand-off, so a reserve that runs out during it does not count
    // against a root whose scans finished.
    bool cut = cutShort(r);
    const char* by = r.interrupted != 0 ? "the interruption" : "the budget";
    if (r.apply) {
      requestRescan(r);
      submitToMRS(r);
    }
    if (!cut) {
      r.rootsDone++;
      writeScanCursor(r, root);
      writeScanResume(r, std::nullopt);
    } else if (r.detect.cut) {
      writeScanResume(r, r.detect.cut);
      logf(r, "  scan of this root was cut short by {}; the next run resumes its {} walk {} {}", by,
           r.detect.cut->walk, r.detect.cut->after ? "after" : "at", quote(r.detect.cut->path));
    } else {
      logf(r, "  scan of this root was cut short by {}; the next run walks it again", by);
    }
  }

  if (r.apply) {
    progressPhase(r, "hand-off");
    requestRescan(r);
    submitToMRS(r);
    finishHandoff(r);
  }

  // BASEDIRs the driver left out are already run errors of their own.
  const int64_t reachable = r.rootsTotal - r.rootsRefused;
  writeScanCache(r, !r.budgetExceeded && !resumed && r.rootsDone >= reachable);
  r.detect.cache.reset();
  if (r.rootsDone < reachable && r.interrupted != 0)
    logf(r,
         "{} of {} root(s) were not finished before the interruption; the next run picks them up",
         reachable - r.rootsDone, reachable);
  else if (r.rootsDone < reachable)
    logf(r,
         "WARNING: {} of {} root(s) were not reached within the budget; the next run picks them "
         "up",
         reachable - r.rootsDone, reachable);
}

}  // namespace ks
