/*
 * Exercises the content-addressed quarantine store. storeFileOS, and the storeFile, storeCopy and
 * storeBytes wrappers over a run, put content under the run's storage directory at a path derived
 * from its SHA-256 digest, reusing an existing blob with the same digest. For a file, the tests
 * pin this order: the size is checked against storeBounds (maxSize, then the reserve callback);
 * the content is hashed, copied into a new root-owned 0600 blob and hashed again; blob and
 * directories are flushed; an optional row callback runs; and only then is the source's name
 * removed. Any change of the source, failure, budget cut or refusal leaves the source and no blob.
 * Failures are injected by wrapping slots::copyData and slots::syncFile, and an in-memory
 * filesystem drives the same store, its kernel-like behaviour checked at the end.
 */
#include "scrubber/quarantine/store.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using copyFn = std::function<std::pair<int64_t, error>(
    file&, file&, const std::function<void(std::string_view)>&)>;

using test::statOf;

using test::asUser;
using test::writeAs;

// Every regular file below the run's storage directory.
std::set<std::string> blobsIn(const std::string& runDir) {
  // Returns an empty set when the run has no storage yet; the error_code overloads keep a vanished
  // or unreadable directory from throwing.
  std::set<std::string> out;
  std::error_code ec;
  std::string storage = joinPath(runDir, "storage");
  if (!std::filesystem::exists(storage, ec)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(storage, ec))
    if (e.is_regular_file()) out.insert(e.path().string());
  return out;
}

// blobPathFor accepts only exactly 64 lower-case hex digits. It nests the blob under two
// directories named by the digest's first four digits, and a trailing slash on runDir makes no
// difference. Anything else, including a path-traversal string or an empty digest, yields an empty
// path.
TEST(blobPathTest, digestShapes) {
  const std::string d = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct {
    std::string runDir, digest, want;
  } cases[] = {
      {"/q/r", d, "/q/r/storage/e3/b0/" + d},
      {"/q/r/", d, "/q/r/storage/e3/b0/" + d},
      {"/q/r", toUpper(d), ""},             // upper case is not a digest
      {"/q/r", d.substr(1), ""},            // 63 digits
      {"/q/r", d + "0", ""},                // 65 digits
      {"/q/r", d.substr(0, 63) + "g", ""},  // not hex
      {"/q/r", "../../../etc/passwd", ""},
      {"/q/r", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blobPathFor(c.runDir, c.digest), c.want) << c.digest;
}

// entry renders a manifest line in tab-separated columns: action, reason, path, digest, owner
// name, uid, gid, permission bits in octal, size, and blob or "-" when there is no blob path.
// 0100640 shows as 0640, dropping the file-type bits, and a zero mode renders as 00.
TEST(storedTest, entryFields) {
  stored s;
  s.sha = std::string(64, 'a');
  s.size = 12;
  s.mode = 0100640;
  s.uid = 1001;
  s.gid = 100;
  manifestEntry e = s.entry("moved", "why", "/x", "alice");
  EXPECT_EQ(e.line(), "moved\twhy\t/x\t" + s.sha + "\talice\t1001\t100\t0640\t12\t-");
  s.mode = 0;
  s.blob = "/q/r/storage/aa/aa/" + s.sha;
  e = s.entry("moved", "why", "/x", "alice");
  EXPECT_EQ(e.Mode, "00");
  EXPECT_EQ(e.Blob, s.blob);
}

// A site owned by a real user, and a run whose storage is on the same filesystem.
class storeOSTest : public ::testing::Test {
 protected:
  // The site belongs to the test user, so stored files are truly someone else's. The run shares
  // the temporary directory, so storage sits on the same filesystem as the site.
  explicit storeOSTest(const std::string& prefix)
      : u(test::userForThisTest(prefix)), tr(td.path()) {
    site = td / "site";
    test::mkdirs(site, 0755);
    test::chownPath(site, u.uid(), u.gid());
  }
  // Writes a file of u's below the site with the given mode and returns its full path.
  std::string userFile(const std::string& rel, std::string_view content, mode_t mode = 0640) {
    std::string p = joinPath(site, rel);
    test::writeOwnedFile(td.path(), p, content, mode, u);
    return p;
  }

  // Members are built in declaration order, so td exists before tr is constructed from td.path().
  test::tempDir td;
  test::testUser u;
  test::testRun tr;
  std::string site;
};

class storeFileTest : public storeOSTest {
 protected:
  storeFileTest() : storeOSTest("ksst") {}
};

// Even a single-link file ends up as a blob on a new inode, owned by root with mode 0600 and one
// link, while stored records the owner and mode the file had. The floor is asked once, for its 16
// bytes.
TEST_F(storeFileTest, movedFileBecomesTheProgramsOwnCopy) {
  std::string p = userFile("a.php", "<?php evil(); ?>");
  ino_t ino = statOf(p).st_ino;
  int syncs = 0;
  // Counts flushes but still performs them, so the blob stays durable.
  slotGuard g(slots::syncFile, [&](int fd) -> error {
    syncs++;
    return fileSync(fd);
  });
  std::vector<uint64_t> asked;
  // true asks for the source to be removed; only reserve is set, and the other bounds keep their
  // defaults.
  auto [s, err] = storeFileOS(tr.r.runDir, p, true, {.reserve = [&](uint64_t n) {
                                asked.push_back(n);
                                return true;
                              }});
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(s.contentStored);
  EXPECT_FALSE(s.existed);
  EXPECT_EQ(s.sha, sha256Hex("<?php evil(); ?>"));
  EXPECT_EQ(s.blob, blobPathFor(tr.r.runDir, s.sha));
  EXPECT_EQ(s.size, 16);
  EXPECT_EQ(s.mode, 0640u);
  EXPECT_EQ(s.uid, u.uid());
  EXPECT_EQ(s.gid, u.gid());
  EXPECT_FALSE(test::exists(p));
  EXPECT_EQ(asked, std::vector<uint64_t>{16}) << "the floor is asked for every move";

  struct stat b = statOf(s.blob);
  EXPECT_NE(b.st_ino, ino) << "a blob is never the user's inode";
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(b.st_uid, 0u);
  EXPECT_EQ(b.st_gid, 0u);
  EXPECT_EQ(test::readFile(s.blob), "<?php evil(); ?>");
  // The blob, its directory and the three storage levels above it.
  EXPECT_EQ(syncs, 5);
  EXPECT_TRUE(blobsIn(tr.r.runDir) == std::set<std::string>{s.blob}) << "no temporary name left";
}

TEST_F(storeFileTest, fileWithTwoLinksIsCopiedAndDurableBeforeTheSourceGoes) {
  std::string p = userFile("a.php", "payload");
  std::string other = joinPath(site, "other-name.php");
  ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
  ino_t ino = statOf(p).st_ino;

  // Inodes flushed, and whether the source still had its name at that moment.
  std::vector<std::pair<ino_t, bool>> synced;
  // For each flush, records which inode was flushed and whether the source's name still existed,
  // proving that the blob was durable before the removal.
  slotGuard g(slots::syncFile, [&](int fd) {
    struct stat st;
    ::fstat(fd, &st);
    synced.push_back({st.st_ino, test::exists(p)});
    return fileSync(fd);
  });

  auto [s, err] = storeFile(tr.r, p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(s.contentStored);
  EXPECT_FALSE(test::exists(p));
  struct stat b = statOf(s.blob);
  EXPECT_NE(b.st_ino, ino) << "a file with another name must be copied";
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(b.st_uid, 0u);
  EXPECT_EQ(test::readFile(s.blob), "payload");

  struct stat o = statOf(other);
  EXPECT_EQ(o.st_ino, ino);
  EXPECT_EQ(o.st_uid, u.uid()) << "the other name keeps its owner";
  EXPECT_EQ(o.st_mode & 07777, 0640u) << "and its mode";
  EXPECT_EQ(test::readFile(other), "payload");

  ino_t blobDir = statOf(dirName(s.blob)).st_ino;
  bool fileSynced = false, dirSynced = false;
  // Every flush, of the blob file and of its directory, must have happened while the source still
  // had its name.
  for (auto [i, sourceThere] : synced) {
    EXPECT_TRUE(sourceThere) << "flushed after the source was removed";
    fileSynced |= i == b.st_ino;
    dirSynced |= i == blobDir;
  }
  EXPECT_TRUE(fileSynced);
  EXPECT_TRUE(dirSynced);
}

// The second name forces the copy path. Failing flush 1 or flush 2 must report the fsync error,
// leave the source readable and remove the partly stored blob.
TEST_F(storeFileTest, failedFlushKeepsTheSource) {
  // Fail the flush of the blob file, then that of its directory.
  for (int failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    std::string p = userFile("a.php", "payload");
    std::string other = joinPath(site, "b.php");
    ASSERT_EQ(::link(p.c_str(), other.c_str()), 0);
    int calls = 0;
    slotGuard g(slots::syncFile, [&](int fd) -> error {
      // error::sys with EIO mimics a disk failure on exactly the chosen call.
      if (++calls == failAt) return error::sys("fsync", EIO);
      return fileSync(fd);
    });
    auto [s, err] = storeFile(tr.r, p);
    ASSERT_TRUE(err);
    EXPECT_TRUE(endsWith(err.text(), ": fsync: input/output error")) << err.text();
    EXPECT_FALSE(s.contentStored);
    EXPECT_EQ(test::readFile(p), "payload");
    EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
    ::unlink(other.c_str());
  }
}

// The second store finds the blob already there, sets existed and still removes its source.
// storeCopy of a third file also finds it but keeps the file, so one blob serves all three.
TEST_F(storeFileTest, sameContentIsStoredOnce) {
  std::string a = userFile("a.php", "same");
  std::string b = userFile("b.php", "same");
  std::string c = userFile("c.php", "same");
  auto first = storeFile(tr.r, a);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_FALSE(first.s.existed);

  auto second = storeFile(tr.r, b);
  ASSERT_FALSE(second.err) << second.err.text();
  EXPECT_TRUE(second.s.existed);
  EXPECT_TRUE(second.s.contentStored);
  EXPECT_EQ(second.s.blob, first.s.blob);
  EXPECT_FALSE(test::exists(b));

  auto third = storeCopy(tr.r, c);
  ASSERT_FALSE(third.err) << third.err.text();
  EXPECT_TRUE(third.s.existed);
  EXPECT_EQ(test::readFile(c), "same");
  EXPECT_EQ(blobsIn(tr.r.runDir), std::set<std::string>{first.s.blob});
}

// An empty file is recorded with the empty-content digest but no blob path, which the manifest
// shows as "-", and its source is still removed.
TEST_F(storeFileTest, emptyFileMakesNoBlob) {
  std::string p = userFile("empty.php", "");
  auto [s, err] = storeFile(tr.r, p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(s.contentStored);
  EXPECT_EQ(s.sha, emptySHA256);
  EXPECT_EQ(s.blob, "");
  EXPECT_EQ(s.entry("moved", "r", p, "x").Blob, "-");
  EXPECT_FALSE(test::exists(p));
  EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
}

// The final component is opened without following links, so both removing and copying fail with
// ELOOP's text and the target is never read; the link itself stays a link.
TEST_F(storeFileTest, symbolicLinkIsNotFollowed) {
  std::string target = userFile("target.php", "keep me");
  std::string link = joinPath(site, "link.php");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (bool remove : {true, false}) {
    auto res = remove ? storeFile(tr.r, link) : storeCopy(tr.r, link);
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.text(), "open " + link + ": too many levels of symbolic links");
    EXPECT_FALSE(res.s.contentStored);
  }
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  EXPECT_EQ(test::readFile(target), "keep me");
  EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
}

// Opening a FIFO for reading normally blocks until a writer appears, so this test returns only if
// the store refuses it without that wait. A non-regular source is reported as a changed source and
// left in place.
TEST_F(storeFileTest, nonRegularFileIsRefusedWithoutBlocking) {
  std::string fifo = joinPath(site, "pipe.php");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto [s, err] = storeFile(tr.r, fifo);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, errSourceChanged));
  EXPECT_EQ(err.text(), fifo + ": source changed while it was copied");
  EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
}

// The error names the missing directory rather than the file, showing that the file's parent is
// opened on its own before the file.
TEST_F(storeFileTest, missingParentIsAnOpenErrorNamingIt) {
  std::string p = joinPath(site, "gone/a.php");
  auto [s, err] = storeFile(tr.r, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + joinPath(site, "gone") + ": no such file or directory");
}

// A directory on the way to the file swapped for a link into another tree: the store must not
// reach through it.
TEST_F(storeFileTest, directorySwappedForLinkIsNeverFollowed) {
  // Swapping a, or swapping a/b, makes a/b/f.php lead to elsewhere/b/f.php. In both cases opening
  // the file's directory must fail rather than follow the link.
  for (std::string swapped : {"a", "a/b"}) {
    SCOPED_TRACE(swapped);
    std::string p = userFile("a/b/f.php", "mine");
    std::string elsewhere = userFile("../elsewhere/b/f.php", "other tree");
    std::string from = joinPath(site, swapped);
    std::string to = swapped == "a" ? dirName(dirName(elsewhere)) : dirName(elsewhere);
    // The swap is done as the user, as an owner could do to their own tree.
    ASSERT_TRUE(asUser(u, [&] {
      return ::rename(from.c_str(), (from + ".orig").c_str()) == 0 &&
             ::symlink(to.c_str(), from.c_str()) == 0;
    }));

    auto [s, err] = storeFile(tr.r, p);
    ASSERT_TRUE(err);
    EXPECT_TRUE(startsWith(err.text(), "open " + dirName(p) + ": ")) << err.text();
    EXPECT_EQ(test::readFile(elsewhere), "other tree");
    EXPECT_TRUE(blobsIn(tr.r.runDir).empty());

    ::unlink(from.c_str());
    ::rename((from + ".orig").c_str(), from.c_str());
    EXPECT_EQ(test::readFile(p), "mine");
    // Removes the tree so the next case starts from a fresh a/b.
    std::filesystem::remove_all(joinPath(site, "a"));
  }
}

// The name is given to another file after the content was read: that file stays, and no blob
// of this call remains, whether the blob was a link or a copy.
TEST_F(storeFileTest, fileSwappedBeforeRemovalStays) {
  // The swap lands after the hashing pass, so the store's later check finds the name leading to a
  // different inode and refuses. This is checked for a single-link file and for one with a second
  // name.
  for (bool twoLinks : {false, true}) {
    SCOPED_TRACE(twoLinks ? "copied" : "linked");
    std::string p = userFile("a.php", "original");
    std::string second = p + ".2";
    if (twoLinks) {
      ASSERT_EQ(::link(p.c_str(), second.c_str()), 0);
    }
    ino_t ino = statOf(p).st_ino;
    // The real copy is captured before the guard replaces the slot, so the wrapper can delegate to
    // it.
    copyFn real = slots::copyData;
    int calls = 0;
    slotGuard g(slots::copyData, [&](file& in, file& out, const auto& sink) {
      auto res = real(in, out, sink);
      if (++calls == 1) {  // after hashing
        EXPECT_TRUE(asUser(u, [&] {
          return ::rename(p.c_str(), (p + ".moved").c_str()) == 0 &&
                 writeAs(p, "replacement", O_EXCL);
        }));
      }
      return res;
    });

    auto [s, err] = storeFile(tr.r, p);
    ASSERT_TRUE(err);
    EXPECT_TRUE(is(err, errSourceChanged));
    EXPECT_EQ(err.text(), p + ": source changed while it was copied");
    EXPECT_FALSE(s.contentStored);
    EXPECT_EQ(test::readFile(p), "replacement");
    EXPECT_EQ(statOf(p + ".moved").st_ino, ino);
    EXPECT_EQ(test::readFile(p + ".moved"), "original");
    EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
    ::unlink(p.c_str());
    ::unlink((p + ".moved").c_str());
    ::unlink(second.c_str());
  }
}

// The copy reads one byte past the size it was opened with, never what is appended after it:
// a file that keeps growing cannot fill the quarantine past what the floor granted.
TEST_F(storeFileTest, appendWhileCopyingFailsTheVerification) {
  // The append lands just before the blob copy, the second pass. The copy stops one byte past the
  // 10 bytes the file was opened with, giving 11 bytes with the appended "+". The verification
  // digest therefore differs, and the error names the blob with both digests.
  std::string p = userFile("a.php", "first part");
  // A second name forces the copy path, so the second call to copyData is the copy into the blob.
  ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0);
  const std::string more = "+" + std::string(1 << 20, 'm');
  copyFn real = slots::copyData;
  int calls = 0;
  int64_t copied = 0;
  slotGuard g(slots::copyData, [&](file& in, file& out, const auto& sink) {
    if (++calls == 2) {  // the copy into the blob
      EXPECT_TRUE(asUser(u, [&] { return writeAs(p, more, O_APPEND); }));
    }
    auto res = real(in, out, sink);
    if (calls == 2) copied = res.first;
    return res;
  });

  auto [s, err] = storeFile(tr.r, p);
  ASSERT_TRUE(err);
  std::string blob = blobPathFor(tr.r.runDir, sha256Hex("first part"));
  EXPECT_EQ(err.text(), fmt::format("{}: read {}, wrote {}: source changed while it was copied",
                                    blob, sha256Hex("first part"), sha256Hex("first part+")));
  EXPECT_EQ(copied, 11);
  EXPECT_FALSE(s.contentStored);
  EXPECT_EQ(test::readFile(p), "first part" + more);
  EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
}

// A file that was empty when examined and has content by the time it is read must not be
// taken for an empty file (which is removed without a blob).
TEST_F(storeFileTest, fileThatGrowsAfterItsStatusIsNotRemoved) {
  // The bytes arrive during the hashing pass. The size was 0 at the start, so the hash reads at
  // most 1 byte, sees there is more and reports the source changed; the file keeps its new bytes.
  std::string p = userFile("a.php", "");
  copyFn real = slots::copyData;
  int calls = 0;
  int64_t hashed = -1;
  slotGuard g(slots::copyData, [&](file& in, file& out, const auto& sink) {
    if (++calls == 1) {
      EXPECT_TRUE(asUser(u, [&] { return writeAs(p, "late bytes", O_APPEND); }));
    }
    auto res = real(in, out, sink);
    if (calls == 1) hashed = res.first;
    return res;
  });
  auto [s, err] = storeFile(tr.r, p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, errSourceChanged));
  EXPECT_EQ(hashed, 1) << "the hash reads one byte past the size, no more";
  EXPECT_EQ(test::readFile(p), "late bytes");
}

// A name linked to a single-link file while it is stored (after its link count was read): the
// blob must not stay that inode, or the new name would lead into the quarantine and normalizing
// would hand the user's file to root. The blob becomes a verified copy of its own.
TEST_F(storeFileTest, nameLinkedDuringTheStoreGetsNoShareOfTheBlob) {
  // The extra link is made after hashing. The store still ends with a blob on a new inode with one
  // link, root-owned and 0600, while the new name keeps the user's inode, owner and mode.
  std::string p = userFile("a.php", "original");
  std::string extra = joinPath(site, "extra.php");
  ino_t ino = statOf(p).st_ino;
  copyFn real = slots::copyData;
  int calls = 0;
  slotGuard g(slots::copyData, [&](file& in, file& out, const auto& sink) {
    auto res = real(in, out, sink);
    if (++calls == 1) {  // after hashing, before the link into storage
      EXPECT_TRUE(asUser(u, [&] { return ::link(p.c_str(), extra.c_str()) == 0; }));
    }
    return res;
  });

  auto [s, err] = storeFile(tr.r, p);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(s.contentStored);
  EXPECT_FALSE(test::exists(p));
  struct stat b = statOf(s.blob);
  EXPECT_NE(b.st_ino, ino);
  EXPECT_EQ(b.st_nlink, 1u);
  EXPECT_EQ(b.st_uid, 0u);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(test::readFile(s.blob), "original");
  EXPECT_EQ(blobsIn(tr.r.runDir), std::set<std::string>{s.blob});

  struct stat o = statOf(extra);
  EXPECT_EQ(o.st_ino, ino);
  EXPECT_EQ(o.st_uid, u.uid()) << "the linked name keeps its owner";
  EXPECT_EQ(o.st_mode & 07777, 0640u);
}

// A descriptor the owner opened before the run writes into the owner's inode, never into the
// blob; so a later file with the blob's digest is rightly taken against it.
TEST_F(storeFileTest, writesThroughAnOldDescriptorNeverReachTheBlob) {
  // The owner keeps a write descriptor open across the store. Writing through it after the move
  // changes only the owner's inode, and the blob still hashes to s.sha, so the twin with identical
  // content is matched to it and removed.
  std::string p = userFile("a.php", "original");
  std::string twin = userFile("twin.php", "original");
  int held = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  uniqueFd keep(held);

  auto [s, err] = storeFile(tr.r, p);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(::write(held, " and more", 9), 9);
  EXPECT_EQ(test::readFile(s.blob), "original");
  EXPECT_EQ(sha256Hex(test::readFile(s.blob)), s.sha);

  auto [s2, err2] = storeFile(tr.r, twin);
  ASSERT_FALSE(err2) << err2.text();
  EXPECT_TRUE(s2.existed);
  EXPECT_FALSE(test::exists(twin));
  EXPECT_EQ(test::readFile(s2.blob), "original") << "the twin's content is in storage";
}

// A refused reservation fails with errNoSpace and leaves the source on its own inode.
TEST_F(storeFileTest, refusedSpaceLeavesTheSourceAndNoBlob) {
  std::string p = userFile("a.php", "original");
  ino_t ino = statOf(p).st_ino;
  auto [s, err] = storeFileOS(tr.r.runDir, p, true, {.reserve = [](uint64_t) { return false; }});
  EXPECT_TRUE(is(err, errNoSpace)) << err.text();
  EXPECT_FALSE(s.contentStored);
  EXPECT_EQ(statOf(p).st_ino, ino);
  EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
}

// A file of the user's made of holes with `data` written at the given offsets, `size` long.
std::string sparseOwnedFile(const std::string& path, int64_t size,
                            const std::vector<std::pair<int64_t, std::string>>& data) {
  // Opens the file userFile already created, without following links. ftruncate extends it to size
  // as a hole, and each pwrite places data at its offset.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  uniqueFd keep(fd);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  for (const auto& [at, bytes] : data)
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  return path;
}

// Holes stay holes in the blob, and so do runs of zeros the owner wrote out: a sparse file
// costs the quarantine its data, not its length.
TEST_F(storeFileTest, sparseFileIsCopiedSparse) {
  // Each case is a 64 MiB file with a 1 MiB run of explicitly written zeros, and its blob must use
  // under 256 KiB of blocks, so both holes and written zeros stay unallocated. The second case
  // places data starting three bytes before a 4096-byte boundary and ends in a hole.
  const int64_t size = int64_t{64} << 20;
  const std::string zeros(1 << 20, '\0');
  struct {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> data;
  } cases[] = {
      {"ends-in-data", {{0, "head"}, {20 << 20, zeros}, {32 << 20, "middle"}, {size - 4, "tail"}}},
      {"ends-in-a-hole", {{5, "head"}, {40 << 20, zeros}, {(48 << 20) + 4093, "across blocks"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = sparseOwnedFile(userFile(c.name, ""), size, c.data);
    ASSERT_GE(statOf(p).st_blocks * 512, 1 << 20) << "the written zeros take space in the source";
    const std::string content = test::readFile(p);
    // false keeps the source and no bounds are given, so only sparseness is under test.
    auto [s, err] = storeFileOS(tr.r.runDir, p, false, {});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(s.sha, sha256Hex(content));
    struct stat b = statOf(s.blob);
    EXPECT_EQ(b.st_size, size);
    EXPECT_LT(b.st_blocks * 512, 256 << 10);
    EXPECT_TRUE(test::readFile(s.blob) == content);
  }
}

// The budget is looked at between the chunks of each of the three passes: hashing the file,
// copying it, hashing the copy. Wherever it is cut, the file stays as it was, no blob remains
// and the space asked for is given back.
TEST_F(storeFileTest, budgetCutsEveryPassAndLeavesNoBlob) {
  const std::string content(1 << 20, 'x');  // sixteen chunks
  std::string p = userFile("sc_x.lock", content);
  ino_t ino = statOf(p).st_ino;
  // outOfTime turns true once pass reaches cutPass, so the check between chunks stops that pass.
  // pass still equalling cutPass afterwards shows no later pass began. The 1 MiB reserved up front
  // is released in full each time.
  for (int cutPass : {1, 2, 3}) {
    SCOPED_TRACE(cutPass);
    int pass = 0;
    copyFn real = slots::copyData;
    slotGuard g(slots::copyData, [&](file& in, file& out, const auto& sink) {
      ++pass;
      return real(in, out, sink);
    });
    std::vector<uint64_t> reserved, released;
    storeBounds b;
    b.reserve = [&](uint64_t n) {
      reserved.push_back(n);
      return true;
    };
    b.release = [&](uint64_t n) { released.push_back(n); };
    b.outOfTime = [&] { return pass == cutPass; };
    auto [s, err] = storeFileOS(tr.r.runDir, p, true, b);
    EXPECT_TRUE(is(err, errBudget)) << err.text();
    EXPECT_EQ(pass, cutPass) << "nothing is read after the cut";
    EXPECT_FALSE(s.contentStored);
    EXPECT_EQ(statOf(p).st_ino, ino);
    EXPECT_TRUE(test::readFile(p) == content);
    EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
    EXPECT_EQ(reserved, std::vector<uint64_t>{1 << 20});
    EXPECT_EQ(released, reserved);
  }
}

// An owner's 8 GiB sparse lock file against a budget with a fifth of a second left: the store
// gives up within a moment of the deadline, not after hashing gigabytes of holes.
TEST_F(storeFileTest, hugeSparseFileIsCutSoonAfterTheDeadline) {
  // Only 13 bytes are data and the rest of the 8 GiB is hole. The store must notice the 200 ms
  // deadline and return errBudget well within 2 seconds, leaving the file at full size and no
  // blob.
  const int64_t size = int64_t{8} << 30;
  std::string p = sparseOwnedFile(userFile("sc_x.lock", ""), size, {{0, "<?php evil();"}});
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(200);
  storeBounds b;
  b.outOfTime = [&] { return std::chrono::steady_clock::now() >= deadline; };
  auto [s, err] = storeFileOS(tr.r.runDir, p, true, b);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(is(err, errBudget)) << err.text();
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  EXPECT_EQ(statOf(p).st_size, size);
  EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
}

// A file above the store limit, or one the floor refuses, is turned away before its first byte
// is read.
TEST_F(storeFileTest, refusalsComeBeforeAnyByteIsRead) {
  // A maxSize of 256 MiB is below the 8 GiB file, so the file is refused as too large without the
  // floor being asked. A maxSize equal to the size is allowed, so the floor is asked for all 8
  // GiB, and its refusal gives errNoSpace.
  const int64_t size = int64_t{8} << 30;
  std::string p = sparseOwnedFile(userFile("sc_x.lock", ""), size, {{0, "<?php evil();"}});
  struct {
    const char* name;
    int64_t maxSize;
    bool grant;
    const error& want;
    std::vector<uint64_t> asked;
  } cases[] = {
      {"above the limit", int64_t{256} << 20, true, errTooLarge, {}},
      {"limit equal to the size, floor refuses", size, false, errNoSpace, {uint64_t(size)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    // Stands in for every read: any call is counted, and neither case may make one.
    slotGuard g(slots::copyData, [&](file&, file&, const auto&) {
      ++reads;
      return std::pair<int64_t, error>{0, error()};
    });
    std::vector<uint64_t> asked;
    storeBounds b;
    b.reserve = [&](uint64_t n) {
      asked.push_back(n);
      return c.grant;
    };
    b.maxSize = c.maxSize;
    auto [s, err] = storeFileOS(tr.r.runDir, p, true, b);
    EXPECT_TRUE(is(err, c.want)) << err.text();
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(asked, c.asked);
    EXPECT_FALSE(s.contentStored);
    EXPECT_EQ(statOf(p).st_size, size);
    EXPECT_TRUE(blobsIn(tr.r.runDir).empty());
  }
  // The too-large error names the path.
  auto [s, err] = storeFileOS(tr.r.runDir, p, true, {.maxSize = int64_t{256} << 20});
  EXPECT_EQ(err.text(), p + ": larger than the store limit");
}

// The row that names the blob is written while the source still has its name; a failed unlink
// leaves that blob for the row (the file stays, the next run takes it again).
TEST_F(storeFileTest, rowIsWrittenBeforeTheNameGoes) {
  std::string p = userFile("a.php", "original");
  bool sawSource = false;
  std::string rowBlob;
  // The row callback receives the stored result while the source still exists and its blob already
  // holds the content.
  auto [s, err] = storeFileOS(tr.r.runDir, p, true, {}, [&](const stored& st) {
    sawSource = test::exists(p);
    rowBlob = st.blob;
    return error();
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(sawSource);
  EXPECT_EQ(rowBlob, s.blob);
  EXPECT_EQ(test::readFile(rowBlob), "original");

  // An immutable file cannot be unlinked: the row stays true to its blob.
  std::string q = userFile("b.php", "second");
  // Setting the immutable attribute needs a filesystem that supports it and the privilege to set
  // it; otherwise the rest is skipped.
  if (std::system(("chattr +i " + q + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no immutable attribute on this filesystem";
  bool called = false;
  auto [s2, err2] = storeFileOS(tr.r.runDir, q, true, {}, [&](const stored&) {
    called = true;
    return error();
  });
  (void)std::system(("chattr -i " + q).c_str());
  // The unlink fails with EPERM after the row was written. The result is therefore not marked
  // stored, yet the blob stays, matching the row.
  ASSERT_TRUE(err2);
  EXPECT_TRUE(endsWith(err2.text(), "operation not permitted")) << err2.text();
  EXPECT_TRUE(called);
  EXPECT_FALSE(s2.contentStored);
  EXPECT_EQ(test::readFile(q), "second");
  EXPECT_EQ(test::readFile(s2.blob), "second") << "the blob a row names stays";
}

// Copy mode still asks the floor for the file's 12 bytes and fails with the no-space message when
// refused. Once granted, the source keeps its inode, owner and mode, and the blob is a separate
// root-owned 0600 file.
TEST_F(storeFileTest, copyLeavesTheFileAndAsksForSpace) {
  std::string p = userFile("a.php", "twelve bytes");
  struct stat before = statOf(p);
  std::vector<uint64_t> asked;
  bool grant = false;
  auto check = [&](uint64_t n) {
    asked.push_back(n);
    return grant;
  };

  auto refused = storeFileOS(tr.r.runDir, p, false, {.reserve = check});
  EXPECT_TRUE(is(refused.err, errNoSpace));
  EXPECT_EQ(refused.err.text(), "not enough free space in the quarantine filesystem");
  EXPECT_TRUE(blobsIn(tr.r.runDir).empty());

  grant = true;
  auto [s, err] = storeFileOS(tr.r.runDir, p, false, {.reserve = check});
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(s.contentStored);
  EXPECT_EQ(asked, (std::vector<uint64_t>{12, 12}));
  struct stat after = statOf(p);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, u.uid());
  EXPECT_EQ(after.st_mode, before.st_mode);
  struct stat b = statOf(s.blob);
  EXPECT_NE(b.st_ino, before.st_ino) << "a kept file is never linked into storage";
  EXPECT_EQ(b.st_uid, 0u);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(test::readFile(s.blob), "twelve bytes");
}

// Storage on another filesystem: the link fails and the content is copied, within the floor.
TEST_F(storeFileTest, otherFilesystemFallsBackToACopy) {
  std::string mnt = td / "tmpfs";
  test::mkdirs(mnt, 0700);
  // Mounting needs privilege; without it the test is skipped.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << errnoText(errno);
  struct unmount {
    std::string dir;
    // MNT_DETACH detaches the mount even if something inside is still open.
    ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } guard{mnt};
  std::string runDir = joinPath(mnt, "20261215-101500-1");
  test::mkdirs(runDir, 0700);

  std::string p = userFile("a.php", "cross-device");
  std::vector<uint64_t> asked;
  auto refused = storeFileOS(runDir, p, true, {.reserve = [&](uint64_t n) {
                               asked.push_back(n);
                               return false;
                             }});
  EXPECT_TRUE(is(refused.err, errNoSpace));
  EXPECT_EQ(test::readFile(p), "cross-device");

  auto [s, err] = storeFileOS(runDir, p, true, {.reserve = [&](uint64_t n) {
                                asked.push_back(n);
                                return true;
                              }});
  ASSERT_FALSE(err) << err.text();
  // Both the refused try and the granted one asked for the 12 bytes to be copied.
  EXPECT_EQ(asked, (std::vector<uint64_t>{12, 12}));
  EXPECT_FALSE(test::exists(p));
  struct stat b = statOf(s.blob);
  EXPECT_NE(b.st_dev, statOf(site).st_dev);
  EXPECT_EQ(b.st_uid, 0u);
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(test::readFile(s.blob), "cross-device");
}

// A segment backup that does not fit leaves nothing under the digest's name, so a second try
// does not take a truncated blob for the data.
TEST_F(storeFileTest, bytesThatDoNotFitLeaveNoBlob) {
  std::string mnt = td / "tmpfs";
  test::mkdirs(mnt, 0700);
  // A 64 KiB tmpfs cannot take 256 KiB, so storeBytes fails with ENOSPC. The second try must fail
  // afresh, finding nothing under the digest path left by the first.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << errnoText(errno);
  struct unmount {
    std::string dir;
    ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } guard{mnt};
  tr.r.runDir = joinPath(mnt, "20261215-101500-1");
  test::mkdirs(tr.r.runDir, 0700);

  const std::string data(256 * 1024, 's');
  // The blob path is computed independently, so the loop can check that nothing is ever left
  // there.
  std::string blob = blobPathFor(tr.r.runDir, sha256Hex(data));
  for (int attempt = 0; attempt < 2; attempt++) {
    SCOPED_TRACE(attempt);
    auto [s, err] = storeBytes(tr.r, data);
    EXPECT_TRUE(is(err, ENOSPC)) << err.text();
    EXPECT_FALSE(s.existed);
    EXPECT_FALSE(test::exists(blob));
  }
}

// storeBytes records root ownership and mode 0600, finds its blob on the second call and makes no
// blob for empty data, leaving one blob in all.
TEST_F(storeFileTest, bytesAreStoredOnce) {
  auto [s, err] = storeBytes(tr.r, "segment data");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s.blob, blobPathFor(tr.r.runDir, sha256Hex("segment data")));
  EXPECT_EQ(s.mode, 0600u);
  EXPECT_EQ(s.uid, 0);
  EXPECT_FALSE(s.existed);
  EXPECT_EQ(test::readFile(s.blob), "segment data");
  EXPECT_EQ(statOf(s.blob).st_mode & 07777, 0600u);

  auto again = storeBytes(tr.r, "segment data");
  ASSERT_FALSE(again.err);
  EXPECT_TRUE(again.s.existed);

  auto empty = storeBytes(tr.r, "");
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.s.sha, emptySHA256);
  EXPECT_EQ(empty.s.blob, "");
  EXPECT_EQ(blobsIn(tr.r.runDir).size(), 1u);
}

// The path-based store, over the in-memory filesystem.
class storeMemTest : public ::testing::Test {
 protected:
  // The run writes through memFilesystem with apply set, captures its output in out and uses a
  // fixed runDir.
  storeMemTest() : mem(std::make_shared<test::memFilesystem>()) {
    r.fs = mem;
    r.out = &out;
    r.apply = true;
    r.runDir = "/q/20261215-101500-7";
  }
  std::shared_ptr<test::memFilesystem> mem;
  stringWriter out;
  run r;
};

TEST_F(storeMemTest, storesThroughTheInterface) {
  mem->put("/site/a.php", "<?php x(); ?>", 0640);
  auto [s, err] = storeFile(r, "/site/a.php");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(s.contentStored);
  EXPECT_EQ(s.blob, blobPathFor(r.runDir, sha256Hex("<?php x(); ?>")));
  EXPECT_EQ(s.mode, 0640u);
  EXPECT_EQ(s.uid, 0) << "no ownership data: root";
  EXPECT_EQ(mem->content(s.blob), "<?php x(); ?>");
  // The blob is created 0600 and its new storage directory 0700.
  EXPECT_EQ(mem->lstat(s.blob).first.perm(), 0600u);
  EXPECT_EQ(mem->lstat(dirName(s.blob)).first.perm(), 0700u);
  EXPECT_FALSE(mem->exists("/site/a.php"));

  mem->put("/site/b.php", "<?php x(); ?>");
  // storeCopy of identical content finds the blob already stored and keeps its source.
  auto copy = storeCopy(r, "/site/b.php");
  ASSERT_FALSE(copy.err);
  EXPECT_TRUE(copy.s.existed);
  EXPECT_TRUE(mem->exists("/site/b.php"));

  mem->put("/site/empty", "");
  auto empty = storeFile(r, "/site/empty");
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.s.blob, "");
  EXPECT_FALSE(mem->exists("/site/empty"));
}

// A blob that could not be written whole must not stay under the digest's name: the next store
// of the same content would take it for the content and remove its source.
TEST_F(storeMemTest, failedBlobWriteLeavesNoBlob) {
  // Two files hold the same content. The first store's blob write fails part way, and the second
  // store must write the blob afresh rather than find a short one.
  mem->put("/site/a.php", "<?php x(); ?>");
  mem->put("/site/b.php", "<?php x(); ?>");
  std::string blob = blobPathFor(r.runDir, sha256Hex("<?php x(); ?>"));
  {
    copyFn real = slots::copyData;
    int calls = 0;
    slotGuard g(slots::copyData, [&](file& in, file& out, const auto& sink) {
      // The first call is the hashing pass and runs for real; the second, the blob copy, writes 3
      // bytes and then fails.
      if (++calls == 1) return real(in, out, sink);
      (void)out.write("<?p", 3);  // the disk fails part way through the blob
      return std::pair<int64_t, error>{3, pathError("write", blob, EIO)};
    });
    auto [s, err] = storeFile(r, "/site/a.php");
    EXPECT_EQ(err.text(), "write " + blob + ": input/output error");
    EXPECT_FALSE(s.contentStored);
    EXPECT_FALSE(mem->exists(blob));
    EXPECT_TRUE(mem->exists("/site/a.php"));
  }
  auto [s, err] = storeFile(r, "/site/b.php");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(s.existed);
  EXPECT_EQ(mem->content(blob), "<?php x(); ?>");
}

// Through the interface, a symbolic link and a directory are both refused as a changed source and
// left in place; a missing file fails at lstat.
TEST_F(storeMemTest, refusesWhatIsNotARegularFile) {
  mem->put("/site/target.php", "keep");
  ASSERT_FALSE(mem->symlink("/site/target.php", "/site/link.php"));
  ASSERT_FALSE(mem->mkdir("/site/dir", 0755));
  for (std::string p : {"/site/link.php", "/site/dir"}) {
    auto [s, err] = storeFile(r, p);
    EXPECT_EQ(err.text(), p + ": source changed while it was copied");
    EXPECT_TRUE(mem->exists(p));
  }
  auto missing = storeFile(r, "/site/none");
  EXPECT_EQ(missing.err.text(), "lstat /site/none: no such file or directory");
  EXPECT_EQ(mem->content("/site/target.php"), "keep");
}

// A buffer of 200 KiB plus 17 bytes is copied through copyData, which must hand the sink no chunk
// over 64 KiB and return the full byte count.
TEST_F(storeMemTest, copyDataStreamsInBoundedChunks) {
  std::string big(200 * 1024 + 17, '\0');
  // Multiplying by 7 varies the bytes so that a misplaced or repeated chunk would change the copy.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  mem->put("/big", big);
  auto [in, err] = mem->open("/big", O_RDONLY);
  ASSERT_FALSE(err);
  auto [out, oerr] = mem->open("/copy", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(oerr);
  size_t largest = 0, seen = 0;
  auto [n, cerr] = slots::copyData(*in, *out, [&](std::string_view c) {
    largest = std::max(largest, c.size());
    seen += c.size();
  });
  ASSERT_FALSE(cerr);
  EXPECT_EQ(n, static_cast<int64_t>(big.size()));
  EXPECT_EQ(seen, big.size());
  EXPECT_LE(largest, 65536u);
  EXPECT_EQ(mem->content("/copy"), big);

  // A read failure ends the copy with that failure.
  auto [wo, werr] = mem->open("/big", O_WRONLY);
  ASSERT_FALSE(werr);
  auto [n2, rerr] = slots::copyData(*wo, *out, nullptr);
  EXPECT_EQ(rerr.text(), "read /big: bad file descriptor");
}

// The fake must behave like the kernel where the code under test relies on it.
TEST(memFilesystemTest, openFlagsAndLinks) {
  test::memFilesystem fs;
  fs.put("/d/f", "content");
  ASSERT_FALSE(fs.symlink("/d/f", "/d/l"));
  ASSERT_FALSE(fs.symlink("/d", "/dl"));
  struct {
    std::string path;
    int flags;
    int wantErrno;
  } cases[] = {
      {"/d/f", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"/d/l", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"/d/l", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"/d/l", O_RDONLY, 0},
      {"/dl/f", O_RDONLY | O_NOFOLLOW, 0},  // only the last component is guarded
      {"/d/f", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"/d", O_WRONLY, EISDIR},
      {"/d/none", O_RDONLY, ENOENT},
      {"/d/f/x", O_RDONLY, ENOTDIR},
      {"/none/x", O_WRONLY | O_CREAT, ENOENT},
  };
  // O_EXCL fails on an existing name even when that name is a symbolic link. O_NOFOLLOW rejects
  // only a link in the last component. O_DIRECTORY on a file, writing to a directory and using a
  // file as a directory each fail with the kernel's error.
  for (const auto& c : cases) {
    auto [f, err] = fs.open(c.path, c.flags, 0600);
    EXPECT_EQ(err.errnum(), c.wantErrno) << c.path << " " << err.text();
  }

  // A read-only handle refuses writes and a write-only handle refuses reads, both with EBADF, and
  // O_TRUNC empties the file at open.
  auto [ro, err] = fs.open("/d/l", O_RDONLY);
  ASSERT_FALSE(err);
  EXPECT_EQ(readAll(*ro, 100).first, "content");
  EXPECT_EQ(ro->write("x", 1).errnum(), EBADF);

  auto [t, terr] = fs.open("/d/f", O_WRONLY | O_TRUNC);
  ASSERT_FALSE(terr);
  char c;
  EXPECT_EQ(t->read(&c, 1).second.errnum(), EBADF);
  EXPECT_EQ(fs.content("/d/f"), "");
  ASSERT_FALSE(t->write("new", 3));
  // lstat follows links in earlier components, stat follows the last one too, and evalSymlinks
  // resolves both to give /d/f. A memory file carries no ownership data.
  EXPECT_EQ(fs.lstat("/dl/f").first.size, 3);
  EXPECT_TRUE(fs.lstat("/d/l").first.isSymlink());
  EXPECT_TRUE(fs.stat("/d/l").first.isRegular());
  EXPECT_FALSE(fs.lstat("/d/l").first.hasSys);
  EXPECT_EQ(fs.evalSymlinks("/dl/l").first, "/d/f");

  // A non-empty directory cannot be removed, and removing a link leaves its target.
  EXPECT_EQ(fs.remove("/d").errnum(), ENOTEMPTY);
  ASSERT_FALSE(fs.remove("/d/l"));
  EXPECT_TRUE(fs.exists("/d/f"));
}

// walk visits a directory before its contents and orders names by byte value, B before a before b.
// It lists /t/c without entering it, so /t/b/x appears only once.
TEST(memFilesystemTest, walkIsPreOrderInByteOrder) {
  test::memFilesystem fs;
  fs.put("/t/b/x", "1");
  fs.put("/t/a", "2");
  fs.put("/t/B", "3");
  ASSERT_FALSE(fs.symlink("/t/b", "/t/c"));
  std::vector<std::string> seen;
  ASSERT_FALSE(fs.walk("/t", [&](const walkEntry& e) {
    seen.push_back(e.path());
    return error();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"/t", "/t/B", "/t/a", "/t/b", "/t/b/x", "/t/c"}));
}

}  // namespace
}  // namespace ks
