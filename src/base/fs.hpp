// The filesystem interface. `osFilesystem` is the real one; tests/support has an in-memory
// one so that the path-based forms of every operation stay exercised.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace ks {

using timePoint = std::chrono::system_clock::time_point;

// Status of a file. `hasSys` says whether the operating-system fields (device, inode, link
// count, owner, group) are filled in.
struct fileInfo {
  mode_t mode = 0;  // type and permission bits, as st_mode
  int64_t size = 0;
  timePoint mtime{};
  bool hasSys = false;
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t nlink = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  bool isDir() const { return S_ISDIR(mode); }
  bool isRegular() const { return S_ISREG(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
  mode_t perm() const { return mode & 0777; }
  bool sameFile(const fileInfo& o) const {
    return hasSys && o.hasSys && dev == o.dev && ino == o.ino;
  }
};

fileInfo infoFromStat(const struct stat& st);

// An open file.
class file {
 public:
  virtual ~file() = default;
  // Reads up to n bytes; 0 bytes and no error at the end.
  virtual std::pair<size_t, error> read(char* buf, size_t n) = 0;
  virtual error write(const char* buf, size_t n) = 0;
  virtual std::pair<fileInfo, error> stat() = 0;
  virtual error truncate(int64_t size) = 0;
  virtual error seek(int64_t offset) = 0;
  virtual error close() = 0;
  // The descriptor for operating-system files, -1 otherwise.
  virtual int fd() const { return -1; }
};

// A directory entry as a listing reports it: the name and, when the filesystem gives it,
// the type bits (S_IFDIR, S_IFREG, ...); 0 when unknown.
struct dirEntry {
  std::string name;
  mode_t type = 0;
};

// One entry of a walk. The type comes from the listing where it can; the full status is
// looked up (without following links) only when asked for, and at most once.
class walkEntry {
 public:
  virtual ~walkEntry() = default;
  const std::string& path() const { return path_; }
  // An error that came with the entry: the root or the entry could not be examined, or a
  // directory could not be read (then the directory is reported a second time with it).
  const error& err() const { return err_; }
  mode_t type() const { return type_; }
  bool isDir() const { return S_ISDIR(type_); }
  bool isRegular() const { return S_ISREG(type_); }
  virtual const std::pair<fileInfo, error>& info() const = 0;
  // Opens the entry itself, never following a link: on the operating system relative to the
  // directory the walk holds, so nothing above it is looked up again.
  virtual std::pair<std::unique_ptr<file>, error> open(int flags) const = 0;

 protected:
  std::string path_;
  error err_;
  mode_t type_ = 0;
};

// What a walk callback answers: no error to go on, `errSkipDir` to keep out of a directory
// (or to go on, for a file), any other error to end the whole walk with that error.
extern const error errSkipDir;
// How many directory levels below its root a walk enters; deeper directories come to the
// callback with an error, like a directory that cannot be read.
inline constexpr int maxWalkDepth = 2048;

// The longest link target `readLink` returns.
inline constexpr size_t readLinkLimit = 8192;
using walkFn = std::function<error(const walkEntry&)>;

// An entry whose error means the walk left a subtree out: a directory it could not enter (too
// deep, out of descriptors, unreadable), or a root it could not look at for want of
// descriptors. A directory that was gone, or had become a link or a file, when the walk came to
// it holds nothing to walk and is not one.
bool notEntered(const walkEntry& e);

// How many directory levels the operating system's walk keeps open, given the soft descriptor
// limit and the descriptors already open: at most 64, and as many fewer as it takes to leave
// the callbacks room for the files they open. Below these levels the walk holds one directory
// at a time, so a nest of any depth needs a few descriptors only.
int heldWalkLevels(int64_t limit, int64_t inUse);

class filesystem {
 public:
  virtual ~filesystem() = default;
  // True for the operating system's own filesystem: the descriptor-relative forms apply.
  virtual bool isOS() const { return false; }

  virtual std::pair<fileInfo, error> lstat(const std::string& path) = 0;
  virtual std::pair<fileInfo, error> stat(const std::string& path) = 0;
  virtual std::pair<std::unique_ptr<file>, error> open(const std::string& path, int flags,
                                                       mode_t mode = 0) = 0;
  // Sorted by name in byte order.
  virtual std::pair<std::vector<dirEntry>, error> readDir(const std::string& path) = 0;
  virtual error mkdir(const std::string& path, mode_t mode) = 0;
  virtual error mkdirAll(const std::string& path, mode_t mode);
  // A file, or an empty directory.
  virtual error remove(const std::string& path) = 0;
  // A whole tree, never following links; a missing path is no error.
  virtual error removeAll(const std::string& path);
  virtual error rename(const std::string& from, const std::string& to) = 0;
  virtual error chmod(const std::string& path, mode_t mode) = 0;
  // The path with its symbolic links resolved. The operating system's form follows only links
  // that cannot have come from a user (see `safeLink`); any other link is an error.
  virtual std::pair<std::string, error> evalSymlinks(const std::string& path) = 0;
  // The target of the symbolic link at `path` (its parents reached as `lstat` reaches them); an
  // error when the path is not a link. Targets longer than 8 KiB are an error.
  virtual std::pair<std::string, error> readLink(const std::string& path) = 0;

  // Walks `root` in pre-order: the root first under its own path, then the entries of each
  // directory in byte order of their names, depth first, never following links.
  virtual error walk(const std::string& root, const walkFn& fn);

  // Reads a whole file of at most `limit` bytes (more is an error: "read %s: file too large").
  std::pair<std::string, error> readFile(const std::string& path, int64_t limit);
  // Creates or truncates the file and writes it whole.
  error writeFile(const std::string& path, std::string_view data, mode_t mode);
};

// Reads at most `limit` bytes from an open file, until its end.
std::pair<std::string, error> readAll(file& f, size_t limit);

// The operating system's filesystem. Every path is reached from "/" (or the working directory)
// one component at a time without following a symbolic link, except a link that root owns in a
// directory no other user can write (an administrator's /home -> /srv/home, Debian's
// /var/run -> /run): a user's link anywhere on a path never steers root.
class osFilesystem : public filesystem {
 public:
  bool isOS() const override { return true; }
  std::pair<fileInfo, error> lstat(const std::string& path) override;
  std::pair<fileInfo, error> stat(const std::string& path) override;
  std::pair<std::unique_ptr<file>, error> open(const std::string& path, int flags,
                                               mode_t mode = 0) override;
  std::pair<std::vector<dirEntry>, error> readDir(const std::string& path) override;
  error mkdir(const std::string& path, mode_t mode) override;
  error remove(const std::string& path) override;
  error removeAll(const std::string& path) override;
  error rename(const std::string& from, const std::string& to) override;
  error chmod(const std::string& path, mode_t mode) override;
  std::pair<std::string, error> evalSymlinks(const std::string& path) override;
  std::pair<std::string, error> readLink(const std::string& path) override;
  error walk(const std::string& root, const walkFn& fn) override;
};

// The error a path that passes through a symbolic link other than a safe one gets.
extern const error errUnsafeLink;

// True for a link that only root could have made where it is: the link is root's and sits in
// a directory that root owns and that neither its group nor others may write. `dir` is the
// status of the directory holding the link, `link` the link's own status.
bool safeLink(const struct stat& dir, const struct stat& link);

// Opens the directory `path` from "/" (or the working directory for a relative path) one
// component at a time with O_NOFOLLOW, following only safe links (`safeLinks`) or none.
// `resolved`, when given, receives the path without links.
std::pair<uniqueFd, error> openDirChased(const std::string& path, bool safeLinks,
                                         std::string* resolved = nullptr);

// An open operating-system file; it owns its descriptor (also one opened by the
// descriptor-relative code) and closes it in close() or at destruction.
class osFile : public file {
 public:
  osFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  osFile(uniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  std::pair<size_t, error> read(char* buf, size_t n) override;
  error write(const char* buf, size_t n) override;
  std::pair<fileInfo, error> stat() override;
  error truncate(int64_t size) override;
  error seek(int64_t offset) override;
  error close() override;
  int fd() const override { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  uniqueFd fd_;
  std::string path_;
};

}  // namespace ks
