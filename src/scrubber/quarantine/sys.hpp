// Thin wrappers over the descriptor-relative system calls the quarantine works through. Each
// makes one call and returns the kernel's error number unchanged (0 on success).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"

namespace ks {

// The flag sets the callers use.
inline constexpr int dirNoFollowFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int fileNoFollowFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// The opened descriptor (owned) and the error number (0 on success).
std::pair<uniqueFd, int> sysOpen(const std::string& path, int flags, mode_t mode);
std::pair<uniqueFd, int> sysOpenat(int dirfd, const std::string& name, int flags, mode_t mode);
int sysFstat(int fd, struct stat& st);
int sysFstatat(int dirfd, const std::string& name, struct stat& st, int flags);
int sysMkdirat(int dirfd, const std::string& name, mode_t mode);
int sysFchmod(int fd, mode_t mode);
int sysFchown(int fd, uid_t uid, gid_t gid);
int sysLinkat(int olddirfd, const std::string& oldname, int newdirfd, const std::string& newname,
              int flags);
int sysUnlinkat(int dirfd, const std::string& name, int flags);
std::pair<std::string, int> sysEvalSymlinks(const std::string& path);

std::pair<fileInfo, error> osLstat(const std::string& path);
std::pair<uniqueFd, error> osOpen(const std::string& path);
error osRemove(const std::string& path);
error fileSync(int fd);

// Opens the directory `path` (absolute) from "/" one component at a time with
// O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC, so a symbolic link anywhere on the path fails the
// open (ELOOP or ENOTDIR). The error is the path error "open" naming `path`.
std::pair<uniqueFd, error> openDirNoFollow(const std::string& path);

namespace slots {
extern std::function<int(int dirfd, mode_t mode)> openTmpfile;
extern std::function<error(filesystem& fs, const std::string& path, uid_t uid, gid_t gid)>
    chownPath;
}  // namespace slots

}  // namespace ks
