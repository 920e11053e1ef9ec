// Putting one quarantined file or directory back into a user's tree, relative to a pinned
// descriptor of its parent: no link followed where it writes, nothing replaced, nothing
// written into a directory that belongs to somebody else, no half-written file under its name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"

namespace ks {

struct run;

// What placing one row came to.
struct placement {
  std::string written;  // the path written, or found already holding the row
  error err;
  bool lasting = false;  // err is a refusal no retry changes by itself
  bool found = false;    // nothing written: `written` already held the row
};

// Places the row (already checked against its run's layout) at its original path. The parent
// is reached from "/" one component at a time, following only links root made (`safeLink`),
// and must be the row owner's (or a shared sticky directory). A file row already standing
// under its name or one of its variants, whole and the owner's, is found rather than made
// again. `written` is the parent's path without links joined with the name used.
placement placeEntryOS(run& r, const manifestEntry& e);
// placeEntryOS with the path found or written as the result.
std::pair<std::string, error> restoreEntryOS(run& r, const manifestEntry& e);

// Opens DIR for --restore-to: an existing directory reached by the link rule, owned by root,
// writable by neither group nor others. The error says which condition failed.
std::pair<uniqueFd, error> openRestoreTo(const std::string& dir);
// Places the row below the open DIR at its original path (DIR + Path): missing directories
// on the way are made root-owned 0700, existing ones must be root's directories (no link
// followed, descriptor-relative all the way); a file is written root-owned, mode 0600, a
// directory row as a root-owned 0700 directory; a taken name gets the usual free variant.
// Nothing outside DIR is touched; the row's owner and mode are not applied (the caller prints
// them).
placement placeEntryBelow(run& r, int toDirFd, const std::string& toDir, const manifestEntry& e);

// "invalid destination name %q" unless the name is a single path element.
error validName(const std::string& name);
// The first of name, name.restored, name.restored.1, ... that does not exist in `dirfd`
// (a dangling link counts as taken).
std::pair<std::string, error> freeNameAt(int dirfd, const std::string& name);

// Creates the file `name` in `dirfd` with the content of `blob` (empty: an empty file), whose
// SHA-256 must be `sha` (checked as it is copied, before the name appears; empty: no check).
error placeFileAt(int dirfd, const std::string& name, const std::string& blob, mode_t perm,
                  int64_t uid, int64_t gid, bool nameChanged, const std::string& sha = "");

// The file being made: open, possibly under a temporary name that must go after linking.
struct copiedFile {
  std::unique_ptr<fdFile> f;
  bool named = false;
  error err;
};
copiedFile copyFileAt(int dirfd, const std::string& tmpName, const std::string& blob, mode_t perm,
                      int64_t uid, int64_t gid, bool tryAnonymous, const std::string& sha = "");

// Gives the open file the name `name` in `dirfd`; an existing name is never replaced.
error linkFd(int fd, int dirfd, const std::string& name);
// Removes `name` from `dirfd` only while it is still the open file `fd`.
void unlinkIfSame(int dirfd, const std::string& name, int fd);
// Makes the directory `name` in `dirfd` and gives it the mode and owner (uid -1: root keeps
// it); a set-group-id bit it inherits from `dirfd` stays. A directory this call made and could
// not finish goes again.
error placeDirAt(int dirfd, const std::string& name, mode_t perm, int64_t uid, int64_t gid,
                 bool nameChanged);

// The first of name, name.restored, ... (at most 64 looked at, up to the first free one) that
// is a regular file of `uid` holding exactly `size` bytes whose SHA-256 is `sha`; empty when
// none is.
std::string heldVariantAt(int dirfd, const std::string& name, uid_t uid, int64_t size,
                          const std::string& sha);

}  // namespace ks
