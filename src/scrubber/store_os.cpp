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

// Writes a verified copy of `src` (rewound; at most one byte more than `size` is read) to the
// new file `target` and makes it durable: the file, its directory and the storage directories
// above it, up to the run directory (the directories may have been created for this blob).
// `blob` is the blob path that messages name.
error copyBlob(fdFile& src, const std::string& target, const std::string& blob,
               const std::string& sha, int64_t size) {
  if (error err = src.seek(0)) return err;
  auto [ofd, oe] = sysOpen(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (ofd < 0) return pathError("open", target, oe);  // not ours: nothing to remove

  error err;
  {
    fdFile out(uniqueFd(ofd), target);
    sha256 h;
    limitedFile bounded(src, readLimitFor(size));
    auto [n, cerr] = slots::copyData(bounded, out, [&h](std::string_view c) { h.update(c); });
    (void)n;
    err = cerr;
    if (!err) {
      std::string wrote = h.hex();
      if (wrote != sha)
        err = error::wrap(fmt::format("{}: read {}, wrote {}", blob, sha, wrote), errSourceChanged);
    }
    if (!err) {
      if (error serr = slots::syncFile(out.fd())) err = error::wrap(target, serr);
    }
    error closeErr = out.close();
    if (!err) err = closeErr;
  }
  // target = <run>/storage/<d0d1>/<d2d3>/<name>
  std::string dir = dirName(target);
  for (int level = 0; !err && level < 4; level++) {
    err = syncDir(dir);
    dir = dirName(dir);
  }
  if (err) (void)osRemove(target);
  return err;
}

// The blob was linked to the source's inode and the source's name is gone. A name linked to
// that inode while the store ran would still lead into the quarantine (and normalizing would
// hand that name's file to root), so the blob then becomes a verified copy of its own. When no
// copy can be made the source's name is put back and the blob dropped; only when the name
// cannot be put back either does the shared blob stay (`kept`), as it may hold the only copy.
error unshareBlob(fdFile& src, int dirfd, const std::string& name, const std::string& path,
                  const std::string& blob, const std::string& sha, int64_t size,
                  const spaceCheck& check, bool& kept) {
  kept = false;
  struct stat now;
  if (sysFstat(src.fd(), now) == 0 && now.st_nlink == 1) return error();

  // The copy is made beside the blob and then takes its name, so the content always has one.
  const std::string copy = blob + ".copy";
  error err;
  if (check && !check(static_cast<uint64_t>(size)))
    err = errNoSpace;
  else
    err = copyBlob(src, copy, blob, sha, size);
  if (!err && ::rename(copy.c_str(), blob.c_str()) != 0) {
    err = pathError("rename", copy, errno);
    (void)osRemove(copy);
  }
  if (!err) return error();

  if (int e = sysLinkat(src.fd(), "", dirfd, name, AT_EMPTY_PATH)) {
    kept = true;
    return error::make(fmt::format("{}: another name leads to it ({}), and link {}: {}", blob,
                                   err.text(), path, errnoText(e)));
  }
  (void)osRemove(blob);
  return err;
}

}  // namespace

error linkOrCopyBlob(fdFile& src, const std::string& blob, const std::string& sha, bool mayLink,
                     int64_t size, const spaceCheck& check, bool* linked) {
  if (linked != nullptr) *linked = false;
  if (mayLink) {
    std::string dir = dirName(blob);
    auto [dfd, e] = sysOpen(dir, blobDirFlags, 0);
    if (dfd < 0) return pathError("open", dir, e);
    uniqueFd d(dfd);
    // The blob becomes the same inode as the source; when that is impossible (another
    // filesystem, for one) the content is copied instead.
    if (sysLinkat(src.fd(), "", d.get(), baseName(blob), AT_EMPTY_PATH) == 0) {
      if (linked != nullptr) *linked = true;
      return error();
    }
  }
  if (check && !check(static_cast<uint64_t>(size))) return errNoSpace;
  return copyBlob(src, blob, blob, sha, size);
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

  auto [sha, herr] = hashExactly(src, s.size, path);
  s.sha = sha;
  if (herr) {
    res.err = herr;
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
      bool linked = false;
      if (error lerr = linkOrCopyBlob(src, s.blob, s.sha, mayLink, s.size, check, &linked)) {
        res.err = lerr;
        return res;
      }
      if (remove) {
        if (error uerr = unlinkChecked(dir.get(), name, path, st)) {
          (void)osRemove(s.blob);
          res.err = uerr;
          return res;
        }
        if (linked) {
          bool kept = false;
          if (error serr =
                  unshareBlob(src, dir.get(), name, path, s.blob, s.sha, s.size, check, kept)) {
            s.contentStored = kept;
            res.err = serr;
            return res;
          }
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
