/*
 * Builds the shared parts of the filesystem interface on its virtual primitives: recursive
 * directory creation and tree removal, and whole-file reads and writes with a size cap. It also
 * provides a pre-order walk that lstats each path and hands the callback entries with their status
 * already filled in. errSkipDir is consumed at the level that returned it.
 */
#include "base/fs.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/path.hpp"
#include "base/text.hpp"

namespace ks {

const error errSkipDir = error::sentinel("skip this directory");

fileInfo infoFromStat(const struct stat& st) {
  fileInfo fi;
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  // A time stamp outside what a time point holds (a user may set any) is clamped, not wrapped.
  constexpr int64_t maxSeconds = INT64_MAX / 1000000000 - 1;
  // Keeps seconds × 1e9 plus up to 999999999 ns inside int64 nanoseconds, about ±292 years around
  // the epoch.
  const int64_t secs = std::clamp<int64_t>(st.st_mtim.tv_sec, -maxSeconds, maxSeconds);
  fi.mtime = timePoint(std::chrono::duration_cast<timePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.hasSys = true;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.nlink = st.st_nlink;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  return fi;
}

error filesystem::mkdirAll(const std::string& path, mode_t mode) {
  std::string p = cleanPath(path);
  auto [fi, err] = stat(p);
  if (!err) {
    if (fi.isDir()) return error();
    return pathError("mkdir", p, ENOTDIR);
  }
  std::string parent = dirName(p);
  if (parent != p) {
    if (error perr = mkdirAll(parent, mode)) return perr;
  }
  error merr = mkdir(p, mode);
  if (merr) {
    // A directory made by someone else between the stat and the mkdir is success, not an error.
    auto [fi2, err2] = lstat(p);
    if (!err2 && fi2.isDir()) return error();
    return merr;
  }
  return error();
}

error filesystem::removeAll(const std::string& path) {
  auto [fi, err] = lstat(path);
  // lstat is used, so a link is removed itself and its target is left alone; a path that is gone
  // at either step is success.
  if (err) return is(err, ENOENT) ? error() : err;
  if (fi.isDir()) {
    auto [entries, rerr] = readDir(path);
    if (rerr) return rerr;
    for (const auto& e : entries)
      if (error cerr = removeAll(joinPath(path, e.name))) return cerr;
  }
  error rm = remove(path);
  if (rm && is(rm, ENOENT)) return error();
  return rm;
}

namespace {

class pathWalkEntry : public walkEntry {
 public:
  pathWalkEntry(filesystem& fs, std::string path, mode_t type, error err) : fs_(fs) {
    path_ = std::move(path);
    type_ = type;
    err_ = std::move(err);
  }
  // Looked up once and cached; walkPath fills it beforehand through setInfo, so a walk entry is
  // never statted twice.
  const std::pair<fileInfo, error>& info() const override {
    if (!looked_) {
      info_ = fs_.lstat(path_);
      looked_ = true;
    }
    return info_;
  }
  void setInfo(std::pair<fileInfo, error> i) {
    info_ = std::move(i);
    looked_ = true;
  }
  std::pair<std::unique_ptr<file>, error> open(int flags) const override {
    return fs_.open(path_, flags | O_NOFOLLOW);
  }

 private:
  filesystem& fs_;
  mutable bool looked_ = false;
  mutable std::pair<fileInfo, error> info_;
};

error walkPath(filesystem& fs, const std::string& path, const walkFn& fn, int depth) {
  auto st = fs.lstat(path);
  if (st.second) {
    pathWalkEntry e(fs, path, 0, st.second);
    e.setInfo(st);
    error r = fn(e);
    // A root that cannot be examined is reported once, with type 0 and its error; skipping it is
    // not an error.
    return is(r, errSkipDir) ? error() : r;
  }
  pathWalkEntry e(fs, path, st.first.mode & S_IFMT, error());
  e.setInfo(st);
  error r = fn(e);
  if (r) return is(r, errSkipDir) ? error() : r;
  if (!st.first.isDir()) return error();
  auto [entries, rerr] = fs.readDir(path);
  if (rerr) {
    pathWalkEntry again(fs, path, S_IFDIR, rerr);
    again.setInfo(st);
    error r2 = fn(again);
    return is(r2, errSkipDir) ? error() : r2;
  }
  for (const auto& de : entries) {
    std::string child = joinPath(path, de.name);
    auto cst = fs.lstat(child);
    if (cst.second) {
      pathWalkEntry ce(fs, child, 0, cst.second);
      ce.setInfo(cst);
      error cr = fn(ce);
      if (cr && !is(cr, errSkipDir)) return cr;
      continue;
    }
    // Children of a directory at depth 2048 (the root is 1) are reported with ENAMETOOLONG instead
    // of being entered.
    if (cst.first.isDir() && depth >= maxWalkDepth) {
      pathWalkEntry deep(fs, child, S_IFDIR, pathError("open", child, ENAMETOOLONG));
      deep.setInfo(cst);
      error cr = fn(deep);
      if (cr && !is(cr, errSkipDir)) return cr;
      continue;
    }
    if (cst.first.isDir()) {
      // The child reports itself in the recursive call, which has already consumed errSkipDir, so
      // any error here ends the walk.
      if (error cr = walkPath(fs, child, fn, depth + 1)) return cr;
      continue;
    }
    pathWalkEntry ce(fs, child, cst.first.mode & S_IFMT, error());
    ce.setInfo(cst);
    error cr = fn(ce);
    if (cr && !is(cr, errSkipDir)) return cr;
  }
  return error();
}

}  // namespace

bool notEntered(const walkEntry& e) {
  const error& err = e.err();
  if (!err) return false;
  // A non-directory with an error counts only when descriptors ran out; ELOOP is what an
  // O_NOFOLLOW open gives for a link.
  if (!e.isDir()) return is(err, EMFILE) || is(err, ENFILE);
  return !is(err, ENOENT) && !is(err, ENOTDIR) && !is(err, ELOOP);
}

int heldWalkLevels(int64_t limit, int64_t inUse) {
  constexpr int64_t most = 64;
  // What a callback may hold open at once while it judges an entry (the file, the paths it
  // pins, the store's source and copy, the manifest, a report's connection), and the walk's
  // own few beside its held levels.
  constexpr int64_t callbackRoom = 32;
  constexpr int64_t walkOwn = 4;
  // A limit of 1024 with 10 in use gives 978, clamped to 64; a limit of 64 with 20 in use gives 8;
  // a negative result gives 0.
  return static_cast<int>(std::clamp(limit - inUse - callbackRoom - walkOwn, int64_t{0}, most));
}

error filesystem::walk(const std::string& root, const walkFn& fn) {
  return walkPath(*this, root, fn, 1);
}

std::pair<std::string, error> readAll(file& f, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Never asks for more than the limit left, so the result holds at most limit bytes; a read
    // error returns what was read along with it.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto [n, err] = f.read(buf, want);
    if (err) return {std::move(out), err};
    if (n == 0) break;
    out.append(buf, n);
  }
  return {std::move(out), error()};
}

std::pair<std::string, error> filesystem::readFile(const std::string& path, int64_t limit) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from blocking before the type check below.
  auto [f, err] = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (err) return {std::string(), err};
  // A pipe, socket or device would read as whatever its other end says (or nothing at all);
  // the caller would then report a damaged document instead of the real trouble.
  if (auto [fi, serr] = f->stat();
      !serr && (S_ISFIFO(fi.mode) || S_ISSOCK(fi.mode) || S_ISCHR(fi.mode) || S_ISBLK(fi.mode))) {
    f->close();
    return {std::string(), error::make("read " + tsvEscape(path) + ": not a regular file")};
  }
  size_t lim = limit < 0 ? 0 : static_cast<size_t>(limit);
  // Reading one byte past the limit tells a file of exactly limit bytes from a larger one; a
  // negative limit admits only an empty file.
  auto [data, rerr] = readAll(*f, lim + 1);
  f->close();
  if (rerr) return {std::string(), rerr};
  if (data.size() > lim)
    return {std::string(), error::make("read " + tsvEscape(path) + ": file too large")};
  return {std::move(data), error()};
}

error filesystem::writeFile(const std::string& path, std::string_view data, mode_t mode) {
  auto [f, err] = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (err) return err;
  error werr = f->write(data.data(), data.size());
  error cerr = f->close();
  // A write error takes precedence; otherwise the close result is reported.
  return werr ? werr : cerr;
}

}  // namespace ks
