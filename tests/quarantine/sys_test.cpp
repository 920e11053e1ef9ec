/*
 * Tests for the quarantine system-call wrappers, each run in a fresh temporary tree: `dir/file`
 * holds "content", and `dirlink` is a symlink to `dir`. The `sys*` calls are checked to return the
 * kernel's errno unchanged, with 0 meaning success and a valid descriptor only on success. The
 * `os*` helpers, `openDirNoFollow` and `chownPath` return an error whose text reads "<operation>
 * <path>: <message>" and which `is()` can match against an errno. The remaining cases cover
 * `openTmpfile`, which makes an unnamed file, and `chownPath`, which acts on a link itself and
 * does nothing for a filesystem that is not the operating system's.
 */
#include "scrubber/quarantine/sys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/slots.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::tempDir;

// Every path is derived from `tmp`. The file is written before the link is made, so the link
// always has an existing target.
struct sysFixture : ::testing::Test {
  tempDir tmp;
  std::string dir = tmp / "dir";
  std::string file = tmp / "dir/file";
  std::string dirLink = tmp / "dirlink";
  void SetUp() override {
    test::writeFile(file, "content");
    // The link target is the absolute path of `dir`, so resolving anything through `dirLink`
    // yields a path under `tmp/dir`.
    ASSERT_EQ(::symlink(dir.c_str(), dirLink.c_str()), 0);
  }
};

// A `want` of 0 expects success with a valid descriptor; any other value expects exactly that
// errno and no descriptor.
TEST_F(sysFixture, openReturnsKernelErrorsUnchanged) {
  struct testCase {
    const char* what;
    std::string path;
    int flags;
    int want;
  } cases[] = {
      {"no-follow on a link to a directory", dirLink, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, ELOOP},
      // With O_DIRECTORY as well the kernel reports the unfollowed link as no directory.
      {"pinning a link as a directory", dirLink, dirNoFollowFlags, ENOTDIR},
      {"directory flag on a regular file", file, O_RDONLY | O_DIRECTORY | O_CLOEXEC, ENOTDIR},
      {"missing name", tmp / "dir/missing", fileNoFollowFlags, ENOENT},
      {"plain directory", dir, dirNoFollowFlags, 0},
  };
  for (const auto& c : cases) {
    auto [fd, err] = sysOpen(c.path, c.flags, 0);
    EXPECT_EQ(err, c.want) << c.what;
    // The descriptor is valid exactly when there was no error, so a failed open leaves nothing to
    // close.
    EXPECT_EQ(fd.valid(), c.want == 0) << c.what;
  }
}

TEST_F(sysFixture, descriptorRelativeCalls) {
  auto [d, err] = sysOpen(dir, dirNoFollowFlags, 0);
  ASSERT_EQ(err, 0);

  // The name is resolved relative to the directory descriptor, not to the current directory.
  auto [f, ferr] = sysOpenat(d.get(), "file", fileNoFollowFlags, 0);
  ASSERT_EQ(ferr, 0);
  struct stat st, st2;
  ASSERT_EQ(sysFstat(f.get(), st), 0);
  // 7 is the length of "content".
  EXPECT_EQ(st.st_size, 7);
  ASSERT_EQ(sysFstatat(d.get(), "file", st2, AT_SYMLINK_NOFOLLOW), 0);
  // `fstat` on the open descriptor and `fstatat` by name must both report the same inode.
  EXPECT_EQ(st.st_ino, st2.st_ino);
  EXPECT_EQ(sysFstatat(d.get(), "nope", st2, AT_SYMLINK_NOFOLLOW), ENOENT);

  ASSERT_EQ(sysFchmod(f.get(), 0640), 0);
  // Giving a file to arbitrary ids needs ownership-changing privilege, and this test asserts that
  // the call succeeds.
  ASSERT_EQ(sysFchown(f.get(), 12345, 23456), 0);
  ASSERT_EQ(sysFstat(f.get(), st), 0);
  // The mask keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);

  // Name the open inode a second time, as the blob store does.
  ASSERT_EQ(sysLinkat(f.get(), "", d.get(), "second", AT_EMPTY_PATH), 0);
  EXPECT_EQ(test::readFile(tmp / "dir/second"), "content");
  // A second link under an existing name fails with `EEXIST` rather than replacing the name.
  EXPECT_EQ(sysLinkat(f.get(), "", d.get(), "second", AT_EMPTY_PATH), EEXIST);

  ASSERT_EQ(sysMkdirat(d.get(), "sub", 0700), 0);
  EXPECT_EQ(sysMkdirat(d.get(), "sub", 0700), EEXIST);
  test::writeFile(tmp / "dir/sub/inner", "x");
  // `sub` now holds `inner`, so removing it as a directory must fail.
  EXPECT_EQ(sysUnlinkat(d.get(), "sub", AT_REMOVEDIR), ENOTEMPTY);
  EXPECT_EQ(sysUnlinkat(d.get(), "second", 0), 0);
  EXPECT_FALSE(test::exists(tmp / "dir/second"));
  // Removing the name again reports that it is gone.
  EXPECT_EQ(sysUnlinkat(d.get(), "second", 0), ENOENT);
}

TEST_F(sysFixture, evalSymlinksResolvesEveryLink) {
  // The path leads through `dirLink`, and the result must be the fixture's real path of the file.
  auto [p, err] = sysEvalSymlinks(dirLink + "/file");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(p, file);
  auto [p2, err2] = sysEvalSymlinks(dirLink + "/missing");
  EXPECT_EQ(err2, ENOENT);
  // On failure the returned path is empty.
  EXPECT_EQ(p2, "");
}

TEST_F(sysFixture, pathOperations) {
  // `osLstat` does not follow the link, so the link itself is reported.
  auto [fi, err] = osLstat(dirLink);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(fi.isSymlink());
  auto [fi2, err2] = osLstat(tmp / "missing");
  EXPECT_EQ(err2.text(), "lstat " + tmp / "missing" + ": no such file or directory");

  auto [fd, oerr] = osOpen(file);
  ASSERT_FALSE(oerr) << oerr.text();
  // `osOpen` sets close-on-exec on the descriptor it returns.
  EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  char buf[16];
  // The 16-byte buffer exceeds the 7-byte content, so one read returns all of it.
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 7);
  EXPECT_FALSE(fileSync(fd.get()));
  auto [fd2, oerr2] = osOpen(tmp / "missing");
  EXPECT_FALSE(fd2.valid());
  // `is()` finds the errno under the wrapped text.
  EXPECT_TRUE(is(oerr2, ENOENT));
  EXPECT_EQ(oerr2.text(), "open " + tmp / "missing" + ": no such file or directory");
}

TEST_F(sysFixture, osRemove) {
  test::mkdirs(tmp / "empty");
  test::mkdirs(tmp / "full/x");
  EXPECT_FALSE(osRemove(tmp / "empty"));
  EXPECT_FALSE(test::exists(tmp / "empty"));
  EXPECT_FALSE(osRemove(file));
  EXPECT_FALSE(test::exists(file));
  // A link goes, never its target.
  EXPECT_FALSE(osRemove(dirLink));
  EXPECT_TRUE(test::exists(dir));

  // Removal is not recursive; a non-empty directory is left in place.
  error e = osRemove(tmp / "full");
  EXPECT_TRUE(is(e, ENOTEMPTY)) << e.text();
  EXPECT_EQ(e.text(), "remove " + tmp / "full" + ": directory not empty");
  error e2 = osRemove(tmp / "missing");
  EXPECT_EQ(e2.text(), "remove " + tmp / "missing" + ": no such file or directory");
}

TEST_F(sysFixture, openDirNoFollowRefusesLinksAnywhere) {
  test::mkdirs(tmp / "dir/a/b");
  auto [fd, err] = openDirNoFollow(tmp / "dir/a/b");
  ASSERT_FALSE(err) << err.text();
  struct stat a, b;
  ASSERT_EQ(::fstat(fd.get(), &a), 0);
  ASSERT_EQ(::stat((tmp / "dir/a/b").c_str(), &b), 0);
  // The descriptor must name the same inode as a path lookup of the same directory.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // The root directory is accepted on its own.
  auto [rootFd, rerr] = openDirNoFollow("/");
  EXPECT_FALSE(rerr);
  EXPECT_TRUE(rootFd.valid());

  // A link anywhere fails the open, as ELOOP or ENOTDIR depending on the kernel.
  constexpr int link = -1;
  struct testCase {
    std::string path;
    int want;
  } cases[] = {
      {dirLink + "/a/b", link},  // a link in the middle
      {dirLink, link},           // a link at the end
      {file, ENOTDIR},
      {file + "/x", ENOTDIR},
      {tmp / "dir/a/missing", ENOENT},
      {"relative/path", EINVAL},
      {tmp.path() + "/dir/../dir/a", EINVAL},  // not clean
  };
  for (const auto& c : cases) {
    auto [bad, berr] = openDirNoFollow(c.path);
    EXPECT_FALSE(bad.valid()) << c.path;
    if (c.want == link)
      EXPECT_TRUE(is(berr, ELOOP) || is(berr, ENOTDIR)) << c.path << ": " << berr.text();
    else
      EXPECT_TRUE(is(berr, c.want)) << c.path << ": " << berr.text();
    // Whatever the cause, the text always begins with "open <path>: ".
    EXPECT_TRUE(berr.text().starts_with("open " + c.path + ": ")) << berr.text();
  }
}

TEST_F(sysFixture, openTmpfileMakesAnUnnamedFile) {
  uniqueFd d(::open(dir.c_str(), dirNoFollowFlags));
  ASSERT_TRUE(d.valid());
  int fd = slots::openTmpfile(d.get(), 0600);
  // `EOPNOTSUPP` or `EISDIR` means the filesystem lacks `O_TMPFILE`, and the test is skipped
  // rather than failed.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
    GTEST_SKIP() << "filesystem without O_TMPFILE";
  ASSERT_GE(fd, 0);
  uniqueFd f(fd);
  struct stat st;
  ASSERT_EQ(::fstat(f.get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A link count of 0 means the file has no name in any directory, yet it is still writable.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(::write(f.get(), "x", 1), 1);
  // An invalid directory descriptor yields -1.
  EXPECT_EQ(slots::openTmpfile(-1, 0600), -1);
}

// A filesystem that is not the operating system's; nothing of it is used but its kind.
struct otherFs : osFilesystem {
  bool isOS() const override { return false; }
};

TEST_F(sysFixture, chownPathChangesTheLinkItself) {
  osFilesystem osfs;
  // The owner of the link itself changes, not that of its target.
  ASSERT_FALSE(slots::chownPath(osfs, dirLink, 4321, 4322));
  struct stat l, t;
  ASSERT_EQ(::lstat(dirLink.c_str(), &l), 0);
  ASSERT_EQ(::stat(dirLink.c_str(), &t), 0);
  EXPECT_EQ(l.st_uid, 4321u);
  EXPECT_EQ(l.st_gid, 4322u);
  // The target keeps uid 0, so these tests expect to run as root.
  EXPECT_EQ(t.st_uid, 0u);

  error e = slots::chownPath(osfs, tmp / "missing", 1, 1);
  EXPECT_EQ(e.text(), "lchown " + tmp / "missing" + ": no such file or directory");

  otherFs other;
  // For a filesystem that is not the operating system's, the call changes nothing and reports no
  // error, even for a missing path.
  EXPECT_FALSE(slots::chownPath(other, file, 4321, 4321));
  ASSERT_EQ(::lstat(file.c_str(), &l), 0);
  EXPECT_EQ(l.st_uid, 0u);
  EXPECT_FALSE(slots::chownPath(other, tmp / "missing", 1, 1));
}

}  // namespace
}  // namespace ks
