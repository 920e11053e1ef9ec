// The blob store on the operating system's filesystem: everything goes through a parent
// directory pinned without following any link, and the source's name is removed only while it
// still names the inode that was read.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "scrubber/store.hpp"
#include "scrubber/sys.hpp"

namespace ks {

namespace {

constexpr int blobDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Flushes one storage directory, so that the name of a new blob survives a crash.
error syncDir(const std::string& dir) {
  auto [fd, e] = sysOpen(dir, blobDirFlags, 0);
  if (fd < 0) return pathError("open", dir, e);
  uniqueFd d(fd);
  if (error err = slots::syncFile(d.get())) return error::wrap(dir, err);
  return error();
}

// Writes a verified copy of `src` (rewound) to the new file `blob` and makes it durable: the
// file, its directory and the storage directories above it, up to the run directory (the
// directories may have been created for this blob).
error copyBlob(fdFile& src, const std::string& blob, const std::string& sha) {
  if (error err = src.seek(0)) return err;
  auto [ofd, oe] = sysOpen(blob, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (ofd < 0) return pathError("open", blob, oe);  // not ours: nothing to remove

  error err;
  {
    fdFile out(uniqueFd(ofd), blob);
    sha256 h;
    auto [n, cerr] = slots::copyData(src, out, [&h](std::string_view c) { h.update(c); });
    (void)n;
    err = cerr;
    if (!err) {
      std::string wrote = h.hex();
      if (wrote != sha)
        err = error::wrap(fmt::format("{}: read {}, wrote {}", blob, sha, wrote), errSourceChanged);
    }
    if (!err) {
      if (error serr = slots::syncFile(out.fd())) err = error::wrap(blob, serr);
    }
    error closeErr = out.close();
    if (!err) err = closeErr;
  }
  // blob = <run>/storage/<d0d1>/<d2d3>/<digest>
  std::string dir = dirName(blob);
  for (int level = 0; !err && level < 4; level++) {
    err = syncDir(dir);
    dir = dirName(dir);
  }
  if (err) (void)osRemove(blob);
  return err;
}

}  // namespace

error linkOrCopyBlob(fdFile& src, const std::string& blob, const std::string& sha, bool mayLink,
                     int64_t size, const spaceCheck& check) {
  if (mayLink) {
    std::string dir = dirName(blob);
    auto [dfd, e] = sysOpen(dir, blobDirFlags, 0);
    if (dfd < 0) return pathError("open", dir, e);
    uniqueFd d(dfd);
    // The blob becomes the same inode as the source; when that is impossible (another
    // filesystem, for one) the content is copied instead.
    if (sysLinkat(src.fd(), "", d.get(), baseName(blob), AT_EMPTY_PATH) == 0) return error();
  }
  if (check && !check(static_cast<uint64_t>(size))) return errNoSpace;
  return copyBlob(src, blob, sha);
}

error unlinkChecked(int dirfd, const std::string& name, const std::string& path,
                    const struct stat& opened) {
  struct stat st;
  if (int e = sysFstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW)) return pathError("lstat", path, e);
  if (st.st_dev != opened.st_dev || st.st_ino != opened.st_ino)
    return error::wrap(path, errSourceChanged);
  if (int e = sysUnlinkat(dirfd, name, 0)) return pathError("unlink", path, e);
  return error();
}

error normalizeBlob(const std::string& blob) {
  auto [fd, e] = sysOpen(blob, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return pathError("open", blob, e);
  uniqueFd f(fd);
  if (int ce = sysFchmod(f.get(), 0600)) return pathError("fchmod", blob, ce);
  if (int oe = sysFchown(f.get(), 0, 0)) return pathError("fchown", blob, oe);
  return error();
}

storeResult storeFileOS(const std::string& runDir, const std::string& path, bool remove,
                        const spaceCheck& check) {
  storeResult res;
  stored& s = res.s;
  const std::string name = baseName(path);

  auto [dir, derr] = openDirNoFollow(dirName(path));
  if (derr) {
    res.err = derr;
    return res;
  }
  auto [fd, oe] = sysOpenat(dir.get(), name, fileNoFollowFlags, 0);
  if (fd < 0) {
    res.err = pathError("open", path, oe);
    return res;
  }
  fdFile src(uniqueFd(fd), path);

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
  // Linking a file that has another name would hand that name a root-owned 0600 inode.
  const bool mayLink = remove && st.st_nlink == 1;

  hashResult h = hashContent(src);
  if (h.err) {
    res.err = h.err;
    return res;
  }
  s.sha = h.sha;
  // Whether a blob is made is decided by the size: bytes that appeared in a file seen empty
  // would otherwise be removed without being stored.
  if (h.bytes != s.size) {
    res.err = error::wrap(path, errSourceChanged);
    return res;
  }

  if (s.size > 0) {
    s.blob = blobPathFor(runDir, s.sha);
    if (!osLstat(s.blob).second) {
      s.existed = true;
    } else {
      osFilesystem ofs;
      if (error merr = ofs.mkdirAll(dirName(s.blob), 0700)) {
        res.err = merr;
        return res;
      }
      if (error lerr = linkOrCopyBlob(src, s.blob, s.sha, mayLink, s.size, check)) {
        res.err = lerr;
        return res;
      }
      if (remove) {
        if (error uerr = unlinkChecked(dir.get(), name, path, st)) {
          (void)osRemove(s.blob);
          res.err = uerr;
          return res;
        }
      }
      s.contentStored = true;
      res.err = normalizeBlob(s.blob);
      return res;
    }
  }

  if (remove) {
    if (error uerr = unlinkChecked(dir.get(), name, path, st)) {
      res.err = uerr;
      return res;
    }
  }
  s.contentStored = true;
  return res;
}

}  // namespace ks
