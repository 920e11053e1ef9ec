/*
 * Builds fixtures for the tests: temporary directories, real system users, files with chosen modes
 * and owners, a prepared run record, and guards that set TZ or KS_FAKE_AGENT_DIR for their
 * lifetime and restore or unset them afterwards. Failures while building a fixture end the binary
 * through die, but asUser and writeAs report a bool, because they run in forked children where
 * failing is the result under test. lockHolder and asUser each fork a child. lockHolder keeps its
 * child alive, synchronised through two pipes, until released.
 */
#include "support/testutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks::test {

namespace {
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test fixture: %s\n", what.c_str());
  std::abort();
}
}  // namespace

// mkdtemp rewrites the XXXXXX in place, so the template must be writable. The chmod widens
// mkdtemp's 0700 so test users can reach files inside.
tempDir::tempDir() {
  ::mkdir("/var/tmp/ks-test", 0755);
  std::string tmpl = "/var/tmp/ks-test/t.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
tempDir::~tempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tempDir::operator/(std::string_view rel) const {
  return joinPath(path_, rel);
}

// The leading userdel clears an account of the same name left by an earlier run; its outcome is
// ignored. system reports the status of useradd, the last command.
testUser::testUser(const std::string& name) : name_(name) {
  std::string cmd =
      "userdel " + name + " >/dev/null 2>&1; useradd -M -N " + name + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) die("useradd " + name);
  struct passwd* pw = getpwnam(name.c_str());
  if (pw == nullptr) die("getpwnam " + name);
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

testUser::~testUser() {
  std::string cmd = "userdel " + name_ + " >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
}

// The key is "Suite.name", and the hash is cut to at most six digits, so "ks" gives ks0 through
// ks999999. Outside a running test the key is empty, so every such call returns one name.
std::string userForThisTest(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string key =
      info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
  return prefix + std::to_string(std::hash<std::string>{}(key) % 1000000);
}

// "a\nb" gives {"a","b"}, "a\n" gives {"a"}, "a\n\nb" gives {"a","","b"}, and empty text gives no
// lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// tzset rereads TZ so the time functions follow each change.
tzGuard::tzGuard(const char* tz) {
  if (const char* old = ::getenv("TZ")) saved = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

tzGuard::~tzGuard() {
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

fakeAgentDir::fakeAgentDir(std::string dir) : path_(std::move(dir)) {
  mkdirs(path_);
  ::setenv("KS_FAKE_AGENT_DIR", path_.c_str(), 1);
}

fakeAgentDir::~fakeAgentDir() {
  ::unsetenv("KS_FAKE_AGENT_DIR");
}

// The child opens and locks the file, writes one byte to ready_, then blocks on release_; its exit
// drops the lock. If a pipe cannot be made, pid_ stays -1 and held stays false.
lockHolder::lockHolder(const std::string& path) {
  if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready_[1], "x", 1);
    char c;
    (void)!::read(release_[0], &c, 1);
    ::_exit(0);
  }
  char c;
  held_ = pid_ > 0 && ::read(ready_[0], &c, 1) == 1;
}

lockHolder::~lockHolder() {
  release();
  for (int fd : {ready_[0], ready_[1], release_[0], release_[1]})
    if (fd >= 0) ::close(fd);
}

// The byte wakes the child. waitpid makes sure the lock is gone before returning, and pid_ = -1
// turns later calls into no-ops.
void lockHolder::release() {
  if (pid_ <= 0) return;
  (void)!::write(release_[1], "x", 1);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool longForm() {
  const char* v = std::getenv("KS_RELIABILITY");
  return v != nullptr && std::string(v) == "long";
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Exit 2 means the identity change failed, and 1 means fn returned false. Anything other than a
// normal exit with 0, including death by a signal, counts as false.
bool asUser(const testUser& u, const std::function<bool()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(u.gid()) != 0 || setuid(u.uid()) != 0) _exit(2);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// O_NOFOLLOW makes the open fail when the last component is a symbolic link. The caller adds flags
// such as O_EXCL or O_TRUNC.
bool writeAs(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | flags, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// Only the last directory gets `mode`; the parents created with it keep the umask's permissions.
void mkdirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) die("mkdir " + path + ": " + ec.message());
  ::chmod(path.c_str(), mode);
}

// fchmod sets the exact mode, because open filters the mode through the umask and ignores it for a
// file that already exists.
void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  mkdirs(dirName(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) die("open " + path);
  if (!content.empty() &&
      ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    die("write " + path);
  ::fchmod(fd, mode);
  ::close(fd);
}

// Climbs parent by parent while the name starts with top + "/", so top itself is never chowned.
// With top=/t and path=/t/a/b/f, /t/a/b and /t/a are chowned.
void writeOwnedFile(const std::string& top, const std::string& path, std::string_view content,
                    mode_t mode, const testUser& u) {
  writeFile(path, content, mode);
  for (std::string d = dirName(path); startsWith(d, top + "/"); d = dirName(d))
    chownPath(d, u.uid(), u.gid());
  chownPath(path, u.uid(), u.gid());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lchown changes a symbolic link itself, not its target.
void chownPath(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) die("lchown " + path);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A fixed run ID makes the run directory's path predictable. Only with apply are the files
// directory, at 0700, and the manifest with its header created; a dry run touches nothing on disk.
testRun::testRun(const std::string& dir, bool apply) {
  r.fs = std::make_shared<osFilesystem>();
  r.out = &out;
  r.apply = apply;
  r.opt.dryRun = !apply;
  r.opt.quarantine = joinPath(dir, "quarantine");
  r.opt.tmpDirs = {};
  // A test's run record publishes nothing unless the test asks for it.
  r.opt.metrics = false;
  r.runID = "20261215-101500-4242";
  r.runDir = joinPath(r.opt.quarantine, r.runID);
  r.now = slots::now();
  r.gate = std::make_unique<cleanupGate>();
  r.gate->ok = true;
  r.gate->globalAction = "cleanup";
  if (apply) {
    mkdirs(joinPath(r.runDir, "files"), 0700);
    auto [f, err] =
        r.fs->open(joinPath(r.runDir, "manifest.tsv"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err) die(err.text());
    std::string header = manifestHeader() + "\n";
    f->write(header.data(), header.size());
    r.manifest = std::move(f);
  }
}

testRun::~testRun() = default;

std::string testRun::manifestText() const {
  if (!r.apply) return "";
  return readFile(joinPath(r.runDir, "manifest.tsv"));
}

// Skips "." and "..". The count includes opendir's own descriptor, the same on every call, so
// differences between calls still show leaks.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace ks::test
