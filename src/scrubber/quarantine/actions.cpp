#include "scrubber/quarantine/actions.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/digest.hpp"
#include "base/mode.hpp"
#include "base/path.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace slots {
std::function<std::pair<fileInfo, error>(filesystem&, const std::string&)> lstatFile =
    [](filesystem& fs, const std::string& path) { return lstat(fs, path); };
}  // namespace slots

bool isTempnamLeftover(const std::string& path) {
  return RE2::PartialMatch(path, quarantineNames().tempnamLeftoverRE) &&
         RE2::PartialMatch(path, quarantineNames().tempnamRandomRE);
}

void moveOut(run& r, const std::string& path, const std::string& reason) {
  if (isHandled(r, path)) return;
  r.quarantine.handled.insert(path);

  auto [fi, err] = lstat(*r.fs, path);
  if (err) return;
  // An owner past the row cap: nothing more of theirs is looked at in this run.
  if (r.quarantine.cappedUIDs.count(static_cast<int64_t>(fi.uid)) != 0) {
    r.rowCapped++;
    return;
  }
  if (fi.isRegular() && fi.size == 0) {
    recordFrom(r, action::skippedEmpty, reason, path, path);
    return;
  }
  ownerInfo owner = slots::fileOwner(*r.fs, path);
  if (!skipUnlessCleanup(r, owner.name, path, reason)) return;
  // Told before anything is read, and alike in a dry run: this file would not be moved.
  if (fi.isRegular() && r.quarantine.maxStoreSize > 0 && fi.size > r.quarantine.maxStoreSize) {
    tooLargeFor(r, reason, path, fi.size);
    return;
  }

  if (!r.apply) {
    recordFrom(r, fi.isDir() ? action::wouldMoveDir : action::wouldMove, reason, path, path);
    if (fi.isDir())
      countTree(r, path);
    else
      r.moved++;
    return;
  }
  if (fi.isDir()) {
    storeDir(r, path, reason);
    return;
  }
  if (moveFile(r, path, reason)) r.moved++;
}

bool moveFile(run& r, const std::string& path, const std::string& reason) {
  bool written = false;
  auto [s, err] = storeFile(r, path, [&](const stored& st) {
    error werr = writeRow(r, storedRow(action::moved, reason, path, st));
    written = !werr;
    return werr;
  });
  return recordStoreResult(r, reason, path, err, s, written);
}

bool recordStoreResult(run& r, const std::string& reason, const std::string& path, const error& err,
                       const stored& s, bool rowWritten) {
  if (err) {
    if (is(err, errRowRefused)) return false;
    if (is(err, errNoSpace)) {
      noSpaceFor(r, reason, path);
      return false;
    }
    if (is(err, errTooLarge)) {
      tooLargeFor(r, reason, path, s.size);
      return false;
    }
    if (is(err, errBudget)) {
      // Not a failure: the budget's own warning has said that the scan stops here.
      logf(r,
           "WARNING: quarantine {}: the time budget ran out while it was stored; it stays for "
           "the next run",
           tsvEscape(path));
      return false;
    }
    if (!s.contentStored) {
      fail(r, error::wrap(fmt::format("quarantine {}", tsvEscape(path)), err));
      return false;
    }
    // The file is gone from its place and its content is safe: it is moved all the same.
    fail(r, error::wrap(
                fmt::format("quarantine {}: content stored, but the run could not finish with it",
                            tsvEscape(path)),
                err));
  }
  if (rowWritten)
    announceRow(r, storedRow(action::moved, reason, path, s));
  else
    recordStored(r, action::moved, reason, path, s);
  return true;
}

void tooLargeFor(run& r, const std::string& reason, const std::string& path, int64_t size) {
  const int64_t limit = r.quarantine.maxStoreSize;
  recordFrom(
      r, action::skippedTooLarge,
      fmt::format("{} [{} bytes, above the store limit max_store_size={}]", reason, size, limit),
      path, path);
  r.quarantine.tooLarge.push_back(path);
  // An SC file left on the host is an error of the run, whoever's it is.
  fail(r, error::make(fmt::format(
              "quarantine {}: {} bytes, above the store limit max_store_size={}: left in place "
              "for the agent's scanner",
              tsvEscape(path), size, limit)));
}

// A dry run's count of a tree it would move, as an applying run would count it: each
// directory, and each file it would store (not what is too large to store). Bounded by the budget
// like the move itself.
void countTree(run& r, const std::string& top) {
  (void)r.fs->walk(top, [&](const walkEntry& e) -> error {
    if (overBudget(r)) return errBudget;
    if (e.err()) return error();
    const auto& [fi, ierr] = e.info();
    if (ierr) return error();
    if (fi.isDir()) {
      r.movedDirs++;
    } else if (fi.isRegular() &&
               !(r.quarantine.maxStoreSize > 0 && fi.size > r.quarantine.maxStoreSize)) {
      r.moved++;
    }
    return error();
  });
}

void storeDir(run& r, const std::string& top, const std::string& reason) {
  std::vector<std::string> dirs;
  bool cut = false;
  (void)r.fs->walk(top, [&](const walkEntry& e) -> error {
    if (overBudget(r)) {
      cut = true;
      return errBudget;
    }
    if (e.err()) return error();
    const auto& [fi, ierr] = e.info();
    if (ierr) return error();
    const std::string& p = e.path();
    if (fi.isDir()) {
      // Without its row the directory could not be made again on restore, nor then anything
      // below it: the tree stays where it is from here on.
      if (!recordFrom(r, action::movedDir, reason, p, p)) {
        cut = true;
        return error::make("row not written");
      }
      r.movedDirs++;
      dirs.push_back(p);
      return error();
    }
    if (!fi.isRegular()) {
      recordFrom(r, action::skippedIrregular, reason, p, p);
      return error();
    }
    // Empty files too (the engine's tempnam leftovers among them) get their row: a restore
    // makes each one again, with its owner and mode.
    if (moveFile(r, p, reason)) r.moved++;
    return error();
  });
  // Cut by the budget (between entries or inside the last one's store) or a row that could not
  // be written: what is left stays for a later run.
  if (cut || overBudget(r)) return;

  // Children come after their directory in the walk, so the reverse order empties bottom-up.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (error err = removeEmptyDir(*r.fs, top, *it)) {
      logf(r, "WARNING: {} not removed, something in it could not be stored: {}", tsvEscape(*it),
           err.text());
      break;
    }
  }
}

error removeEmptyDir(filesystem& fs, const std::string& top, const std::string& dir) {
  if (fs.isOS()) return removeEmptyDirOS(top, dir);
  // The interface's remove also takes files: make sure it is still a directory.
  auto [fi, err] = lstat(fs, dir);
  if (err) return err;
  if (!fi.isDir()) return pathError("rmdir", dir, ENOTDIR);
  return fs.remove(dir);
}

void removeEmpty(run& r, const std::string& path, const std::string& reason) {
  if (isHandled(r, path)) return;
  r.quarantine.handled.insert(path);

  ownerInfo owner = slots::fileOwner(*r.fs, path);
  if (!skipUnlessCleanup(r, owner.name, path, reason)) return;

  if (!r.apply) {
    recordFrom(r, action::wouldRemoveEmpty, reason, path, path);
    r.quarantine.removedEmpty++;
    return;
  }
  unlinkResult u = unlinkEmpty(*r.fs, path);
  if (u.err) {
    fail(r, error::wrap(fmt::format("remove {}", tsvEscape(path)), u.err));
    return;
  }
  if (!u.removed) return;
  manifestEntry e;
  e.Action = action::removedEmpty;
  e.Reason = reason;
  e.Path = path;
  e.Owner = owner.name;
  e.SHA = std::string(emptySHA256);
  e.Size = "0";
  recordEntry(r, e);
  r.quarantine.removedEmpty++;
}

unlinkResult unlinkEmpty(filesystem& fs, const std::string& path) {
  if (fs.isOS()) return unlinkEmptyOS(path);
  unlinkResult res;
  auto [fi, err] = lstat(fs, path);
  if (err || !fi.isRegular() || fi.size != 0) return res;
  res.err = fs.remove(path);
  res.removed = !res.err;
  return res;
}

storeResult backupCopy(run& r, const std::string& path) {
  if (!r.apply) return {};
  // The store on the operating system asks the floor itself, before it reads, and only once.
  if (r.fs->isOS()) return storeCopy(r, path);
  const uint64_t n = dirSize(*r.fs, path);
  if (!hasSpaceFor(r, n)) return {stored{}, errNoSpace};
  storeResult res = storeCopy(r, path);
  releaseSpace(r, n);
  return res;
}

namespace {

// Opens the file for the rewrite. On the operating system the parent is reached from "/"
// without following links, so a directory swapped for a link cannot steer the open (opening
// a device for writing can have effects of its own, before any identity check).
std::pair<std::unique_ptr<file>, error> openForRewrite(filesystem& fs, const std::string& path) {
  // Read and write: what it holds is read back through the same descriptor right before it is
  // cut.
  constexpr int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  if (!fs.isOS()) return fs.open(path, flags);
  auto [dir, derr] = openDirNoFollow(dirName(path));
  if (derr) return {nullptr, derr};
  auto [fd, e] = sysOpenat(dir.get(), baseName(path), flags, 0);
  if (!fd) return {nullptr, pathError("open", path, e)};
  return {std::make_unique<fdFile>(std::move(fd), path), error()};
}

}  // namespace

namespace slots {
std::function<void(const std::string&)> rewriteBegins = [](const std::string&) {};
}  // namespace slots

error replaceContent(filesystem& fs, const std::string& path, std::string_view content,
                     const fileInfo* scanInfo, const std::function<error()>& beforeWrite,
                     const std::optional<std::string_view>& expect) {
  slots::rewriteBegins(path);
  auto [cur, err] = slots::lstatFile(fs, path);
  if (err) return err;
  if (!cur.isRegular())
    return error::make(
        fmt::format("{}: not a regular file ({})", tsvEscape(path), modeText(cur.mode)));
  if (fs.isOS() && (scanInfo == nullptr || !scanInfo->hasSys))
    return error::make(
        fmt::format("{}: owner at scan time unknown, refusing to rewrite", tsvEscape(path)));

  auto [f, oerr] = openForRewrite(fs, path);
  if (oerr) return oerr;

  auto [open, serr] = f->stat();
  bool changed =
      serr || !open.isRegular() || (open.hasSys && !open.sameFile(cur)) ||
      (scanInfo != nullptr && scanInfo->hasSys && open.hasSys && !open.sameFile(*scanInfo));
  if (changed) {
    f->close();
    return error::make(
        fmt::format("{}: changed since it was scanned, refusing to rewrite", tsvEscape(path)));
  }
  if (expect) {
    // One byte more than expected tells a file that grew.
    auto [now, rerr] = readAll(*f, expect->size() + 1);
    if (rerr || now != *expect) {
      f->close();
      return rerr ? rerr : errSourceChanged;
    }
  }

  if (beforeWrite) {
    if (error berr = beforeWrite()) {
      f->close();
      return berr;
    }
  }
  error werr = f->truncate(0);
  if (!werr) werr = f->seek(0);
  if (!werr) werr = f->write(content.data(), content.size());
  if (werr) {
    f->close();
    return werr;
  }
  return f->close();
}

}  // namespace ks
