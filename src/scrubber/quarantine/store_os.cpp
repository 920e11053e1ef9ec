// The blob store on the operating system's filesystem. The source is reached through a parent
// directory pinned without following any link; the blob is always the program's own copy, a
// new root-owned inode verified by hashing it back from its own descriptor and flushed with its
// directories before the source's name goes, and that name is removed only while it still
// names the inode that was read. A store is bounded: the limit and the floor are asked before a
// byte is read, every pass over the content keeps to the time budget, and holes stay holes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/run/budget.hpp"

namespace ks {

namespace {

constexpr int blobDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The unit in which runs of zeros are left unwritten in a blob: a filesystem block.
constexpr size_t holeBlock = 4096;

// Reads an open file from its start with positional reads, serving the holes that SEEK_DATA
// reports as zeros without reading them: a huge sparse file costs its data, not its size. Where
// the filesystem cannot tell holes, everything is read.
class sparseReader : public file {
 public:
  explicit sparseReader(fdFile& in) : in_(in) {}
  std::pair<size_t, error> read(char* buf, size_t n) override {
    if (n == 0) return {0, error()};
    if (pos_ >= dataEnd_ && pos_ >= holeEnd_ && !plain_) {
      if (error err = locate()) return {0, err};
      if (atEnd_) return {0, error()};
    }
    if (pos_ < holeEnd_) {
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), holeEnd_ - pos_));
      std::memset(buf, 0, n);
      pos_ += static_cast<int64_t>(n);
      return {n, error()};
    }
    if (!plain_)
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), dataEnd_ - pos_));
    ssize_t got = retryEintr([&] { return ::pread(in_.fd(), buf, n, pos_); });
    if (got < 0) return {0, pathError("read", in_.path(), errno)};
    // Shorter than the data seen: the file was cut since; the next read looks again.
    if (got == 0) dataEnd_ = pos_;
    pos_ += got;
    return {static_cast<size_t>(got), error()};
  }
  error write(const char*, size_t) override { return pathError("write", in_.path(), EBADF); }
  std::pair<fileInfo, error> stat() override { return in_.stat(); }
  error truncate(int64_t) override { return pathError("truncate", in_.path(), EBADF); }
  error seek(int64_t offset) override {
    pos_ = offset;
    dataEnd_ = holeEnd_ = 0;
    atEnd_ = false;
    return error();
  }
  error close() override { return error(); }  // the descriptor is its owner's
  int fd() const override { return in_.fd(); }

 private:
  // What lies at pos_: data up to dataEnd_, a hole up to holeEnd_, or the end of the file.
  error locate() {
    off_t data = ::lseek(in_.fd(), pos_, SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // No data from here on: a hole up to the end, or the end itself.
      struct stat st;
      if (int e = sysFstat(in_.fd(), st)) return pathError("fstat", in_.path(), e);
      if (pos_ >= st.st_size) {
        atEnd_ = true;
        return error();
      }
      holeEnd_ = st.st_size;
      return error();
    }
    if (data < 0) {
      plain_ = true;
      return error();
    }
    if (data > pos_) {
      holeEnd_ = data;
      return error();
    }
    off_t hole = ::lseek(in_.fd(), pos_, SEEK_HOLE);
    if (hole <= pos_) {
      plain_ = true;
      return error();
    }
    dataEnd_ = hole;
    return error();
  }

  fdFile& in_;
  int64_t pos_ = 0;
  int64_t dataEnd_ = 0;
  int64_t holeEnd_ = 0;
  bool atEnd_ = false;
  bool plain_ = false;
};

// Writes a new file from its start, leaving every block of zeros unwritten (a hole); finish()
// gives the file its whole length, trailing zeros included.
class sparseWriter : public file {
 public:
  explicit sparseWriter(fdFile& out) : out_(out) {}
  std::pair<size_t, error> read(char*, size_t) override {
    return {0, pathError("read", out_.path(), EBADF)};
  }
  error write(const char* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      size_t len = std::min(holeBlock, n - done);
      if (isZero(buf + done, len)) {
        done += len;
        continue;
      }
      // A run of blocks that hold data, written in one call.
      size_t end = done + len;
      while (end < n) {
        size_t next = std::min(holeBlock, n - end);
        if (isZero(buf + end, next)) break;
        end += next;
      }
      if (error err = writeAt(buf + done, end - done, pos_ + static_cast<int64_t>(done)))
        return err;
      done = end;
    }
    pos_ += static_cast<int64_t>(n);
    return error();
  }
  std::pair<fileInfo, error> stat() override { return out_.stat(); }
  error truncate(int64_t size) override { return out_.truncate(size); }
  error seek(int64_t offset) override {
    pos_ = offset;
    return error();
  }
  error close() override { return error(); }  // the descriptor is its owner's
  int fd() const override { return out_.fd(); }
  error finish() { return out_.truncate(pos_); }

 private:
  static bool isZero(const char* p, size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
  }
  error writeAt(const char* p, size_t n, int64_t at) {
    while (n > 0) {
      ssize_t w = retryEintr([&] { return ::pwrite(out_.fd(), p, n, at); });
      if (w < 0) return pathError("write", out_.path(), errno);
      p += w;
      n -= static_cast<size_t>(w);
      at += w;
    }
    return error();
  }

  fdFile& out_;
  int64_t pos_ = 0;
};

// Gives a granted reservation back when the store is over, whichever way it ends: by then the
// blob is on disk, and measured with the free space, or it was never made.
class heldSpace {
 public:
  explicit heldSpace(const std::function<void(uint64_t)>& release) : release_(release) {}
  ~heldSpace() {
    if (n_ > 0 && release_) release_(n_);
  }
  heldSpace(const heldSpace&) = delete;
  heldSpace& operator=(const heldSpace&) = delete;
  void hold(uint64_t n) { n_ = n; }

 private:
  const std::function<void(uint64_t)>& release_;
  uint64_t n_ = 0;
};

// Flushes one storage directory, so that the name of a new blob survives a crash.
error syncDir(const std::string& dir) {
  auto [d, e] = sysOpen(dir, blobDirFlags, 0);
  if (!d) return pathError("open", dir, e);
  if (error err = slots::syncFile(d.get())) return error::wrap(dir, err);
  return error();
}

// Gives the anonymous file `fd` the name `name` in `dirfd`; never replaces an existing name.
int linkAnonymous(int fd, int dirfd, const std::string& name) {
  if (sysLinkat(fd, "", dirfd, name, AT_EMPTY_PATH) == 0) return 0;
  // Without the privilege AT_EMPTY_PATH asks for, the descriptor's /proc name serves.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return sysLinkat(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW);
}

}  // namespace

error makeBlob(fdFile& src, const std::string& blob, const std::string& sha, int64_t size,
               const std::function<bool()>& outOfTime) {
  const std::string dir = dirName(blob);
  const std::string name = baseName(blob);
  auto [d, de] = sysOpen(dir, blobDirFlags, 0);
  if (!d) return pathError("open", dir, de);

  // An anonymous file gets the digest's name only once it is whole and verified; where the
  // filesystem has no anonymous files the blob is created under its name and removed on
  // failure (no row ever names it before it is verified).
  bool named = false;
  uniqueFd ofd(slots::openTmpfile(d.get(), 0600));
  if (!ofd) {
    int e = errno;
    if (e != EOPNOTSUPP && e != EISDIR && e != EINVAL) return pathError("open", blob, e);
    auto [nfd, ne] = sysOpenat(d.get(), name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!nfd) return pathError("open", blob, ne);  // not ours: nothing to remove
    ofd = std::move(nfd);
    named = true;
  }

  // Named for the lambda: clang before 16 cannot capture a structured binding.
  const int dirFd = d.get();
  auto attempt = [&]() -> error {
    fdFile out(std::move(ofd), blob);
    sparseReader from(src);
    pacedFile paced(from, outOfTime);
    limitedFile bounded(paced, readLimitFor(size));
    sparseWriter to(out);
    auto [n, cerr] = slots::copyData(bounded, to, nullptr);
    (void)n;
    if (cerr) return cerr;
    if (error terr = to.finish()) return terr;
    if (error serr = slots::syncFile(out.fd())) return error::wrap(blob, serr);
    // The blob's digest is taken from the blob itself: what counts is what the disk holds.
    sparseReader back(out);
    pacedFile pacedBack(back, outOfTime);
    hashResult h = hashContent(pacedBack, readLimitFor(size));
    if (h.err) return h.err;
    if (h.sha != sha || h.bytes != size)
      return error::wrap(fmt::format("{}: read {}, wrote {}", blob, sha, h.sha), errSourceChanged);
    if (int e = sysFchmod(out.fd(), 0600)) return pathError("fchmod", blob, e);
    if (int e = sysFchown(out.fd(), 0, 0)) return pathError("fchown", blob, e);
    if (!named) {
      if (int e = linkAnonymous(out.fd(), dirFd, name)) return pathError("link", blob, e);
      named = true;
    }
    return out.close();
  };
  error err = attempt();
  // <run>/storage/<d0d1>/<d2d3>/<digest>: the blob's directory and the three above it may
  // have been made for this blob.
  std::string up = dir;
  for (int level = 0; !err && level < 4; level++) {
    err = syncDir(up);
    up = dirName(up);
  }
  if (err && named) {
    if (int e = sysUnlinkat(d.get(), name, 0))
      return unfinishedBlob(err, blob, pathError("unlink", blob, e));
  }
  return err;
}

storeResult storeFileOS(const std::string& runDir, const std::string& path, bool remove,
                        const storeBounds& bounds, const rowWriter& beforeUnlink) {
  storeResult res;
  stored& s = res.s;
  const std::string name = baseName(path);

  auto [dir, derr] = openDirNoFollow(dirName(path));
  if (derr) {
    res.err = derr;
    return res;
  }
  auto [fd, oe] = sysOpenat(dir.get(), name, fileNoFollowFlags, 0);
  if (!fd) {
    res.err = pathError("open", path, oe);
    return res;
  }
  fdFile src(std::move(fd), path);

  struct stat st;
  if (int e = sysFstat(src.fd(), st)) {
    res.err = pathError("fstat", path, e);
    return res;
  }
  if (!S_ISREG(st.st_mode)) {
    res.err = error::wrap(tsvEscape(path), errSourceChanged);
    return res;
  }
  s.size = st.st_size;
  s.mode = st.st_mode & 0777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;

  // Both refusals come before the first byte is read: a file that cannot be stored costs no
  // time reading it.
  if (bounds.maxSize > 0 && s.size > bounds.maxSize) {
    res.err = error::wrap(tsvEscape(path), errTooLarge);
    return res;
  }
  heldSpace held(bounds.release);
  if (s.size > 0 && bounds.reserve) {
    if (!bounds.reserve(static_cast<uint64_t>(s.size))) {
      res.err = errNoSpace;
      return res;
    }
    held.hold(static_cast<uint64_t>(s.size));
  }

  sparseReader content(src);
  pacedFile paced(content, bounds.outOfTime);
  auto [sha, herr] = hashExactly(paced, s.size, path);
  s.sha = sha;
  if (herr) {
    res.err = herr;
    return res;
  }

  bool made = false;
  if (s.size > 0) {
    s.blob = blobPathFor(runDir, s.sha);
    // Blobs are the program's own copies, so one with this digest holds exactly this content.
    if (!osLstat(s.blob).second) {
      s.existed = true;
    } else {
      osFilesystem ofs;
      if (error merr = ofs.mkdirAll(dirName(s.blob), 0700)) {
        res.err = merr;
        return res;
      }
      if (error berr = makeBlob(src, s.blob, s.sha, s.size, bounds.outOfTime)) {
        res.err = berr;
        return res;
      }
      made = true;
    }
  }

  if (remove) {
    // A blob no row names yet is dropped again when the source is not removed.
    auto dropBlob = [&](error err) {
      return made ? unfinishedBlob(err, s.blob, osRemove(s.blob)) : err;
    };
    struct stat now;
    if (int e = sysFstatat(dir.get(), name, now, AT_SYMLINK_NOFOLLOW)) {
      res.err = dropBlob(pathError("lstat", path, e));
      return res;
    }
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      res.err = dropBlob(error::wrap(tsvEscape(path), errSourceChanged));
      return res;
    }
    // The row is written before the name goes: a kill between the two leaves a row for a
    // file still in place, never a file gone with no row.
    if (beforeUnlink) {
      if (error werr = beforeUnlink(s)) {
        res.err = dropBlob(werr);
        return res;
      }
    }
    if (int e = sysUnlinkat(dir.get(), name, 0)) {
      res.err = pathError("unlink", path, e);
      if (!beforeUnlink) res.err = dropBlob(res.err);
      return res;
    }
  }
  s.contentStored = true;
  return res;
}

}  // namespace ks
