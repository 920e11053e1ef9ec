#include "scrubber/restore/restore_os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::exists;
using test::readFile;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

bool hasTemporary(const std::string& dir) {
  for (const std::string& n : namesIn(dir))
    if (n.rfind(".ksr-restore.", 0) == 0) return true;
  return false;
}

uniqueFd openDir(const std::string& path) {
  uniqueFd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(d.valid()) << path;
  return d;
}

// A run with one quarantined file, and a user whose site directory the entries go back to.
class restoreOS : public ::testing::Test {
 protected:
  restoreOS()
      : tr(tmp.path()), u(test::userForThisTest("ksro")), other(test::userForThisTest("ksrx")) {
    test::writeOwnedFile(tmp.path(), site + "/.keep", "", 0644, u);
  }

  // A "moved" row for <site>/<name> whose blob holds `content` (none when empty).
  manifestEntry row(const std::string& name, const std::string& content = "<?php echo 1;\n") {
    manifestEntry e;
    e.Action = "moved";
    e.Reason = "test";
    e.Path = joinPath(site, name);
    e.SHA = sha256Hex(content);
    e.Owner = u.name();
    e.UID = std::to_string(u.uid());
    e.GID = std::to_string(u.gid());
    e.Mode = "0640";
    e.Size = std::to_string(content.size());
    if (!content.empty()) {
      e.Blob = blobPathFor(tr.r.runDir, e.SHA);
      test::writeFile(e.Blob, content, 0600);
    }
    return e;
  }

  test::tempDir tmp;
  test::testRun tr;
  test::testUser u, other;
  const std::string site = tmp / "home/site";
};

TEST_F(restoreOS, takenNamesGetTheNextFreeVariantAndAPrivateMode) {
  struct {
    const char* what;
    std::vector<std::string> taken;  // files put there before the restore
    bool danglingLink;               // x.php is a link to nowhere
    std::string want;
    mode_t mode;
  } cases[] = {
      {"free", {}, false, "x.php", 0640},
      {"taken", {"x.php"}, false, "x.php.restored", 0600},
      {"both taken", {"x.php", "x.php.restored"}, false, "x.php.restored.1", 0600},
      {"three taken",
       {"x.php", "x.php.restored", "x.php.restored.1"},
       false,
       "x.php.restored.2",
       0600},
      {"dangling link", {}, true, "x.php.restored", 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / fmt::format("home/case{}", n++);
    test::writeOwnedFile(tmp.path(), dir + "/.keep", "", 0644, u);
    for (const std::string& t : c.taken)
      test::writeOwnedFile(tmp.path(), dir + "/" + t, "old", 0644, u);
    if (c.danglingLink) {
      ASSERT_EQ(::symlink("/nonexistent/x", (dir + "/x.php").c_str()), 0);
    }
    manifestEntry e = row("x.php");
    e.Path = dir + "/x.php";
    auto [written, err] = restoreEntryOS(tr.r, e);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(written, dir + "/" + c.want);
    EXPECT_EQ(readFile(written), "<?php echo 1;\n");
    struct stat st = statOf(written);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, u.uid());
    EXPECT_EQ(st.st_gid, u.gid());
    for (const std::string& t : c.taken) EXPECT_EQ(readFile(dir + "/" + t), "old") << t;
    if (c.danglingLink) {
      EXPECT_TRUE(S_ISLNK(statOf(dir + "/x.php").st_mode));
    }
    EXPECT_FALSE(hasTemporary(dir));
  }
}

TEST_F(restoreOS, parentOwnership) {
  const std::string theirs = tmp / "home/theirs";
  const std::string shared = tmp / "home/shared";
  test::writeOwnedFile(tmp.path(), theirs + "/.keep", "", 0644, other);
  test::writeOwnedFile(tmp.path(), shared + "/.keep", "", 0644, other);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The user's own link to the user's own directory: resolved, and the real path is written.
  ASSERT_EQ(::symlink(site.c_str(), (tmp / "home/via-link").c_str()), 0);

  struct {
    std::string dir, wantWritten, wantErr;
  } cases[] = {
      {theirs, "",
       "parent " + theirs + " is owned by " + other.name() + " but the entry belongs to " +
           u.name() + ": refusing " + "to write there"},
      {shared, shared + "/x.php", ""},
      {tmp / "home/via-link", site + "/x.php", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    manifestEntry e = row("x.php");
    e.Path = c.dir + "/x.php";
    auto [written, err] = restoreEntryOS(tr.r, e);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.text(), c.wantErr);
      EXPECT_EQ(namesIn(c.dir), std::set<std::string>{".keep"});
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(written, c.wantWritten);
    EXPECT_EQ(statOf(written).st_uid, u.uid());
  }
}

TEST_F(restoreOS, rowsThatCannotBePlaced) {
  manifestEntry root = row("x.php");
  root.Path = "/";
  root.Owner = "root";
  manifestEntry missing = row("x.php");
  missing.Path = tmp / "home/gone/x.php";

  auto [w1, e1] = restoreEntryOS(tr.r, root);
  EXPECT_EQ(e1.text(), "invalid destination name \"/\"");
  auto [w2, e2] = restoreEntryOS(tr.r, missing);
  EXPECT_EQ(e2.text(), "parent of " + missing.Path + ": lstat " + tmp / "home/gone" +
                           ": no such file or directory");
  EXPECT_TRUE(w1.empty() && w2.empty());
}

TEST(validNameTest, singleElementsOnly) {
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("/"),
                          std::string("a/b"), std::string("a\0b", 3)})
    EXPECT_EQ(validName(bad).text(), "invalid destination name " + quote(bad)) << bad;
  for (std::string good : {"x.php", "..x", "...", ".htaccess"})
    EXPECT_FALSE(validName(good)) << good;
}

TEST_F(restoreOS, rowWithoutBlobIsAnEmptyFileWithTheRecordedOwner) {
  struct {
    std::string uid, gid;
    uid_t wantUID;
  } cases[] = {
      {std::to_string(u.uid()), std::to_string(u.gid()), u.uid()},
      {"-", "-", 0},  // no ids recorded: no chown, the file stays root's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    manifestEntry e = row("empty-" + c.uid + ".php", "");
    e.UID = c.uid;
    e.GID = c.gid;
    ASSERT_EQ(e.Blob, "-");
    auto [written, err] = restoreEntryOS(tr.r, e);
    ASSERT_FALSE(err) << err.text();
    struct stat st = statOf(written);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, c.wantUID);
  }
}

TEST_F(restoreOS, directoryRows) {
  manifestEntry e = row("cache", "");
  e.Action = "moved-dir";
  e.Mode = "0751";
  e.Size = "dir";
  auto [w1, e1] = restoreEntryOS(tr.r, e);
  ASSERT_FALSE(e1) << e1.text();
  auto [w2, e2] = restoreEntryOS(tr.r, e);
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(w1, site + "/cache");
  EXPECT_EQ(w2, site + "/cache.restored");
  struct stat s1 = statOf(w1), s2 = statOf(w2);
  EXPECT_TRUE(S_ISDIR(s1.st_mode) && S_ISDIR(s2.st_mode));
  EXPECT_EQ(s1.st_mode & 07777, 0751u);
  EXPECT_EQ(s2.st_mode & 07777, 0700u);
  EXPECT_EQ(s1.st_uid, u.uid());
  EXPECT_EQ(s2.st_gid, u.gid());

  // Called on a taken name it never reuses what is there.
  uniqueFd d = openDir(site);
  EXPECT_EQ(placeDirAt(d.get(), "cache", 0755, -1, -1, false).text(), "mkdir cache: file exists");
  EXPECT_EQ(statOf(w1).st_mode & 07777, 0751u);
}

// Without O_TMPFILE the file is made under the temporary name, which is gone afterwards; and
// while the content is copied no name but that one exists.
TEST_F(restoreOS, namedFallbackLeavesNoTemporary) {
  slotGuard noTmpfile(slots::openTmpfile, [](int, mode_t) {
    errno = EOPNOTSUPP;
    return -1;
  });
  auto realCopy = slots::copyData;
  std::set<std::string> duringCopy;
  slotGuard watch(slots::copyData, [&](file& in, file& out, const auto& sink) {
    duringCopy = namesIn(site);
    return realCopy(in, out, sink);
  });
  auto [written, err] = restoreEntryOS(tr.r, row("x.php"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(duringCopy, (std::set<std::string>{".keep", ".ksr-restore.x.php.tmp"}));
  EXPECT_EQ(readFile(written), "<?php echo 1;\n");
  EXPECT_EQ(statOf(written).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(written).st_uid, u.uid());
  EXPECT_EQ(namesIn(site), (std::set<std::string>{".keep", "x.php"}));
}

TEST_F(restoreOS, anonymousFileHasNoNameUntilItIsWhole) {
  auto realCopy = slots::copyData;
  std::set<std::string> duringCopy;
  slotGuard watch(slots::copyData, [&](file& in, file& out, const auto& sink) {
    duringCopy = namesIn(site);
    return realCopy(in, out, sink);
  });
  auto [written, err] = restoreEntryOS(tr.r, row("x.php"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(duringCopy, std::set<std::string>{".keep"});
  EXPECT_EQ(readFile(written), "<?php echo 1;\n");
}

TEST_F(restoreOS, failedCopyLeavesNothingOnEitherRoute) {
  for (bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous" : "named");
    auto realTmpfile = slots::openTmpfile;
    slotGuard tmpfile(slots::openTmpfile, [&](int dirfd, mode_t mode) {
      return anonymous ? realTmpfile(dirfd, mode) : -1;
    });
    slotGuard failing(slots::copyData, [](file&, file&, const auto&) {
      return std::pair<int64_t, error>{0, pathError("write", "x", EIO)};
    });
    auto [written, err] = restoreEntryOS(tr.r, row("x.php"));
    EXPECT_EQ(err.text(), "write x: input/output error");
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(namesIn(site), std::set<std::string>{".keep"});
  }
}

TEST_F(restoreOS, blobsThatNoLongerHoldTheContentAreRefused) {
  const std::string content = "<?php echo 1;\n";
  const std::string otherSHA = sha256Hex("something else");
  struct {
    const char* what;
    std::string blobName;  // the digest the blob is stored under
    std::string bytes;     // what the blob holds now
  } cases[] = {
      {"altered after the run", sha256Hex(content), "<?php evil();\n"},
      {"content moved under another digest", otherSHA, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manifestEntry e = row("x.php", "");
    e.SHA = sha256Hex(content);
    e.Blob = blobPathFor(tr.r.runDir, c.blobName);
    test::writeFile(e.Blob, c.bytes, 0600);
    auto [written, err] = restoreEntryOS(tr.r, e);
    EXPECT_EQ(err.text(), "blob " + e.Blob + " does not hold the recorded content");
    EXPECT_EQ(namesIn(site), std::set<std::string>{".keep"});
  }

  // A blob replaced by a link is not even opened.
  manifestEntry e = row("y.php");
  ASSERT_EQ(::unlink(e.Blob.c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "home/site/.keep").c_str(), e.Blob.c_str()), 0);
  auto [written, err] = restoreEntryOS(tr.r, e);
  EXPECT_EQ(err.text(), e.Blob + ": blob is not a regular file (Lrwxrwxrwx)");
  EXPECT_EQ(namesIn(site), std::set<std::string>{".keep"});
}

// The free name is a first guess only: a name that appears before the link stays as it is.
TEST_F(restoreOS, linkingNeverReplaces) {
  test::writeOwnedFile(tmp.path(), site + "/x.php", "theirs", 0644, u);
  uniqueFd d = openDir(site);

  uniqueFd anon(slots::openTmpfile(d.get(), 0600));
  ASSERT_TRUE(anon.valid());
  error lerr = linkFd(anon.get(), d.get(), "x.php");
  EXPECT_TRUE(is(lerr, EEXIST)) << lerr.text();

  manifestEntry e = row("x.php");
  error perr = placeFileAt(d.get(), "x.php", e.Blob, 0640, u.uid(), u.gid(), false, e.SHA);
  EXPECT_EQ(perr.text(), "place x.php: file exists");
  EXPECT_TRUE(is(perr, EEXIST));
  EXPECT_EQ(readFile(site + "/x.php"), "theirs");
  EXPECT_EQ(namesIn(site), (std::set<std::string>{".keep", "x.php"}));
}

// unlinkIfSame removes a temporary name only while it is still the file being made.
TEST_F(restoreOS, unlinkIfSameSparesAnotherFile) {
  uniqueFd d = openDir(site);
  test::writeFile(site + "/mine", "a", 0600);
  test::writeFile(site + "/theirs", "b", 0600);
  uniqueFd mine(::open((site + "/mine").c_str(), O_RDONLY | O_CLOEXEC));
  unlinkIfSame(d.get(), "theirs", mine.get());
  EXPECT_TRUE(exists(site + "/theirs"));
  unlinkIfSame(d.get(), "mine", mine.get());
  EXPECT_FALSE(exists(site + "/mine"));
}

// The owner swaps a directory of the path for a link to root's directory: what the link leads
// to is not the owner's, so nothing is written there.
TEST_F(restoreOS, swappedParentIsRefused) {
  const std::string rootDir = tmp / "rootonly";
  test::mkdirs(rootDir, 0755);
  test::writeOwnedFile(tmp.path(), site + "/sub/.keep", "", 0644, u);
  ASSERT_TRUE(test::asUser(u, [&] {
    return ::rename((site + "/sub").c_str(), (site + "/sub.old").c_str()) == 0 &&
           ::symlink(rootDir.c_str(), (site + "/sub").c_str()) == 0;
  }));
  manifestEntry e = row("x.php");
  e.Path = site + "/sub/x.php";
  auto [written, err] = restoreEntryOS(tr.r, e);
  EXPECT_EQ(err.text(), "parent " + rootDir + " is owned by root but the entry belongs to " +
                            u.name() +
                            ": refusing to "
                            "write there");
  EXPECT_TRUE(namesIn(rootDir).empty());
}

// While a directory is made, its owner keeps exchanging the new name with a root-owned
// directory of theirs that holds root's file: the mode and owner of the row go only to the
// directory just made, never to the one swapped in.
TEST_F(restoreOS, directorySwappedInAfterTheMkdirIsNotHandedOver) {
  const std::string rootDir = site + "/rootdir";
  test::writeFile(rootDir + "/secret", "root's", 0600);
  ASSERT_EQ(::chmod(rootDir.c_str(), 0700), 0);
  uniqueFd pinned(::open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(pinned.valid());
  uniqueFd d = openDir(site);

  pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (::setgid(u.gid()) != 0 || ::setuid(u.uid()) != 0) ::_exit(2);
    for (;;) (void)::renameat2(d.get(), "d", d.get(), "rootdir", RENAME_EXCHANGE);
  }
  // Until the swap has landed in the window a few times, or twenty seconds have passed.
  int refused = 0, tries = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; refused < 3 && std::chrono::steady_clock::now() < end; i++, tries++) {
    error err = placeDirAt(d.get(), "d", 0777, u.uid(), u.gid(), false);
    if (err && is(err, EEXIST) && err.text().starts_with("open ")) refused++;
    struct stat st {};
    ASSERT_EQ(::fstat(pinned.get(), &st), 0);
    if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
      ::kill(swapper, SIGKILL);
      ::waitpid(swapper, nullptr, 0);
      FAIL() << "root's directory was handed over on try " << i << ": uid " << st.st_uid << " mode "
             << std::oct << (st.st_mode & 07777);
    }
    // Put things back: the directory made goes, root's gets its own name again.
    for (const char* n : {"d", "rootdir"}) {
      struct stat ns {};
      if (::fstatat(d.get(), n, &ns, AT_SYMLINK_NOFOLLOW) == 0 && ns.st_ino != st.st_ino)
        (void)::unlinkat(d.get(), n, AT_REMOVEDIR);
    }
    struct stat ns {};
    if (::fstatat(d.get(), "d", &ns, AT_SYMLINK_NOFOLLOW) == 0 && ns.st_ino == st.st_ino)
      (void)::renameat(d.get(), "d", d.get(), "rootdir");
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  std::cout << "[ restore  ] " << tries << " tries, " << refused << " swapped directories refused"
            << std::endl;
  EXPECT_GT(refused, 0) << "the swap never landed between the mkdir and the open";
}

TEST_F(restoreOS, longNamesNeedNoTemporaryName) {
  const std::string name(250, 'n');  // no room for ".ksr-restore.<name>.tmp"
  auto [written, err] = restoreEntryOS(tr.r, row(name));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(written, site + "/" + name);

  slotGuard noTmpfile(slots::openTmpfile, [](int, mode_t) { return -1; });
  auto [w2, e2] = restoreEntryOS(tr.r, row(std::string(251, 'n')));
  EXPECT_TRUE(is(e2, ENAMETOOLONG)) << e2.text();
  EXPECT_EQ(e2.message().rfind("create .ksr-restore.", 0), 0u) << e2.text();
}

TEST_F(restoreOS, failuresCloseEveryDescriptor) {
  test::writeOwnedFile(tmp.path(), tmp / "home/theirs/.keep", "", 0644, other);
  manifestEntry refused = row("x.php");
  refused.Path = tmp / "home/theirs/x.php";
  manifestEntry altered = row("y.php");
  test::writeFile(altered.Blob, "changed", 0600);

  const int before = test::openDescriptors();
  EXPECT_TRUE(restoreEntryOS(tr.r, refused).second);
  EXPECT_TRUE(restoreEntryOS(tr.r, altered).second);
  {
    slotGuard noTmpfile(slots::openTmpfile, [](int, mode_t) { return -1; });
    slotGuard failing(slots::copyData, [](file&, file&, const auto&) {
      return std::pair<int64_t, error>{0, error::make("copy failed")};
    });
    EXPECT_TRUE(restoreEntryOS(tr.r, row("z.php")).second);
  }
  test::writeOwnedFile(tmp.path(), site + "/w.php", "theirs", 0644, u);
  {
    uniqueFd d = openDir(site);
    manifestEntry w = row("w.php");
    EXPECT_TRUE(placeFileAt(d.get(), "w.php", w.Blob, 0640, -1, -1, false, w.SHA));
  }
  EXPECT_EQ(test::openDescriptors(), before);
}

}  // namespace
}  // namespace ks
