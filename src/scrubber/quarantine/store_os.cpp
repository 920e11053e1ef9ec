// The blob store on the operating system's filesystem. The source is reached through a parent
// directory pinned without following any link; the blob is always the program's own copy, a
// new root-owned inode verified by hashing it back from its own descriptor and flushed with its
// directories before the source's name goes, and that name is removed only while it still
// names the inode that was read.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/quarantine/sys.hpp"

namespace ks {

namespace {

constexpr int blobDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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

error makeBlob(fdFile& src, const std::string& blob, const std::string& sha, int64_t size) {
  const std::string dir = dirName(blob);
  const std::string name = baseName(blob);
  auto [d, de] = sysOpen(dir, blobDirFlags, 0);
  if (!d) return pathError("open", dir, de);
  if (error err = src.seek(0)) return err;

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
    limitedFile bounded(src, readLimitFor(size));
    auto [n, cerr] = slots::copyData(bounded, out, nullptr);
    (void)n;
    if (cerr) return cerr;
    if (error serr = slots::syncFile(out.fd())) return error::wrap(blob, serr);
    // The blob's digest is taken from the blob itself: what counts is what the disk holds.
    if (error err = out.seek(0)) return err;
    hashResult h = hashContent(out, readLimitFor(size));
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
                        const spaceCheck& check, const rowWriter& beforeUnlink) {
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
    res.err = error::wrap(path, errSourceChanged);
    return res;
  }
  s.size = st.st_size;
  s.mode = st.st_mode & 0777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;

  auto [sha, herr] = hashExactly(src, s.size, path);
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
      if (check && !check(static_cast<uint64_t>(s.size))) {
        res.err = errNoSpace;
        return res;
      }
      osFilesystem ofs;
      if (error merr = ofs.mkdirAll(dirName(s.blob), 0700)) {
        res.err = merr;
        return res;
      }
      if (error berr = makeBlob(src, s.blob, s.sha, s.size)) {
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
      res.err = dropBlob(error::wrap(path, errSourceChanged));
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
