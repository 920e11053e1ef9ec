// Shared test fixtures: temporary directories, real users, files, and a ready run record.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/run/run.hpp"

namespace ks::test {

// A fresh directory under /var/tmp/ks-test (not /tmp: the temp scan looks there), removed with
// everything in it at scope exit.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// The agent stand-in, tools/fake-agent, answering from `dir`: the directory is made and named
// in KS_FAKE_AGENT_DIR until scope exit.
class fakeAgentDir {
 public:
  static inline const std::string program = KS_SOURCE_DIR "/tools/fake-agent";
  explicit fakeAgentDir(std::string dir);
  ~fakeAgentDir();
  fakeAgentDir(const fakeAgentDir&) = delete;
  fakeAgentDir& operator=(const fakeAgentDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
inline const std::string& fakeAgent = fakeAgentDir::program;

// Whether the reliability harnesses run their long forms (KS_RELIABILITY=long).
bool longForm();

// Whether this build runs under AddressSanitizer, whose shadow memory some limits allow for.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underASan = true;
#else
inline constexpr bool underASan = false;
#endif

// lstat of `path`; a path that cannot be read fails the test and gives zeros.
struct stat statOf(const std::string& path);

// Another process holding an exclusive flock(2) on `path` until released (or the end of its
// scope).
class lockHolder {
 public:
  explicit lockHolder(const std::string& path);
  ~lockHolder();
  lockHolder(const lockHolder&) = delete;
  lockHolder& operator=(const lockHolder&) = delete;
  bool held() const { return held_; }
  void release();

 private:
  int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// A real system user, created with useradd and removed with userdel at scope exit.
class testUser {
 public:
  explicit testUser(const std::string& name);
  ~testUser();
  testUser(const testUser&) = delete;
  testUser& operator=(const testUser&) = delete;
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A user name of its own for the running test: ctest runs the tests of one binary in parallel,
// and two tests creating and deleting one account would remove it under each other.
std::string userForThisTest(const std::string& prefix);

// Writes a file (creating its parent directories), with the given mode; aborts the test
// binary on failure, since a fixture that cannot be built makes every result meaningless.
// Runs `fn` in a child process with the user's identity: what the owner of a tree could do to
// it while the program works there. True when `fn` returned true.
bool asUser(const testUser& u, const std::function<bool()>& fn);
// Opens (creating, never through a link) and writes, as plain system calls; for use inside
// asUser, where a failure is a result rather than a fixture fault.
bool writeAs(const std::string& path, std::string_view data, int flags);

void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Writes a file the user owns, with every directory made for it below `top` owned by the user
// too: a tree as the site's owner would have made it.
void writeOwnedFile(const std::string& top, const std::string& path, std::string_view content,
                    mode_t mode, const testUser& u);
std::string readFile(const std::string& path);
void mkdirs(const std::string& path, mode_t mode = 0755);
void chownPath(const std::string& path, uid_t uid, gid_t gid);
bool exists(const std::string& path);  // lstat succeeds
// How many descriptors this process has open (for leak checks).
int openDescriptors();

// The lines of a text, without their line feeds (a last line without one included).
std::vector<std::string> splitLines(const std::string& text);

// Sets TZ for its lifetime and puts the previous value back; POSIX zone strings ("CET-1") need
// no zone files on the machine.
struct tzGuard {
  explicit tzGuard(const char* tz);
  ~tzGuard();
  tzGuard(const tzGuard&) = delete;
  tzGuard& operator=(const tzGuard&) = delete;
  std::optional<std::string> saved;
};

// A run record as a clean-up run sets it up: the OS filesystem, output into `out`, the
// quarantine at <dir>/quarantine with run directory <quarantine>/20261215-101500-4242, a usable
// gate whose global action is "cleanup" (no agent is asked), the budget unset and metrics off.
// With `apply`, the run directory and its manifest with the header line exist.
struct testRun {
  explicit testRun(const std::string& dir, bool apply = true);
  ~testRun();
  run r;
  stringWriter out;
  // Whole manifest text (empty in a dry run).
  std::string manifestText() const;
};

}  // namespace ks::test
