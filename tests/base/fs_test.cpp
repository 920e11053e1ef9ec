// The filesystem interface, over the operating system and over memory: the walk's order and
// rules, sorted listings, bounded reads.
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

std::vector<std::string> walkPaths(filesystem& fs, const std::string& root,
                                   const std::string& skip = "") {
  std::vector<std::string> seen;
  error err = fs.walk(root, [&](const walkEntry& e) {
    std::string tag = e.err() ? "!" : e.isDir() ? "d" : S_ISLNK(e.type()) ? "l" : "f";
    seen.push_back(tag + " " + e.path());
    if (e.isDir() && e.path() == skip) return errSkipDir;
    return error();
  });
  EXPECT_FALSE(err) << err.text();
  return seen;
}

TEST(OsWalk, PreOrderByteOrderNoLinksFollowed) {
  test::tempDir dir;
  std::string r = dir / "root";
  test::writeFile(r + "/b/z", "z");
  test::writeFile(r + "/b/a", "a");
  test::writeFile(r + "/B", "B");
  test::writeFile(r + "/a.txt", "1");
  test::mkdirs(r + "/c");
  test::writeFile(dir / "outside/secret", "s");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (r + "/link").c_str()), 0);
  osFilesystem fs;
  std::vector<std::string> want = {"d " + r,        "f " + r + "/B",   "f " + r + "/a.txt",
                                   "d " + r + "/b", "f " + r + "/b/a", "f " + r + "/b/z",
                                   "d " + r + "/c", "l " + r + "/link"};
  EXPECT_EQ(walkPaths(fs, r), want);
  // The same root written uncleanly: the root as given, everything below it clean.
  std::vector<std::string> unclean = walkPaths(fs, r + "/./");
  EXPECT_EQ(unclean[0], "d " + r + "/./");
  EXPECT_EQ(std::vector<std::string>(unclean.begin() + 1, unclean.end()),
            std::vector<std::string>(want.begin() + 1, want.end()));
  // Skipping a directory keeps the walk out of it.
  auto skipped = walkPaths(fs, r, r + "/b");
  EXPECT_EQ(std::count(skipped.begin(), skipped.end(), "f " + r + "/b/a"), 0);
  // A root that is a link is reported as a link and never entered.
  EXPECT_EQ(walkPaths(fs, r + "/link"), std::vector<std::string>{"l " + r + "/link"});
  // A missing root comes with its error.
  EXPECT_EQ(walkPaths(fs, dir / "missing"), std::vector<std::string>{"! " + (dir / "missing")});
}

TEST(OsWalk, StatusOnlyWhenAskedAndAnErrorEndsTheWalk) {
  test::tempDir dir;
  test::writeFile(dir / "r/a.php", "12345");
  test::writeFile(dir / "r/b.php", "1");
  osFilesystem fs;
  int64_t size = -1;
  const error stop = error::sentinel("stop");
  error err = fs.walk(dir / "r", [&](const walkEntry& e) {
    if (e.path() == dir / "r/a.php") {
      size = e.info().first.size;
      return stop;
    }
    return error();
  });
  EXPECT_TRUE(is(err, stop));
  EXPECT_EQ(size, 5);
}

TEST(MemWalk, SameRulesInMemory) {
  test::memFilesystem fs;
  fs.put("/r/b/z", "z");
  fs.put("/r/a", "a");
  ASSERT_FALSE(fs.mkdirAll("/r/c", 0755));
  std::vector<std::string> want = {"d /r", "f /r/a", "d /r/b", "f /r/b/z", "d /r/c"};
  EXPECT_EQ(walkPaths(fs, "/r"), want);
}

TEST(ReadFile, BoundedBothWays) {
  test::tempDir dir;
  test::writeFile(dir / "f", "12345");
  osFilesystem fs;
  auto [ok, err] = fs.readFile(dir / "f", 5);
  EXPECT_FALSE(err);
  EXPECT_EQ(ok, "12345");
  auto [big, err2] = fs.readFile(dir / "f", 4);
  EXPECT_TRUE(err2);
  EXPECT_EQ(err2.text(), "read " + (dir / "f") + ": file too large");
  auto [none, err3] = fs.readFile(dir / "missing", 4);
  EXPECT_TRUE(is(err3, ENOENT));
  EXPECT_EQ(err3.text(), "open " + (dir / "missing") + ": no such file or directory");
}

// A pipe (even one whose writer has something to say), a socket or a device is no document.
TEST(ReadFile, OnlyRegularFilesAreRead) {
  test::tempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  osFilesystem fs;
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    auto [data, err] = fs.readFile(path, 100);
    EXPECT_EQ(err.text(), "read " + path + ": not a regular file");
    EXPECT_EQ(data, "");
  }
  ::close(writer);
  ::close(reader);
  // Kernel files are regular, and read.
  auto [proc, perr] = fs.readFile("/proc/" + std::to_string(::getpid()) + "/stat", 4096);
  EXPECT_FALSE(perr) << perr.text();
  EXPECT_FALSE(proc.empty());
}

TEST(ReadDir, SortedWithTypes) {
  test::tempDir dir;
  test::writeFile(dir / "b", "");
  test::mkdirs(dir / "a");
  test::writeFile(dir / "C", "");
  auto [entries, err] = osFilesystem().readDir(dir.path());
  ASSERT_FALSE(err);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "C");
  EXPECT_EQ(entries[1].name, "a");
  EXPECT_EQ(entries[1].type, static_cast<mode_t>(S_IFDIR));
  EXPECT_EQ(entries[2].type, static_cast<mode_t>(S_IFREG));
}

}  // namespace
}  // namespace ks

namespace ks {
namespace {

// Removes a nest of single "d" directories that is deeper than any path can name.
void removeNest(int dirfd, int levels) {
  if (levels == 0) return;
  int sub = ::openat(dirfd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return;
  removeNest(sub, levels - 1);
  ::unlinkat(sub, "f", 0);
  ::close(sub);
  ::unlinkat(dirfd, "d", AT_REMOVEDIR);
}

// Holds the soft descriptor limit at `n` for a scope, so that a deep walk is tested the same way
// on every machine.
struct fileLimit {
  explicit fileLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit low = saved;
    low.rlim_cur = n;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~fileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  struct rlimit saved;
};

// Makes `levels` directories "d" inside each other below `top`, with a file `leaf` at the
// bottom.
void makeNest(int top, int levels, const char* leaf) {
  int cur = ::dup(top);
  for (int i = 0; i < levels; i++) {
    ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
    int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  ::close(::openat(cur, leaf, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(cur);
}

// A walk needs a fixed number of descriptors however deep the tree: a file at the bottom of a
// nest far deeper than the descriptor limit is still found (it once stopped silently).
TEST(OsWalk, NestDeeperThanTheDescriptorLimitIsWalkedToTheBottom) {
  test::tempDir dir;
  const int levels = 1100;
  int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  makeNest(top, levels, "f");
  int dirs = 0, errors = 0;
  std::string found;
  {
    fileLimit limit(128);
    error err = osFilesystem().walk(dir.path(), [&](const walkEntry& e) {
      if (e.err())
        errors++;
      else if (e.isDir())
        dirs++;
      else
        found = e.path();
      return error();
    });
    EXPECT_FALSE(err) << err.text();
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(dirs, levels + 1);
  std::string want = dir.path();
  for (int i = 0; i < levels; i++) want += "/d";
  EXPECT_EQ(found, want + "/f");
  removeNest(top, levels);
  ::close(top);
}

// Descriptors open in this process.
int64_t openDescriptors() {
  int64_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* de = ::readdir(d))
    if (de->d_name[0] != '.') n++;
  ::closedir(d);
  return n - 1;  // less the listing's own
}

// With a descriptor limit that leaves room for fewer than 64 held levels, a nest deeper than
// the room is still walked to its bottom, and the callback can still open the file it finds
// there (a fixed 64 levels ran out of descriptors part way and left the rest out).
TEST(OsWalk, HeldLevelsFollowTheDescriptorLimit) {
  test::tempDir dir;
  const int levels = 200;
  int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  makeNest(top, levels, "f");
  const int64_t inUse = openDescriptors();
  ASSERT_GT(inUse, 0);
  int errors = 0;
  std::string found;
  bool opened = false;
  {
    fileLimit limit(static_cast<rlim_t>(inUse + 40));
    error err = osFilesystem().walk(dir.path(), [&](const walkEntry& e) {
      if (e.err()) {
        if (errors++ == 0) ADD_FAILURE() << e.err().text().substr(0, 200);
      } else if (e.isRegular()) {
        found = e.path();
        auto [f, oerr] = e.open(O_RDONLY);
        opened = !oerr;
      }
      return error();
    });
    EXPECT_FALSE(err) << err.text();
  }
  EXPECT_EQ(errors, 0);
  std::string want = dir.path();
  for (int i = 0; i < levels; i++) want += "/d";
  EXPECT_EQ(found, want + "/f");
  EXPECT_TRUE(opened);
  removeNest(top, levels);
  ::close(top);
}

// A directory the walk cannot open comes back with the reason; for want of descriptors it
// counts as not entered (its subtree went unwalked), gone before the walk reached it it does
// not.
TEST(OsWalk, DirectoriesNotEnteredAreToldFromDirectoriesGone) {
  test::tempDir dir;
  test::writeFile(dir / "full/inner/f", "x");
  test::writeFile(dir / "gone/inner/f", "x");
  const int64_t inUse = openDescriptors();
  ASSERT_GT(inUse, 0);
  std::vector<int> hog;
  std::map<std::string, std::pair<int, bool>> again;  // path -> errno, notEntered
  std::vector<std::string> seen;
  {
    fileLimit limit(static_cast<rlim_t>(inUse + 40));
    error err = osFilesystem().walk(dir.path(), [&](const walkEntry& e) {
      if (e.err()) {
        again[e.path()] = {e.err().errnum(), notEntered(e)};
        for (int fd : hog) ::close(fd);
        hog.clear();
        return error();
      }
      seen.push_back(e.path());
      // The callback takes every descriptor left, as a callback's own work may.
      if (e.path() == dir / "full")
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
      if (e.path() == dir / "gone") {
        error rerr = osFilesystem().removeAll(dir / "gone");
        EXPECT_FALSE(rerr) << rerr.text();
      }
      return error();
    });
    EXPECT_FALSE(err) << err.text();
  }
  for (int fd : hog) ::close(fd);
  EXPECT_EQ(again, (std::map<std::string, std::pair<int, bool>>{{dir / "full", {EMFILE, true}},
                                                                {dir / "gone", {ENOENT, false}}}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), dir / "full/inner"), 0);
}

TEST(OsWalk, NestDeeperThanThePathLimitIsCutNotFollowedToTheEnd) {
  fileLimit limit(128);
  test::tempDir dir;
  const int levels = maxWalkDepth + 100;
  int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  makeNest(top, levels, "f");

  int dirs = 0, errors = 0, files = 0;
  error err = osFilesystem().walk(dir.path(), [&](const walkEntry& e) {
    if (e.err()) {
      errors++;
      EXPECT_TRUE(is(e.err(), ENAMETOOLONG)) << e.err().text().substr(0, 80);
    } else if (e.isDir()) {
      dirs++;
    } else {
      files++;
    }
    return error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(dirs, maxWalkDepth + 1);  // the root and the levels the walk may enter
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(files, 0);
  removeNest(top, levels);
  ::close(top);
}

// Which links a path may pass through: only one that root made in a directory no one else
// may write. Everything else, at any place in the path, refuses the path.
TEST(OsPaths, OnlyAdministratorsLinksAreFollowed) {
  test::tempDir dir;
  test::testUser u("ksfslink");
  const std::string target = dir / "target";
  test::writeFile(target + "/wp-config.php", "secret");
  const std::string home = dir / "home";
  test::mkdirs(home, 0755);
  test::chownPath(home, u.uid(), u.gid());
  ASSERT_TRUE(test::asUser(u, [&] {
    return ::symlink(target.c_str(), (home + "/userlink").c_str()) == 0 &&
           ::symlink((target + "/wp-config.php").c_str(), (home + "/filelink").c_str()) == 0;
  }));
  // Root's own links: in a root directory (followed), in the user's directory and in a
  // directory its group may write (not followed).
  ASSERT_EQ(::symlink(target.c_str(), (dir / "adminlink").c_str()), 0);
  ASSERT_EQ(::symlink("target", (dir / "relative").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (home + "/rootlink").c_str()), 0);
  test::mkdirs(dir / "shared", 0775);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "shared/rootlink").c_str()), 0);

  osFilesystem fs;
  struct pathCase {
    std::string path;
    bool followed;
  };
  for (const auto& c : std::vector<pathCase>{
           {dir / "adminlink/wp-config.php", true},
           {dir / "relative/wp-config.php", true},
           {home + "/userlink/wp-config.php", false},
           {home + "/rootlink/wp-config.php", false},
           {dir / "shared/rootlink/wp-config.php", false},
           {home + "/filelink", false},
       }) {
    SCOPED_TRACE(c.path);
    auto [fi, serr] = fs.stat(c.path);
    auto [fi2, lerr] = fs.lstat(c.path);
    auto [content, rerr] = fs.readFile(c.path, 100);
    auto [real, eerr] = fs.evalSymlinks(c.path);
    if (c.followed) {
      EXPECT_FALSE(serr) << serr.text();
      EXPECT_FALSE(lerr) << lerr.text();
      EXPECT_EQ(content, "secret");
      EXPECT_EQ(real, target + "/wp-config.php");
    } else {
      EXPECT_TRUE(is(serr, errUnsafeLink)) << serr.text();
      EXPECT_TRUE(is(rerr, errUnsafeLink)) << rerr.text();
      EXPECT_TRUE(is(eerr, errUnsafeLink)) << eerr.text();
      EXPECT_TRUE(content.empty());
      // A final link is looked at, never through; a link above it refuses the path.
      if (c.path == home + "/filelink")
        EXPECT_TRUE(!lerr && fi2.isSymlink()) << lerr.text();
      else
        EXPECT_TRUE(is(lerr, errUnsafeLink)) << lerr.text();
    }
  }

  // A root that is the user's link is reported as a link and not entered; one that passes
  // through it is empty: only the error comes back.
  test::mkdirs(target + "/inner");
  test::writeFile(target + "/inner/f", "x");
  EXPECT_EQ(walkPaths(fs, home + "/userlink"),
            (std::vector<std::string>{"l " + home + "/userlink"}));
  EXPECT_EQ(walkPaths(fs, home + "/userlink/inner"),
            (std::vector<std::string>{"! " + home + "/userlink/inner"}));
  auto [entries, derr] = fs.readDir(home + "/userlink");
  EXPECT_TRUE(is(derr, errUnsafeLink)) << derr.text();
  EXPECT_EQ(fs.removeAll(home + "/userlink/wp-config.php").errnum(), 0);
  EXPECT_EQ(test::readFile(target + "/wp-config.php"), "secret");
}

}  // namespace
}  // namespace ks
