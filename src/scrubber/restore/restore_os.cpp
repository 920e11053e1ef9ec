// Restoring one quarantined entry on the operating system's filesystem. Everything is written
// relative to a pinned descriptor of the resolved parent, never through a link and never over an
// existing name; a file gets its final name only once it is whole, synced, and carries its final
// mode and owner.
#include "scrubber/restore/restore_os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/mode.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/restore/runs.hpp"

namespace ks {

namespace {

// A blob is opened as a plain file of the quarantine: no link followed, and never blocking
// should something other than a regular file have taken its place.
constexpr int blobOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int tmpCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string nameVariant(const std::string& name, uint64_t i) {
  if (i == 0) return name;
  if (i == 1) return name + ".restored";
  return fmt::format("{}.restored.{}", name, i - 1);
}

error notRegularBlob(const std::string& blob, mode_t mode) {
  return error::make(fmt::format("{}: blob is not a regular file ({})", blob, modeText(mode)));
}

}  // namespace

error validName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return error::make(fmt::format("invalid destination name {}", quote(name)));
  return error();
}

std::pair<std::string, error> freeNameAt(int dirfd, const std::string& name) {
  for (uint64_t i = 0;; i++) {
    std::string candidate = nameVariant(name, i);
    struct stat st;
    int e = sysFstatat(dirfd, candidate, st, AT_SYMLINK_NOFOLLOW);
    if (e == ENOENT) return {candidate, error()};
    if (e != 0) return {"", pathError("lstat", candidate, e)};
  }
}

copiedFile copyFileAt(int dirfd, const std::string& tmpName, const std::string& blob, mode_t perm,
                      int64_t uid, int64_t gid, bool tryAnonymous, const std::string& sha) {
  copiedFile c;
  std::unique_ptr<fdFile> src;
  int64_t size = 0;
  if (!blob.empty()) {
    auto [bfd, be] = sysOpen(blob, blobOpenFlags, 0);
    if (!bfd) {
      c.err = pathError("open", blob, be);
      return c;
    }
    struct stat st;
    if (int e = sysFstat(bfd.get(), st)) {
      c.err = pathError("fstat", blob, e);
      return c;
    }
    if (!S_ISREG(st.st_mode)) {
      c.err = notRegularBlob(blob, st.st_mode);
      return c;
    }
    size = st.st_size;
    src = std::make_unique<fdFile>(std::move(bfd), blob);
  }

  perm &= 0777;
  // Errors about the new file name it by its temporary name: it has no other one yet.
  uniqueFd out(tryAnonymous ? slots::openTmpfile(dirfd, perm) : -1);
  if (!out) {
    auto [nfd, ne] = sysOpenat(dirfd, tmpName, tmpCreateFlags, perm);
    if (!nfd) {
      c.err = pathError("create", tmpName, ne);
      return c;
    }
    out = std::move(nfd);
    c.named = true;
  }
  c.f = std::make_unique<fdFile>(std::move(out), tmpName);

  sha256 h;
  if (src) {
    limitedFile bounded(*src, readLimitFor(size));
    auto [n, cerr] =
        slots::copyData(bounded, *c.f, [&h](std::string_view chunk) { h.update(chunk); });
    (void)n;
    if (cerr) {
      c.err = cerr;
      return c;
    }
  }
  if (!sha.empty()) {
    // The blob's name is its digest when it was stored: a blob renamed or rewritten since then
    // must not pass for the row's content.
    if (h.hex() != sha || (!blob.empty() && baseName(blob) != sha)) {
      c.err = error::make(fmt::format("blob {} does not hold the recorded content", blob));
      return c;
    }
  }
  if (int e = sysFchmod(c.f->fd(), perm)) {
    c.err = pathError("fchmod", tmpName, e);
    return c;
  }
  if (uid >= 0) {
    if (int e = sysFchown(c.f->fd(), static_cast<uid_t>(uid), static_cast<gid_t>(gid))) {
      c.err = pathError("fchown", tmpName, e);
      return c;
    }
  }
  c.err = fileSync(c.f->fd());
  return c;
}

error linkFd(int fd, int dirfd, const std::string& name) {
  int e = sysLinkat(fd, "", dirfd, name, AT_EMPTY_PATH);
  if (e == 0) return error();
  // Somebody took the name since it was found free: theirs stays.
  if (e == EEXIST) return error::fromErrno(e);
  // Without the privilege AT_EMPTY_PATH needs, the descriptor's /proc name serves.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (int e2 = sysLinkat(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW))
    return error::fromErrno(e2);
  return error();
}

void unlinkIfSame(int dirfd, const std::string& name, int fd) {
  struct stat atName, held;
  if (sysFstatat(dirfd, name, atName, AT_SYMLINK_NOFOLLOW) != 0 || sysFstat(fd, held) != 0) return;
  if (atName.st_dev != held.st_dev || atName.st_ino != held.st_ino) return;
  (void)sysUnlinkat(dirfd, name, 0);
}

error placeFileAt(int dirfd, const std::string& name, const std::string& blob, mode_t perm,
                  int64_t uid, int64_t gid, bool nameChanged, const std::string& sha) {
  auto [tmpName, terr] = freeNameAt(dirfd, fmt::format(".ksr-restore.{}.tmp", name));
  // A name near the length limit leaves no room for the temporary one, which only the
  // fallback route needs: the anonymous file may still manage without it.
  if (is(terr, ENAMETOOLONG))
    tmpName = fmt::format(".ksr-restore.{}.tmp", name);
  else if (terr)
    return terr;
  // A copy beside a file that came back under the old name stays private until looked at.
  copiedFile c = copyFileAt(dirfd, tmpName, blob, nameChanged ? 0600 : perm, uid, gid, true, sha);
  if (c.err) {
    if (c.f && c.named) unlinkIfSame(dirfd, tmpName, c.f->fd());
    return c.err;
  }
  error lerr = linkFd(c.f->fd(), dirfd, name);
  if (c.named) unlinkIfSame(dirfd, tmpName, c.f->fd());
  c.f.reset();
  if (lerr) return error::wrap(fmt::format("place {}", name), lerr);
  return error();
}

namespace {

// Whether the open directory has no entry but "." and "..". Reads at most up to its first entry.
bool emptyDir(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  bool empty = true;
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    empty = false;
    break;
  }
  if (errno != 0) empty = false;
  ::closedir(d);
  return empty;
}

// The new name made durable before the caller records it in the ledger: a ledger line that
// outlives a lost name would keep the entry from ever being restored again.
std::pair<std::string, error> durableName(int dirfd, const std::string& dir,
                                          const std::string& written) {
  if (error err = fileSync(dirfd)) return {"", error::wrap(dir, err)};
  return {written, error()};
}

}  // namespace

error placeDirAt(int dirfd, const std::string& name, mode_t perm, int64_t uid, int64_t gid,
                 bool nameChanged) {
  if (int e = sysMkdirat(dirfd, name, 0700)) return pathError("mkdir", name, e);
  auto [d, oe] = sysOpenat(dirfd, name, dirNoFollowFlags, 0);
  if (!d) return pathError("open", name, oe);
  // Between the mkdir and the open the directory's owner could have renamed another directory
  // into the name. Being root's is not enough (a root-owned directory of the owner's choosing
  // would be handed over with whatever is in it): only an empty, private, root-owned one on the
  // parent's filesystem can be the one just made, and giving away an empty directory gives
  // nothing away.
  struct stat st, parent;
  if (int e = sysFstat(d.get(), st)) return pathError("fstat", name, e);
  if (int e = sysFstat(dirfd, parent)) return pathError("fstat", ".", e);
  if (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode) || st.st_nlink != 2 ||
      (st.st_mode & 07077) != 0 || st.st_dev != parent.st_dev || !emptyDir(d.get()))
    return pathError("open", name, EEXIST);
  if (int e = sysFchmod(d.get(), nameChanged ? 0700 : perm & 0777))
    return pathError("fchmod", name, e);
  if (uid >= 0) {
    if (int e = sysFchown(d.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)))
      return pathError("fchown", name, e);
  }
  return error();
}

std::pair<std::string, error> restoreEntryOS(run& /*r*/, const manifestEntry& e) {
  const std::string parent = dirName(e.Path);
  auto [resolved, rerr] = sysEvalSymlinks(parent);
  if (rerr)
    return {"", error::wrap(fmt::format("parent of {}", tsvEscape(e.Path)),
                            pathError("lstat", parent, rerr))};

  // The path is resolved already: a link swapped in since then fails the open instead of
  // steering it somewhere else. The error reads "open <resolved>: cause".
  auto [dir, derr] = openDirChased(resolved, false);
  if (derr) return {"", derr};

  // Ownership is read from the pinned descriptor itself, not from the path.
  struct stat st;
  if (int se = sysFstat(dir.get(), st)) return {"", pathError("fstat", resolved, se)};
  const std::string dirOwner = slots::lookupUser(st.st_uid);
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  if (dirOwner != e.Owner && !shared)
    return {"", error::make(fmt::format(
                    "parent {} is owned by {} but the entry belongs to {}: refusing to write there",
                    tsvEscape(resolved), dirOwner, e.Owner))};

  const std::string name = baseName(e.Path);
  if (error verr = validName(name)) return {"", verr};
  auto [freeName, ferr] = freeNameAt(dir.get(), name);
  if (ferr) return {"", ferr};
  const bool changed = freeName != name;
  const auto [uid, gid] = ids(e);
  const std::string written = joinPath(resolved, freeName);

  if (e.Action == action::movedDir) {
    if (error err = placeDirAt(dir.get(), freeName, perm(e), uid, gid, changed)) return {"", err};
    return durableName(dir.get(), resolved, written);
  }

  const std::string blob = e.blobSource();
  if (!blob.empty()) {
    auto [fi, lerr] = osLstat(blob);
    if (lerr) return {"", lerr};
    if (!fi.isRegular()) return {"", notRegularBlob(blob, fi.mode)};
  }
  if (error err = placeFileAt(dir.get(), freeName, blob, perm(e), uid, gid, changed,
                              blob.empty() ? "" : e.SHA))
    return {"", err};
  return durableName(dir.get(), resolved, written);
}

}  // namespace ks
