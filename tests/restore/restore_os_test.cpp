#include "scrubber/restore/restore_os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

using test::statOf;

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

// Every entry below `dir` with its type and mode, owner and size: what a hostile case must
// leave exactly as it was.
void listInto(const std::string& dir, const std::string& rel, std::set<std::string>& out) {
  for (const std::string& n : namesIn(dir)) {
    struct stat st {};
    if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    out.insert(fmt::format("{}/{} {:o} {} {}", rel, n, st.st_mode, st.st_uid, st.st_size));
    if (S_ISDIR(st.st_mode)) listInto(dir + "/" + n, rel + "/" + n, out);
  }
}
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  listInto(dir, "", out);
  return out;
}

// Removes `name` of `dirfd` and all below it, descriptor-relative: for trees whose paths are
// longer than the kernel takes whole.
void removeAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    DIR* d = ::fdopendir(sub);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    for (const std::string& n : names) removeAt(::dirfd(d), n);
    ::closedir(d);
    (void)::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    return;
  }
  (void)::unlinkat(dirfd, name.c_str(), 0);
}

// Opens a path of any length one component at a time from "/".
uniqueFd openLong(const std::string& path, int lastFlags) {
  uniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> comps;
  for (size_t i = 1; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    if (j > i) comps.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (size_t i = 0; i < comps.size() && cur.valid(); i++) {
    const int flags =
        i + 1 == comps.size() ? lastFlags : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    cur.reset(::openat(cur.get(), comps[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  }
  return cur;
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

  struct {
    std::string dir, wantWritten, wantErr;
  } cases[] = {
      {theirs, "",
       "parent " + theirs + " is owned by " + other.name() + " but the entry belongs to " +
           u.name() + ": refusing " + "to write there"},
      {shared, shared + "/x.php", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    manifestEntry e = row("x.php");
    e.Path = c.dir + "/x.php";
    placement p = placeEntryOS(tr.r, e);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(p.err.text(), c.wantErr);
      EXPECT_TRUE(p.lasting);
      EXPECT_EQ(namesIn(c.dir), std::set<std::string>{".keep"});
      continue;
    }
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_FALSE(p.found);
    EXPECT_EQ(p.written, c.wantWritten);
    EXPECT_EQ(statOf(p.written).st_uid, u.uid());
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
  EXPECT_EQ(e2.text(), "parent of " + missing.Path + ": open " + tmp / "home/gone" +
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

// Setgid parents are the hosting layout: a directory row placed there inherits the bit, keeps
// it, and takes a file row in turn, each with the row's owner.
TEST_F(restoreOS, setgidParentTakesADirectoryAndAFileInside) {
  ASSERT_EQ(::chown(site.c_str(), u.uid(), 4242), 0);
  ASSERT_EQ(::chmod(site.c_str(), 02775), 0);
  manifestEntry d = row("uploads", "");
  d.Action = "moved-dir";
  d.Mode = "0750";
  d.Size = "dir";
  placement pd = placeEntryOS(tr.r, d);
  ASSERT_FALSE(pd.err) << pd.err.text();
  EXPECT_EQ(pd.written, site + "/uploads");
  struct stat sd = statOf(pd.written);
  EXPECT_EQ(sd.st_mode & 07777, 02750u);
  EXPECT_EQ(sd.st_uid, u.uid());
  EXPECT_EQ(sd.st_gid, u.gid());

  manifestEntry f = row("uploads/x.php");
  placement pf = placeEntryOS(tr.r, f);
  ASSERT_FALSE(pf.err) << pf.err.text();
  EXPECT_EQ(pf.written, site + "/uploads/x.php");
  struct stat sf = statOf(pf.written);
  EXPECT_EQ(sf.st_mode & 07777, 0640u);
  EXPECT_EQ(sf.st_uid, u.uid());
  EXPECT_EQ(sf.st_gid, u.gid());
  EXPECT_EQ(readFile(pf.written), "<?php echo 1;\n");
}

// A step after the mkdir that fails takes the new directory away again instead of leaving a
// root-owned one under the row's name.
TEST_F(restoreOS, directoryLeftUnfinishedIsRemoved) {
  uniqueFd d = openDir(site);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<uniqueFd> filler;
  {
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(d.get())) >= 0;) filler.emplace_back(fd);
    error err = placeDirAt(d.get(), "cache", 0755, u.uid(), u.gid(), false);
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(is(err, EMFILE)) << err.text();
  }
  EXPECT_EQ(namesIn(site), std::set<std::string>{".keep"});
}

// How the parent is reached: one component at a time, following only a link that root made
// in a directory no user can write; anything else refuses the row for good, and nothing is
// written in the tree the link pointed to.
TEST_F(restoreOS, hostileAndSafeParents) {
  const std::string theirs = tmp / "home/theirs";
  test::writeOwnedFile(tmp.path(), theirs + "/index.php", "theirs", 0644, other);
  test::writeOwnedFile(tmp.path(), site + "/sub/.keep", "", 0644, u);
  test::writeOwnedFile(tmp.path(), site + "/file", "", 0644, u);
  // The owner swaps a directory of the path for a link to another owner's directory, and
  // another for a link to a directory of their own.
  ASSERT_TRUE(test::asUser(u, [&] {
    return ::rename((site + "/sub").c_str(), (site + "/sub.old").c_str()) == 0 &&
           ::symlink(theirs.c_str(), (site + "/sub").c_str()) == 0 &&
           ::symlink((site + "/sub.old").c_str(), (site + "/own").c_str()) == 0;
  }));
  // An administrator's link (/srv/www -> the site), root's in a directory only root writes.
  test::mkdirs(tmp / "srv", 0755);
  ASSERT_EQ(::symlink(site.c_str(), (tmp / "srv/www").c_str()), 0);
  // Root's link, but in a directory the owner can write: the owner could have put it there.
  ASSERT_EQ(::symlink(theirs.c_str(), (site + "/rootlink").c_str()), 0);

  const std::string unsafe = ": passes through a symbolic link that root does not own";
  struct {
    std::string what, path, wantWritten, wantErr;
    bool lasting;
  } cases[] = {
      {"link to another owner's directory", site + "/sub/x.php", "",
       "parent of " + site + "/sub/x.php: open " + site + "/sub" + unsafe, true},
      {"owner's link to their own directory", site + "/own/x.php", "",
       "parent of " + site + "/own/x.php: open " + site + "/own" + unsafe, true},
      {"root's link in the owner's directory", site + "/rootlink/x.php", "",
       "parent of " + site + "/rootlink/x.php: open " + site + "/rootlink" + unsafe, true},
      {"root's link in root's directory", tmp / "srv/www/x.php", site + "/x.php", "", false},
      {"parent is a file", site + "/file/x.php", "",
       "parent of " + site + "/file/x.php: open " + site + "/file: not a directory", true},
      {"missing parent", site + "/gone/deeper/x.php", "",
       "parent of " + site + "/gone/deeper/x.php: open " + site +
           "/gone/deeper: no such file or directory",
       true},
      {"another owner's directory", theirs + "/x.php", "",
       "parent " + theirs + " is owned by " + other.name() + " but the entry belongs to " +
           u.name() + ": refusing to write there",
       true},
  };
  const auto before = listing(theirs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manifestEntry e = row("x.php");
    e.Path = c.path;
    placement p = placeEntryOS(tr.r, e);
    EXPECT_EQ(p.err.text(), c.wantErr);
    EXPECT_EQ(p.lasting, c.lasting);
    EXPECT_EQ(p.written, c.wantWritten);
    if (!c.wantWritten.empty()) {
      EXPECT_EQ(statOf(c.wantWritten).st_uid, u.uid());
      ASSERT_EQ(::unlink(c.wantWritten.c_str()), 0);
    }
    EXPECT_EQ(listing(theirs), before);
  }
  EXPECT_EQ(namesIn(site),
            (std::set<std::string>{".keep", "file", "own", "rootlink", "sub", "sub.old"}));
}

// Failures another attempt may get past are not lasting.
TEST_F(restoreOS, passingFailuresAreNotLasting) {
  manifestEntry gone = row("x.php");
  ASSERT_EQ(::unlink(gone.Blob.c_str()), 0);
  placement p = placeEntryOS(tr.r, gone);
  EXPECT_TRUE(is(p.err, ENOENT)) << p.err.text();
  EXPECT_FALSE(p.lasting);

  slotGuard failing(slots::copyData, [](file&, file&, const auto&) {
    return std::pair<int64_t, error>{0, pathError("write", "x", ENOSPC)};
  });
  placement q = placeEntryOS(tr.r, row("y.php"));
  EXPECT_TRUE(is(q.err, ENOSPC)) << q.err.text();
  EXPECT_FALSE(q.lasting);

  placement n = placeEntryOS(tr.r, row(std::string(256, 'n')));
  EXPECT_TRUE(is(n.err, ENAMETOOLONG)) << n.err.text();
  EXPECT_TRUE(n.lasting);
}

// Paths longer than PATH_MAX are reached, written and reported whole.
TEST_F(restoreOS, parentsLongerThanPathMax) {
  const std::string comp(200, 'd');
  struct cleanup {
    std::string site;
    ~cleanup() {
      uniqueFd s(::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      removeAt(s.get(), std::string(200, 'd'));
    }
  } removeDeep{site};
  uniqueFd cur = openDir(site);
  std::string deep = site;
  for (int i = 0; deep.size() <= PATH_MAX + 200; i++) {
    ASSERT_EQ(::mkdirat(cur.get(), comp.c_str(), 0755), 0);
    uniqueFd next(::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next.valid());
    ASSERT_EQ(::fchown(next.get(), u.uid(), u.gid()), 0);
    cur = std::move(next);
    deep += "/" + comp;
  }
  manifestEntry e = row("x.php");
  e.Path = deep + "/x.php";
  placement p = placeEntryOS(tr.r, e);
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.written, deep + "/x.php");
  uniqueFd f = openLong(p.written, O_RDONLY);
  ASSERT_TRUE(f.valid());
  struct stat st {};
  ASSERT_EQ(::fstat(f.get(), &st), 0);
  EXPECT_EQ(st.st_uid, u.uid());
  EXPECT_EQ(st.st_size, 14);

  // Placed again, it is found where it is.
  placement again = placeEntryOS(tr.r, e);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_TRUE(again.found);
  EXPECT_EQ(again.written, p.written);
}

// A file row whose content already stands under its name or a variant, the owner's, is found
// there and nothing is written; anything short of that exact file is no proof.
TEST_F(restoreOS, alreadyInPlace) {
  const std::string content = "<?php echo 1;\n";
  const std::string sameSize = "<?php echo 2;\n";
  struct present {
    std::string name, content;
    bool otherOwner = false;
  };
  std::vector<present> crowd;  // more variants than are ever looked at, the match last
  for (int i = 0; i < 64; i++) crowd.push_back({i == 0 ? "x.php" : "", sameSize});
  struct {
    std::string what;
    std::vector<present> there;
    std::string linkTo;  // x.php is a link to this file of the site
    bool found;
    std::string want;
  } cases[] = {
      {"at the name", {{"x.php", content}}, "", true, "x.php"},
      {"at the first variant",
       {{"x.php", "other"}, {"x.php.restored", content}},
       "",
       true,
       "x.php.restored"},
      {"same size, other content", {{"x.php", sameSize}}, "", false, "x.php.restored"},
      {"another owner's copy", {{"x.php", content, true}}, "", false, "x.php.restored"},
      {"a link to a copy", {{"copy.php", content}}, "copy.php", false, "x.php.restored"},
      {"past the variants looked at", crowd, "", false, "x.php.restored.64"},
  };
  cases[5].there.push_back({"x.php.restored.63", content});
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / fmt::format("home/case{}", n++);
    test::writeOwnedFile(tmp.path(), dir + "/.keep", "", 0644, u);
    for (size_t i = 0; i < c.there.size(); i++) {
      present& f = c.there[i];
      if (f.name.empty())
        f.name = i == 1 ? "x.php.restored" : fmt::format("x.php.restored.{}", i - 1);
      test::writeFile(dir + "/" + f.name, f.content, 0644);
      const test::testUser& owner = f.otherOwner ? other : u;
      test::chownPath(dir + "/" + f.name, owner.uid(), owner.gid());
    }
    if (!c.linkTo.empty()) {
      ASSERT_EQ(::symlink(c.linkTo.c_str(), (dir + "/x.php").c_str()), 0);
      ASSERT_EQ(::lchown((dir + "/x.php").c_str(), u.uid(), u.gid()), 0);
    }
    const auto before = listing(dir);
    manifestEntry e = row("x.php");
    e.Path = dir + "/x.php";
    placement p = placeEntryOS(tr.r, e);
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_EQ(p.found, c.found);
    EXPECT_EQ(p.written, dir + "/" + c.want);
    EXPECT_EQ(readFile(p.written), content);
    if (c.found) {
      EXPECT_EQ(listing(dir), before);
    } else {
      EXPECT_EQ(namesIn(dir).size(), before.size() + 1);
      EXPECT_EQ(statOf(p.written).st_uid, u.uid());
    }
  }

  // A row without a blob is an empty file: an empty file of the owner's is it.
  test::writeOwnedFile(tmp.path(), site + "/empty.php", "", 0644, u);
  placement e = placeEntryOS(tr.r, row("empty.php", ""));
  ASSERT_FALSE(e.err) << e.err.text();
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.written, site + "/empty.php");
}

// --restore-to: DIR must be root's alone and is reached by the link rule.
TEST_F(restoreOS, openRestoreToChecksTheDirectory) {
  const std::string good = tmp / "to-good", theirs = tmp / "to-theirs", loose = tmp / "to-loose";
  test::mkdirs(good, 0755);
  test::mkdirs(theirs, 0755);
  test::chownPath(theirs, u.uid(), u.gid());
  test::mkdirs(loose, 0775);
  ASSERT_EQ(::symlink(good.c_str(), (site + "/to").c_str()), 0);
  ASSERT_EQ(::lchown((site + "/to").c_str(), u.uid(), u.gid()), 0);
  struct {
    std::string dir, wantErr;
  } cases[] = {
      {good, ""},
      {theirs, "restore to " + theirs + ": owned by " + u.name() + ", not by root"},
      {loose, "restore to " + loose + ": writable by its group or others (drwxrwxr-x)"},
      {site + "/to", "restore to " + site + "/to: open " + site +
                         "/to: passes through a symbolic link that root does not own"},
      {tmp / "none",
       "restore to " + tmp / "none" + ": open " + tmp / "none" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto [fd, err] = openRestoreTo(c.dir);
    EXPECT_EQ(err.text(), c.wantErr);
    EXPECT_EQ(fd.valid(), c.wantErr.empty());
  }
}

// Below DIR the row goes to DIR + its path, root's and private, made again as a variant when
// the name is taken, found when it is there already; the row's own place is not touched.
TEST_F(restoreOS, placeBelowRestoreTo) {
  const std::string to = tmp / "to";
  test::mkdirs(to, 0700);
  auto [dir, oerr] = openRestoreTo(to);
  ASSERT_FALSE(oerr) << oerr.text();
  const auto siteBefore = listing(site);

  manifestEntry f = row("x.php");
  placement p = placeEntryBelow(tr.r, dir.get(), to, f);
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.written, to + f.Path);
  struct stat st = statOf(p.written);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(readFile(p.written), "<?php echo 1;\n");
  for (std::string d = dirName(p.written); d != to; d = dirName(d)) {
    struct stat ds = statOf(d);
    EXPECT_EQ(ds.st_mode & 07777, 0700u) << d;
    EXPECT_EQ(ds.st_uid, 0u) << d;
  }
  placement again = placeEntryBelow(tr.r, dir.get(), to, f);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_TRUE(again.found);
  EXPECT_EQ(again.written, p.written);

  manifestEntry changed = row("x.php", "<?php echo 2;\n");
  placement taken = placeEntryBelow(tr.r, dir.get(), to, changed);
  ASSERT_FALSE(taken.err) << taken.err.text();
  EXPECT_EQ(taken.written, to + f.Path + ".restored");
  EXPECT_EQ(readFile(taken.written), "<?php echo 2;\n");

  manifestEntry d = row("cache", "");
  d.Action = "moved-dir";
  d.Mode = "0755";
  placement pd = placeEntryBelow(tr.r, dir.get(), to, d);
  ASSERT_FALSE(pd.err) << pd.err.text();
  struct stat sd = statOf(pd.written);
  EXPECT_TRUE(S_ISDIR(sd.st_mode));
  EXPECT_EQ(sd.st_mode & 07777, 0700u);
  EXPECT_EQ(sd.st_uid, 0u);

  EXPECT_EQ(listing(site), siteBefore);
}

// Inside DIR only root's directories are gone through: a link on the way (even root's) or a
// directory an admin handed to a user refuses the row, and nothing is written through them.
TEST_F(restoreOS, placeBelowRestoreToGoesThroughNothingElse) {
  const std::string theirs = tmp / "home/theirs";
  test::writeOwnedFile(tmp.path(), theirs + "/index.php", "theirs", 0644, other);
  const auto before = listing(theirs);
  const std::string top = "/" + baseName(site);  // rows at /<x>/x.php, below DIR at DIR/<x>
  struct {
    std::string what;
    std::function<void(const std::string& to)> prepare;
    std::string wantErr;  // after DIR/<x>
  } cases[] = {
      {"link",
       [&](const std::string& to) { ASSERT_EQ(::symlink(theirs.c_str(), (to + top).c_str()), 0); },
       " is a symbolic link: refusing to go through it"},
      {"user's directory",
       [&](const std::string& to) {
         test::mkdirs(to + top, 0755);
         test::chownPath(to + top, other.uid(), other.gid());
       },
       " is not a directory of root's alone (" + other.name() +
           " drwxr-xr-x): refusing to "
           "write there"},
      {"directory others can write", [&](const std::string& to) { test::mkdirs(to + top, 0777); },
       " is not a directory of root's alone (root drwxrwxrwx): refusing to write there"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string to = tmp / fmt::format("to{}", n++);
    test::mkdirs(to, 0700);
    c.prepare(to);
    auto [dir, oerr] = openRestoreTo(to);
    ASSERT_FALSE(oerr) << oerr.text();
    manifestEntry e = row("x.php");
    e.Path = top + "/x.php";
    placement p = placeEntryBelow(tr.r, dir.get(), to, e);
    EXPECT_EQ(p.err.text(), to + top + c.wantErr);
    EXPECT_TRUE(p.lasting);
    EXPECT_TRUE(p.written.empty());
    EXPECT_EQ(listing(theirs), before);
  }
}

}  // namespace
}  // namespace ks
