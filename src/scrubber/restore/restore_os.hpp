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
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"

namespace ks {

struct run;

// Places the row (already checked against its run's layout) and returns the path written:
// the parent's real path joined with the name chosen.
std::pair<std::string, error> restoreEntryOS(run& r, const manifestEntry& e);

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
error placeDirAt(int dirfd, const std::string& name, mode_t perm, int64_t uid, int64_t gid,
                 bool nameChanged);

}  // namespace ks
