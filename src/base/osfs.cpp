#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace ks {

namespace {

mode_t typeFromDirent(unsigned char t) {
  switch (t) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

struct rawEntry {
  std::string name;
  mode_t type;
};

// Reads a whole directory through its descriptor; the descriptor stays open.
error listFd(int fd, const std::string& path, std::vector<rawEntry>& out) {
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return pathError("open", path, errno);
  DIR* d = fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return pathError("open", path, e);
  }
  rewinddir(d);
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(d);
    if (de == nullptr) {
      int e = errno;
      closedir(d);
      if (e != 0) return pathError("readdirent", path, e);
      break;
    }
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    out.push_back({n, typeFromDirent(de->d_type)});
  }
  std::sort(out.begin(), out.end(),
            [](const rawEntry& a, const rawEntry& b) { return a.name < b.name; });
  return error();
}

class fdWalkEntry : public walkEntry {
 public:
  // `dirfd` is the directory holding the entry, or -1 for an entry that only carries an error.
  fdWalkEntry(int dirfd, std::string path, std::string name, mode_t type, error err)
      : dirfd_(dirfd), name_(std::move(name)) {
    path_ = std::move(path);
    type_ = type;
    err_ = std::move(err);
  }
  const std::pair<fileInfo, error>& info() const override {
    if (!looked_) {
      looked_ = true;
      struct stat st;
      if (dirfd_ < 0)
        info_ = {fileInfo{}, err_ ? err_ : pathError("lstat", path_, EBADF)};
      else if (fstatat(dirfd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        info_ = {fileInfo{}, pathError("lstat", path_, errno)};
      else
        info_ = {infoFromStat(st), error()};
    }
    return info_;
  }
  std::pair<std::unique_ptr<file>, error> open(int flags) const override {
    if (dirfd_ < 0) return {nullptr, pathError("open", path_, EBADF)};
    int fd =
        retryEintr([&] { return ::openat(dirfd_, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return {nullptr, pathError("open", path_, errno)};
    return {std::make_unique<osFile>(fd, path_), error()};
  }
  void setInfo(std::pair<fileInfo, error> i) {
    info_ = std::move(i);
    looked_ = true;
  }
  // Makes sure the type is known, looking at the status when the listing did not say.
  void resolveType() {
    if (type_ != 0) return;
    const auto& [fi, err] = info();
    if (!err) type_ = fi.mode & S_IFMT;
  }

 private:
  int dirfd_;
  std::string name_;
  mutable bool looked_ = false;
  mutable std::pair<fileInfo, error> info_;
};

// Directory levels whose descriptors this walk keeps open (see heldWalkLevels); below them
// each level lets go of its directory while it walks a subdirectory and takes it back through
// the subdirectory's "..", so that a nest of any depth needs a fixed number of descriptors.
// Asked at the start of each walk: a walk started inside another one's callback (a directory
// being stored) sees what the outer walk holds.
int heldLevelsNow() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return heldWalkLevels(INT64_MAX, 0);
  // The listing's own descriptor is among those counted, and is given back before the walk.
  DIR* d = ::opendir("/proc/self/fd");
  // Without a count, nothing more than one level at a time is safe.
  if (d == nullptr) return 0;
  int64_t inUse = 0;
  while (struct dirent* de = ::readdir(d))
    if (de->d_name[0] != '.') inUse++;
  ::closedir(d);
  return heldWalkLevels(static_cast<int64_t>(rl.rlim_cur), inUse);
}

error reportAgain(const walkFn& fn, int dirfd, const std::string& path, const std::string& name,
                  error err) {
  fdWalkEntry again(dirfd, path, name, S_IFDIR, std::move(err));
  error r = fn(again);
  return r && !is(r, errSkipDir) ? r : error();
}

// Walks the children of the open directory `fd` (whose walk path is `path`). `fd` is given
// back open on return, unless the directory could not be taken back (then it is invalid).
error walkFd(uniqueFd& fd, const std::string& path, const walkFn& fn, int depth, int held) {
  std::vector<rawEntry> entries;
  if (error lerr = listFd(fd.get(), path, entries)) return reportAgain(fn, -1, path, "", lerr);
  std::string child;
  for (const auto& re : entries) {
    child.assign(path);
    if (child.empty() || child.back() != '/') child += '/';
    child += re.name;
    fdWalkEntry e(fd.get(), child, re.name, re.type, error());
    e.resolveType();
    if (e.type() == 0) {
      // The entry vanished or cannot be examined: report it with its error.
      fdWalkEntry bad(fd.get(), child, re.name, 0, e.info().second);
      bad.setInfo(e.info());
      error r = fn(bad);
      if (r && !is(r, errSkipDir)) return r;
      continue;
    }
    error r = fn(e);
    if (r) {
      if (is(r, errSkipDir)) continue;
      return r;
    }
    if (!e.isDir()) continue;
    // A user can nest directories far deeper than any path the system can name; past the
    // limit the directory is reported as unreadable instead of exhausting the stack.
    if (depth >= maxWalkDepth) {
      if (error r2 =
              reportAgain(fn, fd.get(), child, re.name, pathError("open", child, ENAMETOOLONG)))
        return r2;
      continue;
    }
    uniqueFd sub(retryEintr([&] {
      return ::openat(fd.get(), re.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!sub) {
      if (error r2 = reportAgain(fn, fd.get(), child, re.name, pathError("open", child, errno)))
        return r2;
      continue;
    }
    struct stat self {};
    const bool letGo = depth >= held && ::fstat(fd.get(), &self) == 0;
    if (letGo) fd.reset();
    error werr = walkFd(sub, child, fn, depth + 1, held);
    if (letGo) {
      // Back through "..": it must still be this directory, or its remaining entries could be
      // another tree's (a user may move a directory while it is walked).
      struct stat now {};
      if (sub)
        fd.reset(retryEintr([&] {
          return ::openat(sub.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
      if (!fd || ::fstat(fd.get(), &now) != 0 || now.st_dev != self.st_dev ||
          now.st_ino != self.st_ino) {
        fd.reset();
        if (werr) return werr;
        return reportAgain(fn, -1, path, "", pathError("open", path, ESTALE));
      }
    }
    if (werr) return werr;
  }
  return error();
}

// Splits the components of `path` onto the front of `todo` (kept in reverse order).
void pushComponents(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> comps;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) comps.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = comps.rbegin(); it != comps.rend(); ++it) todo.push_back(std::move(*it));
}

// Resolves every component of `path` as a directory; `lastFlags`, when not 0, opens the last
// component with those flags instead (O_NOFOLLOW is added: a final link is followed only when
// it is safe and `followLast`). `resolved` gets the path without links.
std::pair<uniqueFd, error> chasePath(const std::string& path, bool safeLinks, int lastFlags,
                                     bool followLast, std::string* resolved) {
  constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const bool abs = isAbsPath(path);
  uniqueFd cur(
      retryEintr([&] { return ::open(abs ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!cur) return {uniqueFd(), pathError("open", path, errno)};
  std::vector<std::string> stack;  // the resolved components so far
  std::vector<std::string> todo;
  pushComponents(todo, path);
  int linksLeft = 40;
  // A relative path's ".." above its start is kept as written.
  size_t floor = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    const bool last = todo.empty();
    if (name == "..") {
      if (stack.size() > floor) {
        stack.pop_back();
      } else if (!abs) {
        stack.push_back("..");
        floor = stack.size();
      }
      uniqueFd up(retryEintr([&] { return ::openat(cur.get(), "..", dirFlags); }));
      if (!up) return {uniqueFd(), pathError("open", path, errno)};
      cur = std::move(up);
      if (last && lastFlags != 0) break;
      continue;
    }
    const int flags = last && lastFlags != 0 ? (lastFlags | O_NOFOLLOW | O_CLOEXEC) : dirFlags;
    int fd = retryEintr([&] { return ::openat(cur.get(), name.c_str(), flags, 0); });
    int why = errno;
    if (fd >= 0 && (flags & O_PATH) != 0) {
      // O_PATH|O_NOFOLLOW opens a final link itself instead of refusing it.
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        fd = -1;
        why = ELOOP;
      }
    }
    if (fd >= 0) {
      cur.reset(fd);
      stack.push_back(std::move(name));
      continue;
    }
    // O_NOFOLLOW meets a link as ELOOP, or as ENOTDIR together with O_DIRECTORY.
    struct stat ls {
    }, ds{};
    if ((why != ELOOP && why != ENOTDIR) ||
        ::fstatat(cur.get(), name.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(ls.st_mode))
      return {uniqueFd(), pathError("open", path, why)};
    if (!safeLinks || (last && !followLast) || ::fstat(cur.get(), &ds) != 0 || !safeLink(ds, ls) ||
        --linksLeft < 0)
      return {uniqueFd(), error::wrap(fmt::format("open {}", tsvEscape(path)), errUnsafeLink)};
    std::string target(static_cast<size_t>(ls.st_size > 0 ? ls.st_size : 0) + 1, '\0');
    ssize_t n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size())
      return {uniqueFd(), pathError("readlink", path, n < 0 ? errno : EINVAL)};
    target.resize(static_cast<size_t>(n));
    if (isAbsPath(target)) {
      uniqueFd root(retryEintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      if (!root) return {uniqueFd(), pathError("open", path, errno)};
      cur = std::move(root);
      stack.clear();
      floor = 0;
    }
    pushComponents(todo, target);
    if (todo.empty() && last && lastFlags != 0) {
      // A link to "/" (or "."): the last component is the directory reached.
      int again = retryEintr([&] { return ::openat(cur.get(), ".", lastFlags | O_CLOEXEC, 0); });
      if (again < 0) return {uniqueFd(), pathError("open", path, errno)};
      cur.reset(again);
    }
  }
  if (resolved != nullptr) {
    std::string p = abs ? "/" : ".";
    for (const std::string& c : stack) p = joinPath(p, c);
    *resolved = p;
  }
  return {std::move(cur), error()};
}

// The parent directory of `path`, pinned, and the last component's name.
struct pinned {
  uniqueFd dir;
  std::string name;
  error err;
};

pinned pinParent(const std::string& path, const char* op) {
  pinned p;
  const std::string clean = cleanPath(path);
  if (clean == "/") {
    p.dir.reset(retryEintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    p.name = ".";
    if (!p.dir) p.err = pathError(op, path, errno);
    return p;
  }
  auto [fd, err] = chasePath(dirName(clean), true, 0, true, nullptr);
  if (err) {
    // The parent's own error, told under the operation and path asked for.
    p.err = is(err, errUnsafeLink)
                ? error::wrap(fmt::format("{} {}", op, tsvEscape(path)), errUnsafeLink)
                : pathError(op, path, err.errnum());
    return p;
  }
  p.dir = std::move(fd);
  p.name = baseName(clean);
  return p;
}

// Removes the entry `name` of `dirfd` and, for a directory, everything in it, never following
// a link.
error removeAt(int dirfd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? error() : pathError("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    uniqueFd sub(retryEintr([&] {
      return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!sub) return pathError("open", path, errno);
    std::vector<rawEntry> entries;
    if (error err = listFd(sub.get(), path, entries)) return err;
    for (const auto& e : entries)
      if (error err = removeAt(sub.get(), e.name, joinPath(path, e.name))) return err;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return pathError("remove", path, errno);
    return error();
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
    return pathError("remove", path, errno);
  return error();
}

}  // namespace

const error errUnsafeLink =
    error::sentinel("passes through a symbolic link that root does not own");

bool safeLink(const struct stat& dir, const struct stat& link) {
  return S_ISLNK(link.st_mode) && link.st_uid == 0 && dir.st_uid == 0 &&
         (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::pair<uniqueFd, error> openDirChased(const std::string& path, bool safeLinks,
                                         std::string* resolved) {
  return chasePath(path, safeLinks, 0, true, resolved);
}

std::pair<fileInfo, error> osFilesystem::lstat(const std::string& path) {
  pinned p = pinParent(path, "lstat");
  if (p.err) return {fileInfo{}, p.err};
  struct stat st;
  if (retryEintr(
          [&] { return ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0)
    return {fileInfo{}, pathError("lstat", path, errno)};
  return {infoFromStat(st), error()};
}

std::pair<fileInfo, error> osFilesystem::stat(const std::string& path) {
  auto [fd, err] = chasePath(path, true, O_PATH, true, nullptr);
  if (err)
    return {fileInfo{}, is(err, errUnsafeLink) ? err : pathError("stat", path, err.errnum())};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {fileInfo{}, pathError("stat", path, errno)};
  return {infoFromStat(st), error()};
}

std::pair<std::unique_ptr<file>, error> osFilesystem::open(const std::string& path, int flags,
                                                           mode_t mode) {
  // Creating opens keep to the pinned parent: they name the admin's own files (the
  // quarantine, its cursor and manifests).
  if ((flags & O_CREAT) != 0) {
    pinned p = pinParent(path, "open");
    if (p.err) return {nullptr, p.err};
    int fd = retryEintr([&] {
      return ::openat(p.dir.get(), p.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd < 0) return {nullptr, pathError("open", path, errno)};
    return {std::make_unique<osFile>(fd, path), error()};
  }
  auto [fd, err] = chasePath(path, true, flags, (flags & O_NOFOLLOW) == 0, nullptr);
  if (err) return {nullptr, is(err, errUnsafeLink) ? err : pathError("open", path, err.errnum())};
  return {std::make_unique<osFile>(std::move(fd), path), error()};
}

std::pair<std::vector<dirEntry>, error> osFilesystem::readDir(const std::string& path) {
  auto [owned, cerr] = chasePath(path, true, O_RDONLY | O_DIRECTORY, true, nullptr);
  if (cerr) return {{}, is(cerr, errUnsafeLink) ? cerr : pathError("open", path, cerr.errnum())};
  const int fd = owned.get();
  std::vector<rawEntry> raw;
  if (error err = listFd(fd, path, raw)) return {{}, err};
  std::vector<dirEntry> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    mode_t t = r.type;
    if (t == 0) {
      struct stat st;
      if (fstatat(fd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) t = st.st_mode & S_IFMT;
    }
    out.push_back({std::move(r.name), t});
  }
  return {std::move(out), error()};
}

error osFilesystem::mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return pathError("mkdir", path, errno);
  return error();
}

error osFilesystem::remove(const std::string& path) {
  pinned p = pinParent(path, "remove");
  if (p.err) return p.err;
  if (retryEintr([&] { return ::unlinkat(p.dir.get(), p.name.c_str(), 0); }) == 0) return error();
  int e = errno;
  if (retryEintr([&] { return ::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR); }) == 0)
    return error();
  int e2 = errno;
  // Report the error that fits what the path is.
  if (e2 != ENOTDIR) e = e2;
  return pathError("remove", path, e);
}

error osFilesystem::removeAll(const std::string& path) {
  pinned p = pinParent(path, "remove");
  if (p.err) return is(p.err, ENOENT) ? error() : p.err;
  if (p.name == ".") return pathError("remove", path, EINVAL);
  return removeAt(p.dir.get(), p.name, cleanPath(path));
}

error osFilesystem::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from, errno);
  return error();
}

error osFilesystem::chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return pathError("chmod", path, errno);
  return error();
}

std::pair<std::string, error> osFilesystem::evalSymlinks(const std::string& path) {
  std::string resolved;
  auto [fd, err] = chasePath(path, true, O_PATH, true, &resolved);
  if (err) return {"", is(err, errUnsafeLink) ? err : pathError("lstat", path, err.errnum())};
  return {cleanPath(resolved), error()};
}

std::pair<std::string, error> osFilesystem::readLink(const std::string& path) {
  pinned p = pinParent(path, "readlink");
  if (p.err) return {"", p.err};
  std::string buf(readLinkLimit, '\0');
  ssize_t n =
      retryEintr([&] { return ::readlinkat(p.dir.get(), p.name.c_str(), buf.data(), buf.size()); });
  if (n < 0) return {"", pathError("readlink", path, errno)};
  if (static_cast<size_t>(n) >= buf.size()) return {"", pathError("readlink", path, ENAMETOOLONG)};
  buf.resize(static_cast<size_t>(n));
  return {std::move(buf), error()};
}

error osFilesystem::walk(const std::string& root, const walkFn& fn) {
  pinned p = pinParent(root, "lstat");
  struct stat st;
  if (!p.err && ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    p.err = pathError("lstat", root, errno);
  if (p.err) {
    fdWalkEntry e(-1, root, "", 0, p.err);
    error r = fn(e);
    return is(r, errSkipDir) ? error() : r;
  }
  fdWalkEntry top(p.dir.get(), root, p.name, st.st_mode & S_IFMT, error());
  top.setInfo({infoFromStat(st), error()});
  error r = fn(top);
  if (r) return is(r, errSkipDir) ? error() : r;
  if (!S_ISDIR(st.st_mode)) return error();
  uniqueFd fd(retryEintr([&] {
    return ::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd) return reportAgain(fn, p.dir.get(), root, p.name, pathError("open", root, errno));
  p.dir.reset();
  const int held = heldLevelsNow();
  // The root is reported as given; the paths below it are built from its clean form.
  return walkFd(fd, cleanPath(root), fn, 1, held);
}

std::pair<size_t, error> osFile::read(char* buf, size_t n) {
  ssize_t r = retryEintr([&] { return ::read(fd_.get(), buf, n); });
  if (r < 0) return {0, pathError("read", path_, errno)};
  return {static_cast<size_t>(r), error()};
}

error osFile::write(const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = retryEintr([&] { return ::write(fd_.get(), buf, n); });
    if (w < 0) return pathError("write", path_, errno);
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return error();
}

std::pair<fileInfo, error> osFile::stat() {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return {fileInfo{}, pathError("fstat", path_, errno)};
  return {infoFromStat(st), error()};
}

error osFile::truncate(int64_t size) {
  if (retryEintr([&] { return ::ftruncate(fd_.get(), size); }) != 0)
    return pathError("truncate", path_, errno);
  return error();
}

error osFile::seek(int64_t offset) {
  if (::lseek(fd_.get(), offset, SEEK_SET) < 0) return pathError("seek", path_, errno);
  return error();
}

error osFile::close() {
  if (!fd_.valid()) return error();
  if (fd_.close() != 0 && errno != EINTR) return pathError("close", path_, errno);
  return error();
}

}  // namespace ks
