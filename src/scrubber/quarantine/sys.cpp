/*
 * Wraps the quarantine's system calls so that callers get an error number or an error value rather
 * than reading errno themselves. Descriptors come back owned by a uniqueFd, which is empty on
 * failure. The two slots are replaceable function objects: openTmpfile makes the unnamed inode a
 * blob is written into, and chownPath changes owners only on the operating system's filesystem.
 */
#include "scrubber/quarantine/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/path.hpp"

namespace ks {

namespace {

// Maps a call's 0-or-minus-one return to 0 or errno; it must run straight after that call, before
// anything else can change errno.
int rc(int result) {
  return result == 0 ? 0 : errno;
}

}  // namespace

std::pair<uniqueFd, int> sysOpen(const std::string& path, int flags, mode_t mode) {
  int fd = ::openat(AT_FDCWD, path.c_str(), flags, mode);
  // On failure fd is -1, so the owned descriptor is empty and errno is taken at once as the error
  // number.
  return {uniqueFd(fd), fd < 0 ? errno : 0};
}

std::pair<uniqueFd, int> sysOpenat(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd = ::openat(dirfd, name.c_str(), flags, mode);
  return {uniqueFd(fd), fd < 0 ? errno : 0};
}

int sysFstat(int fd, struct stat& st) {
  return rc(::fstat(fd, &st));
}

int sysFstatat(int dirfd, const std::string& name, struct stat& st, int flags) {
  return rc(::fstatat(dirfd, name.c_str(), &st, flags));
}

int sysMkdirat(int dirfd, const std::string& name, mode_t mode) {
  return rc(::mkdirat(dirfd, name.c_str(), mode));
}

int sysFchmod(int fd, mode_t mode) {
  return rc(::fchmod(fd, mode));
}

int sysFchown(int fd, uid_t uid, gid_t gid) {
  return rc(::fchown(fd, uid, gid));
}

int sysLinkat(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname,
              int flags) {
  return rc(::linkat(olddirfd, oldname.c_str(), newdirfd, newname.c_str(), flags));
}

int sysUnlinkat(int dirfd, const std::string& name, int flags) {
  return rc(::unlinkat(dirfd, name.c_str(), flags));
}

std::pair<std::string, int> sysEvalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {"", errno};
  return {cleanPath(buf), 0};
}

std::pair<fileInfo, error> osLstat(const std::string& path) {
  struct stat st;
  if (retryEintr([&] { return ::lstat(path.c_str(), &st); }) != 0)
    return {fileInfo{}, pathError("lstat", path, errno)};
  return {infoFromStat(st), error()};
}

std::pair<uniqueFd, error> osOpen(const std::string& path) {
  int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return {uniqueFd(), pathError("open", path, errno)};
  return {uniqueFd(fd), error()};
}

error osRemove(const std::string& path) {
  if (retryEintr([&] { return ::unlink(path.c_str()); }) == 0) return error();
  int e = errno;
  if (retryEintr([&] { return ::rmdir(path.c_str()); }) == 0) return error();
  // Example: a directory that is not empty gets EISDIR or EPERM from unlink and ENOTEMPTY from
  // rmdir, so ENOTEMPTY is reported; a file that unlink refuses with EACCES gets ENOTDIR from
  // rmdir, so EACCES stays.
  int e2 = errno;
  // rmdir's error describes the path better unless the path is no directory at all.
  if (e2 != ENOTDIR) e = e2;
  return pathError("remove", path, e);
}

error fileSync(int fd) {
  if (retryEintr([&] { return ::fsync(fd); }) != 0) return error::sys("fsync", errno);
  return error();
}

std::pair<uniqueFd, error> openDirNoFollow(const std::string& path) {
  // Only an absolute path that is already clean passes, so every component below is a plain name,
  // never empty, "." or "..".
  if (!isAbsPath(path) || cleanPath(path) != path)
    return {uniqueFd(), pathError("open", path, EINVAL)};
  int fd = retryEintr([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return {uniqueFd(), pathError("open", path, errno)};
  uniqueFd cur(fd);
  size_t i = 1;
  // For "/srv/q", i=1 takes "srv", then i=5 takes "q" and i=7 ends the loop; for "/" the loop
  // never runs and the root is returned. Each reset closes the previous directory.
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string name = path.substr(i, j - i);
    i = j + 1;
    int next = retryEintr([&] { return ::openat(cur.get(), name.c_str(), dirNoFollowFlags); });
    if (next < 0) return {uniqueFd(), pathError("open", path, errno)};
    cur.reset(next);
  }
  return {std::move(cur), error()};
}

namespace slots {

// Opens an unnamed regular file in dirfd's directory; where that is unsupported, the -1 and errno
// let makeBlob fall back to creating the blob under its name.
std::function<int(int, mode_t)> openTmpfile = [](int dirfd, mode_t mode) {
  return ::openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode);
};

std::function<error(filesystem&, const std::string&, uid_t, gid_t)> chownPath =
    [](filesystem& fs, const std::string& path, uid_t uid, gid_t gid) -> error {
  // Only the operating system's files have owners to change.
  if (!fs.isOS()) return error();
  // AT_SYMLINK_NOFOLLOW changes a link's own owner, not its target's.
  if (retryEintr(
          [&] { return ::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW); }) != 0)
    return pathError("lchown", path, errno);
  return error();
};

}  // namespace slots

}  // namespace ks
