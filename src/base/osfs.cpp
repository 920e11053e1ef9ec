#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"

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
  fdWalkEntry(int dirfd, std::string path, const char* name, mode_t type, error err)
      : dirfd_(dirfd), name_(name) {
    path_ = std::move(path);
    type_ = type;
    err_ = std::move(err);
  }
  const std::pair<fileInfo, error>& info() const override {
    if (!looked_) {
      looked_ = true;
      struct stat st;
      int rc = dirfd_ >= 0 ? fstatat(dirfd_, name_, &st, AT_SYMLINK_NOFOLLOW)
                           : ::lstat(path_.c_str(), &st);
      if (rc != 0)
        info_ = {fileInfo{}, pathError("lstat", path_, errno)};
      else
        info_ = {infoFromStat(st), error()};
    }
    return info_;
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
  const char* name_;
  mutable bool looked_ = false;
  mutable std::pair<fileInfo, error> info_;
};

// Walks the children of the open directory `fd` (whose walk path is `path`).
error walkFd(int fd, const std::string& path, const walkFn& fn, int depth) {
  std::vector<rawEntry> entries;
  if (error lerr = listFd(fd, path, entries)) {
    fdWalkEntry again(-1, path, "", S_IFDIR, lerr);
    error r = fn(again);
    return is(r, errSkipDir) ? error() : r;
  }
  std::string child;
  for (const auto& re : entries) {
    child.assign(path);
    if (child.empty() || child.back() != '/') child += '/';
    child += re.name;
    fdWalkEntry e(fd, child, re.name.c_str(), re.type, error());
    e.resolveType();
    if (e.type() == 0) {
      // The entry vanished or cannot be examined: report it with its error.
      fdWalkEntry bad(fd, child, re.name.c_str(), 0, e.info().second);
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
    int sub = depth >= maxWalkDepth
                  ? -1
                  : openat(fd, re.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      int why = depth >= maxWalkDepth ? ENAMETOOLONG : errno;
      fdWalkEntry again(fd, child, re.name.c_str(), S_IFDIR, pathError("open", child, why));
      error r2 = fn(again);
      if (r2 && !is(r2, errSkipDir)) return r2;
      continue;
    }
    uniqueFd subFd(sub);
    if (error werr = walkFd(sub, child, fn, depth + 1)) return werr;
  }
  return error();
}

}  // namespace

std::pair<fileInfo, error> osFilesystem::lstat(const std::string& path) {
  struct stat st;
  if (retryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0)
    return {fileInfo{}, pathError("lstat", path, errno)};
  return {infoFromStat(st), error()};
}

std::pair<fileInfo, error> osFilesystem::stat(const std::string& path) {
  struct stat st;
  if (retryEintr([&] { return ::stat(path.c_str(), &st); }) != 0)
    return {fileInfo{}, pathError("stat", path, errno)};
  return {infoFromStat(st), error()};
}

std::pair<std::unique_ptr<file>, error> osFilesystem::open(const std::string& path, int flags,
                                                           mode_t mode) {
  int fd = retryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return {nullptr, pathError("open", path, errno)};
  return {std::make_unique<osFile>(fd, path), error()};
}

std::pair<std::vector<dirEntry>, error> osFilesystem::readDir(const std::string& path) {
  int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return {{}, pathError("open", path, errno)};
  uniqueFd owned(fd);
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
  if (retryEintr([&] { return ::unlink(path.c_str()); }) == 0) return error();
  int e = errno;
  if (retryEintr([&] { return ::rmdir(path.c_str()); }) == 0) return error();
  int e2 = errno;
  // Report the error that fits what the path is.
  if (e2 != ENOTDIR) e = e2;
  return pathError("remove", path, e);
}

error osFilesystem::removeAll(const std::string& path) {
  // Same contract as the generic form; kept here so the OS walk of the tree never follows a
  // link: the generic one lstats every entry by path before descending.
  return filesystem::removeAll(path);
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
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {"", pathError("lstat", path, errno)};
  return {cleanPath(buf), error()};
}

error osFilesystem::walk(const std::string& root, const walkFn& fn) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    fdWalkEntry e(-1, root, "", 0, pathError("lstat", root, errno));
    error r = fn(e);
    return is(r, errSkipDir) ? error() : r;
  }
  fdWalkEntry top(-1, root, "", st.st_mode & S_IFMT, error());
  top.setInfo({infoFromStat(st), error()});
  error r = fn(top);
  if (r) return is(r, errSkipDir) ? error() : r;
  if (!S_ISDIR(st.st_mode)) return error();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fdWalkEntry again(-1, root, "", S_IFDIR, pathError("open", root, errno));
    error r2 = fn(again);
    return is(r2, errSkipDir) ? error() : r2;
  }
  uniqueFd owned(fd);
  // The root is reported as given; the paths below it are built from its clean form.
  return walkFd(fd, cleanPath(root), fn, 1);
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
