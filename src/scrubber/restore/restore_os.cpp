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
#include <tuple>
#include <vector>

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
  return error::make(
      fmt::format("{}: blob is not a regular file ({})", tsvEscape(blob), modeText(mode)));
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
      c.err =
          error::make(fmt::format("blob {} does not hold the recorded content", tsvEscape(blob)));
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
  if (lerr) return error::wrap(fmt::format("place {}", tsvEscape(name)), lerr);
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
  if (error err = fileSync(dirfd)) return {"", error::wrap(tsvEscape(dir), err)};
  return {written, error()};
}

// Removes the directory `name` of `dirfd` while it is still the one this restore made (`made`);
// the kernel keeps it should anything have been put in it.
void removeMadeDir(int dirfd, const std::string& name, const struct stat& made) {
  struct stat now;
  if (sysFstatat(dirfd, name, now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(now.st_mode) || now.st_dev != made.st_dev || now.st_ino != made.st_ino) return;
  (void)sysUnlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

error placeDirAt(int dirfd, const std::string& name, mode_t perm, int64_t uid, int64_t gid,
                 bool nameChanged) {
  if (int e = sysMkdirat(dirfd, name, 0700)) return pathError("mkdir", name, e);
  // Between the mkdir and the open the directory's owner could rename another directory into
  // the name. Being root's is not enough (a root-owned directory of the owner's choosing would
  // be handed over with whatever is in it): only the inode the name held right after the mkdir,
  // still empty, private and root's, on the parent's filesystem, is taken for the one just made;
  // giving away an empty directory gives nothing away. The link count proves nothing (some
  // filesystems report 1 for any directory).
  struct stat made, parent;
  if (int e = sysFstatat(dirfd, name, made, AT_SYMLINK_NOFOLLOW))
    return pathError("lstat", name, e);
  if (int e = sysFstat(dirfd, parent)) return pathError("fstat", ".", e);
  // A set-group-id parent hands its bit down to the new directory: that bit is no sign of a
  // foreign one.
  if (!S_ISDIR(made.st_mode) || made.st_uid != ::geteuid() || (made.st_mode & 05077) != 0 ||
      made.st_dev != parent.st_dev)
    return pathError("open", name, EEXIST);

  // From here on the name is taken for the directory this restore made: a failure takes it away
  // again (only while the name still holds that inode, and only while it is empty).
  auto undo = [&](error err) {
    removeMadeDir(dirfd, name, made);
    return err;
  };
  auto [d, oe] = sysOpenat(dirfd, name, dirNoFollowFlags, 0);
  if (!d) return undo(pathError("open", name, oe));
  struct stat st;
  if (int e = sysFstat(d.get(), st)) return undo(pathError("fstat", name, e));
  if (st.st_dev != made.st_dev || st.st_ino != made.st_ino || !emptyDir(d.get()))
    return undo(pathError("open", name, EEXIST));
  if (uid >= 0) {
    if (int e = sysFchown(d.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)))
      return undo(pathError("fchown", name, e));
  }
  // The set-group-id bit inherited from the parent stays: in a hosting tree it is how every
  // directory keeps the site's group, and a directory made there by anyone else would have it.
  // It is set after the owner, so that no change of owner can clear it.
  const mode_t mode = (nameChanged ? 0700 : perm & 0777) | (st.st_mode & S_ISGID);
  if (int e = sysFchmod(d.get(), mode)) return undo(pathError("fchmod", name, e));
  return error();
}

std::string heldVariantAt(int dirfd, const std::string& name, uid_t uid, int64_t size,
                          const std::string& sha) {
  // The owner can make as many look-alike names as they like: the search stops at a fixed
  // number, and past it the row is simply placed again.
  constexpr uint64_t mostExamined = 64;
  for (uint64_t i = 0; i < mostExamined; i++) {
    const std::string candidate = nameVariant(name, i);
    struct stat st;
    // The first free name (or one that cannot be looked at) ends the variants.
    if (sysFstatat(dirfd, candidate, st, AT_SYMLINK_NOFOLLOW) != 0) return "";
    if (!S_ISREG(st.st_mode) || st.st_uid != uid || st.st_size != size) continue;
    auto [fd, oe] = sysOpenat(dirfd, candidate, fileNoFollowFlags, 0);
    if (!fd) continue;
    struct stat held;
    if (sysFstat(fd.get(), held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino ||
        !S_ISREG(held.st_mode) || held.st_uid != uid || held.st_size != size)
      continue;
    fdFile f(std::move(fd), candidate);
    auto [got, herr] = hashExactly(f, size, candidate);
    if (!herr && got == sha) return candidate;
  }
  return "";
}

namespace {

placement refusal(error err, bool lasting) {
  placement p;
  p.err = std::move(err);
  p.lasting = lasting;
  return p;
}

// Whether a directory could not be reached for a reason that stays until somebody changes the
// tree: a component missing, not a directory, a link the rule does not follow, a name too long.
bool lastingReach(const error& err) {
  return is(err, errUnsafeLink) || is(err, ENOENT) || is(err, ENOTDIR) || is(err, ELOOP) ||
         is(err, ENAMETOOLONG);
}

// Places the row as `name` in the open directory `dirfd` (whose path is `dirPath`): found when
// a file row's content already stands there, otherwise under the first free variant.
placement placeIn(int dirfd, const std::string& dirPath, const std::string& name,
                  const manifestEntry& e, mode_t mode, int64_t uid, int64_t gid) {
  const std::string blob = e.blobSource();
  const bool dirRow = e.Action == action::movedDir;
  if (!dirRow) {
    int64_t size = 0;
    if (!blob.empty()) {
      auto [fi, lerr] = osLstat(blob);
      if (lerr) return refusal(lerr, false);
      if (!fi.isRegular()) return refusal(notRegularBlob(blob, fi.mode), false);
      size = fi.size;
    }
    // A restore that placed the file but could not record it would otherwise make a second
    // copy on every retry.
    const uid_t owner = uid >= 0 ? static_cast<uid_t>(uid) : ::geteuid();
    const std::string held = heldVariantAt(dirfd, name, owner, size, e.SHA);
    if (!held.empty()) {
      placement p;
      p.written = joinPath(dirPath, held);
      p.found = true;
      return p;
    }
  }

  auto [freeName, ferr] = freeNameAt(dirfd, name);
  if (ferr) return refusal(ferr, is(ferr, ENAMETOOLONG));
  const bool changed = freeName != name;
  error err = dirRow ? placeDirAt(dirfd, freeName, mode, uid, gid, changed)
                     : placeFileAt(dirfd, freeName, blob, mode, uid, gid, changed,
                                   blob.empty() ? "" : e.SHA);
  if (err) return refusal(err, is(err, ENAMETOOLONG));
  auto [written, serr] = durableName(dirfd, dirPath, joinPath(dirPath, freeName));
  if (serr) return refusal(serr, false);
  placement p;
  p.written = written;
  return p;
}

}  // namespace

placement placeEntryOS(run& /*r*/, const manifestEntry& e) {
  const std::string name = baseName(e.Path);
  if (error verr = validName(name)) return refusal(verr, true);
  const std::string parent = dirName(e.Path);
  // The parent is reached from "/" with the scan's link rule: a link its owner put in place of
  // a directory must not steer root into somebody else's tree.
  std::string resolved;
  auto [dir, derr] = openDirChased(parent, true, &resolved);
  if (derr)
    return refusal(error::wrap(fmt::format("parent of {}", tsvEscape(e.Path)), derr),
                   lastingReach(derr));

  // Ownership is read from the pinned descriptor itself, not from the path.
  struct stat st;
  if (int se = sysFstat(dir.get(), st)) return refusal(pathError("fstat", resolved, se), false);
  const std::string dirOwner = slots::lookupUser(st.st_uid);
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  if (dirOwner != e.Owner && !shared)
    return refusal(
        error::make(fmt::format(
            "parent {} is owned by {} but the entry belongs to {}: refusing to write there",
            tsvEscape(resolved), tsvEscape(dirOwner), tsvEscape(e.Owner))),
        true);

  const auto [uid, gid] = ids(e);
  return placeIn(dir.get(), resolved, name, e, perm(e), uid, gid);
}

std::pair<std::string, error> restoreEntryOS(run& r, const manifestEntry& e) {
  placement p = placeEntryOS(r, e);
  if (p.err) return {"", p.err};
  return {p.written, error()};
}

std::pair<uniqueFd, error> openRestoreTo(const std::string& dir) {
  const std::string ctx = fmt::format("restore to {}", dir);
  auto [fd, err] = openDirChased(dir, true);
  if (err) return {uniqueFd(), error::wrap(ctx, err)};
  struct stat st;
  if (int e = sysFstat(fd.get(), st)) return {uniqueFd(), pathError("fstat", dir, e)};
  if (st.st_uid != 0)
    return {uniqueFd(), error::make(fmt::format("{}: owned by {}, not by root", ctx,
                                                slots::lookupUser(st.st_uid)))};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {uniqueFd(), error::make(fmt::format("{}: writable by its group or others ({})", ctx,
                                                modeText(st.st_mode)))};
  return {std::move(fd), error()};
}

placement placeEntryBelow(run& /*r*/, int toDirFd, const std::string& toDir,
                          const manifestEntry& e) {
  std::vector<std::string> comps;
  const std::string clean = cleanPath(e.Path);
  for (size_t i = 0; i < clean.size();) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) comps.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  if (comps.empty()) return refusal(validName(clean), true);
  for (const std::string& c : comps)
    if (error verr = validName(c)) return refusal(verr, true);

  // Every directory on the way is root's, made here by an earlier restore or by the admin: one
  // that a user could write, or a link, could lead the copy out of DIR.
  int cur = toDirFd;
  uniqueFd held;
  std::string at = toDir;
  for (size_t i = 0; i + 1 < comps.size(); i++) {
    const std::string& c = comps[i];
    at = joinPath(at, c);
    auto [next, oe] = sysOpenat(cur, c, dirNoFollowFlags, 0);
    if (!next && oe == ENOENT) {
      error merr = placeDirAt(cur, c, 0700, -1, -1, false);
      // Made meanwhile by another restore: judged as any existing directory below.
      if (merr && !is(merr, EEXIST)) return refusal(error::wrap(at, merr), is(merr, ENAMETOOLONG));
      if (!merr) {
        if (error serr = fileSync(cur)) return refusal(error::wrap(at, serr), false);
      }
      std::tie(next, oe) = sysOpenat(cur, c, dirNoFollowFlags, 0);
    }
    if (!next) {
      struct stat ls;
      if ((oe == ELOOP || oe == ENOTDIR) && sysFstatat(cur, c, ls, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(ls.st_mode))
        return refusal(
            error::make(fmt::format("{} is a symbolic link: refusing to go through it", at)), true);
      return refusal(pathError("open", at, oe), oe == ELOOP || oe == ENOTDIR || oe == ENAMETOOLONG);
    }
    struct stat st;
    if (int se = sysFstat(next.get(), st)) return refusal(pathError("fstat", at, se), false);
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return refusal(
          error::make(fmt::format("{} is not a directory of root's alone ({} {}): "
                                  "refusing to write there",
                                  at, slots::lookupUser(st.st_uid), modeText(st.st_mode))),
          true);
    held = std::move(next);
    cur = held.get();
  }
  const mode_t mode = e.Action == action::movedDir ? 0700 : 0600;
  return placeIn(cur, at, comps.back(), e, mode, -1, -1);
}

}  // namespace ks
