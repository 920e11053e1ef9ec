/*
 * Tests the quarantine actions on real files owned by a per-test user: moveOut on files, links and
 * whole trees, removeEmpty and removeEmptyDir on leftovers, backupCopy, recordStoreResult and
 * replaceContent. Each test builds a site through the actionsTest fixture and runs actions on
 * tr.r. It then reads back the rows (from the manifest when applying, from verbose output in a dry
 * run), the errors, the counters and what remains on disk. Slot guards replace statfs, steadyNow
 * and lstatFile to force the free-space floor, the time budget and races between scan and write.
 * swapForLink acts as an owner who replaces a directory with a symlink.
 */
#include "scrubber/quarantine/actions.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

// Digest of empty content, kept as a std::string so it compares directly with row fields.
const std::string emptyDigest(emptySHA256);

using test::asUser;
using test::writeAs;

using test::statOf;

// A site owned by a real user and a run over it; `apply` false gives a dry run whose rows are
// read from the verbose output.
class actionsTest : public ::testing::Test {
 protected:
  // td is declared before u and tr, so its path exists when tr is built. Dry runs switch verbose
  // on because rows() parses their rows from the output.
  explicit actionsTest(bool apply = true) : u(test::userForThisTest("ksac")), tr(td.path(), apply) {
    tr.r.opt.verbose = !apply;
    site = td / "site";
    test::mkdirs(site, 0755);
    test::chownPath(site, u.uid(), u.gid());
  }

  // Returns the absolute path so tests can compare it with the paths in rows.
  std::string userFile(const std::string& rel, std::string_view content, mode_t mode = 0640) {
    std::string p = joinPath(site, rel);
    test::writeOwnedFile(td.path(), p, content, mode, u);
    return p;
  }
  std::string userDir(const std::string& rel) {
    std::string p = joinPath(site, rel);
    test::mkdirs(p, 0755);
    // Chowns p and each ancestor up to but not including td, so every directory the helper made
    // belongs to the test user.
    for (std::string d = p; startsWith(d, td.path() + "/"); d = dirName(d))
      test::chownPath(d, u.uid(), u.gid());
    return p;
  }
  std::string userLink(const std::string& target, const std::string& rel) {
    std::string p = joinPath(site, rel);
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions returning void.
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    test::chownPath(p, u.uid(), u.gid());
    return p;
  }
  // Swaps the directory `path` for a link to `target`, as its owner could.
  void swapForLink(const std::string& path, const std::string& target) {
    // Runs as u, so the rename and the symlink happen with the owner's rights. The original stays
    // at path.orig so the test can put it back.
    ASSERT_TRUE(asUser(u, [&] {
      return ::rename(path.c_str(), (path + ".orig").c_str()) == 0 &&
             ::symlink(target.c_str(), path.c_str()) == 0;
    }));
  }

  std::vector<manifestEntry> rows() {
    if (tr.r.apply) return parseManifest(tr.manifestText());
    return parseManifest("\n" + tr.out.str());  // verbose rows; other lines have no tabs
  }
  // Action and path of each row in row order, for compact comparison in the tests.
  std::vector<std::pair<std::string, std::string>> actions() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : rows()) out.push_back({e.Action, e.Path});
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& e : tr.r.errs) out.push_back(e.text());
    return out;
  }

  test::tempDir td;
  test::testUser u;
  test::testRun tr;
  std::string site;
};

class dryRunTest : public actionsTest {
 protected:
  dryRunTest() : actionsTest(false) {}
};

using pairs = std::vector<std::pair<std::string, std::string>>;

TEST(tempnamTest, leftoverNames) {
  struct {
    std::string path;
    bool want;
  } cases[] = {
      {"/x/sc_a1b2c3", true},    {"/x/scwABCDEF", true},  {"/x/scd000000", true},
      {"/x/sc_abcdef", false},   // no uppercase letter or digit
      {"/x/sc_a1b2c3d", false},  // seven characters
      {"/x/sc_a1b2c", false},    {"/x/scxa1b2c3", false}, {"sc_a1b2c3", false},
      {"/x/sc_a1b2c3/y", false}, {"/x/sc_a1-2c3", false},
  };
  // As the table shows, a leftover is sc followed by '_', 'w' or 'd' and six characters. At least
  // one must be an uppercase letter or digit, none may be a dash, and the name must be the last
  // component of an absolute path.
  for (const auto& c : cases) EXPECT_EQ(isTempnamLeftover(c.path), c.want) << c.path;
}

TEST_F(dryRunTest, reportsWithoutTouchingAndCountsATreeAsAnApplyingRunWould) {
  std::string tree = userDir("tree");
  userFile("tree/a.php", "a");
  userFile("tree/sub/b.php", "b");
  std::string f = userFile("c.php", "c");
  std::string link = userLink(f, "link.php");

  moveOut(tr.r, tree, "why");
  moveOut(tr.r, f, "why");
  moveOut(tr.r, link, "why");
  moveOut(tr.r, f, "why");  // handled already

  // One row for the tree, but its files and directories counted as they would be moved.
  EXPECT_EQ(actions(), (pairs{{"would-move-dir", tree}, {"would-move", f}, {"would-move", link}}));
  // moved counts a.php, b.php, c.php and the link, giving 4. movedDirs counts tree and tree/sub,
  // giving 2. The repeated moveOut of f adds nothing.
  EXPECT_EQ(tr.r.moved, 4);
  EXPECT_EQ(tr.r.movedDirs, 2);
  EXPECT_TRUE(test::exists(joinPath(tree, "sub/b.php")));
  EXPECT_EQ(test::readFile(f), "c");
  // A dry run never creates runDir and keeps no entries.
  EXPECT_FALSE(test::exists(tr.r.runDir));
  EXPECT_TRUE(tr.r.entries.empty());
}

TEST_F(dryRunTest, emptyFileWouldBeRemoved) {
  // sc_a1b2c3 is a leftover name, and in a dry run removeEmpty only reports it and counts it.
  std::string f = userFile("sc_a1b2c3", "");
  removeEmpty(tr.r, f, "why");
  EXPECT_EQ(actions(), (pairs{{"would-remove-empty", f}}));
  EXPECT_EQ(tr.r.quarantine.removedEmpty, 1);
  EXPECT_TRUE(test::exists(f));
}

TEST_F(dryRunTest, backupStoresNothing) {
  std::string f = userFile("a.php", "content");
  auto [s, err] = backupCopy(tr.r, f);
  EXPECT_FALSE(err);
  EXPECT_EQ(s.blob, "");
  EXPECT_FALSE(test::exists(tr.r.runDir));
}

TEST_F(actionsTest, emptyMatchIsSkippedWithoutAskingTheGate) {
  tr.r.gate->ok = false;  // would refuse every owner with a row
  std::string f = userFile("empty.php", "");
  moveOut(tr.r, f, "why");
  auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Action, "skipped-empty");
  // Even the skip row carries the digest of the empty content, and neither noClean nor moved
  // changes.
  EXPECT_EQ(rs[0].SHA, emptyDigest);
  EXPECT_EQ(tr.r.noClean, 0);
  EXPECT_EQ(tr.r.moved, 0);
  EXPECT_TRUE(test::exists(f));
}

TEST_F(actionsTest, ownerWithoutCleanupIsLeftAlone) {
  // Default action ignore refuses cleanup for the owner, for both moveOut and removeEmpty. Each
  // call writes a skipped-no-cleanup row counted in noClean.
  tr.r.gate->globalAction = "ignore";
  std::string f = userFile("a.php", "x");
  std::string e = userFile("sc_a1b2c3", "");
  moveOut(tr.r, f, "why");
  removeEmpty(tr.r, e, "why");
  auto rs = rows();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Action, "skipped-no-cleanup");
  EXPECT_EQ(rs[0].Reason, "why [owner " + u.name() + ": default_action=ignore]");
  EXPECT_EQ(rs[1].Action, "skipped-no-cleanup");
  EXPECT_EQ(tr.r.noClean, 2);
  EXPECT_EQ(tr.r.moved + tr.r.quarantine.removedEmpty, 0);
  EXPECT_TRUE(test::exists(f));
  EXPECT_TRUE(test::exists(e));
}

TEST_F(actionsTest, movedFileRowAndHandledPaths) {
  std::string f = userFile("a.php", "<?php x(); ?>");
  // The second call on the same path is a no-op, because f is already handled.
  moveOut(tr.r, f, "why");
  moveOut(tr.r, f, "why");
  auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  const auto& e = rs[0];
  std::string sha = sha256Hex("<?php x(); ?>");
  // Columns as traced here: action, reason, path, digest, owner name, uid, gid, mode 0640, size 13
  // (the length of "<?php x(); ?>"), and the blob path named by the digest.
  EXPECT_EQ(e.line(), fmt::format("moved\twhy\t{}\t{}\t{}\t{}\t{}\t0640\t13\t{}", f, sha, u.name(),
                                  u.uid(), u.gid(), blobPathFor(tr.r.runDir, sha)));
  EXPECT_EQ(tr.r.moved, 1);
  EXPECT_EQ(tr.r.entries.size(), 1u);
  EXPECT_FALSE(test::exists(f));

  // Below a handled directory nothing is taken on again.
  std::string dir = userDir("dir");
  std::string inner = userFile("dir/sc_a1b2c3", "");
  // Marking dir as handled makes any action on a path below it return without a row.
  tr.r.quarantine.handled.insert(dir);
  moveOut(tr.r, inner, "why");
  removeEmpty(tr.r, inner, "why");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(test::exists(inner));
}

TEST_F(actionsTest, linkFailsToStoreWithoutARow) {
  std::string target = userFile("target.php", "keep");
  std::string link = userLink(target, "link.php");
  // Opening the link itself fails with the too-many-levels error. The error is recorded and
  // printed, no row is written, and the target is untouched.
  moveOut(tr.r, link, "why");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(errors(), std::vector<std::string>{"quarantine " + link + ": open " + link +
                                               ": too many levels of symbolic links"});
  EXPECT_NE(tr.out.str().find("ERROR: quarantine " + link), std::string::npos);
  EXPECT_EQ(tr.r.moved, 0);
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  EXPECT_EQ(test::readFile(target), "keep");
}

// Every move asks the floor before it reads the file, so that no file is read in full only to
// be refused; even one whose content turns out to be stored already waits for the space.
TEST_F(actionsTest, floorIsAskedBeforeTheFileIsRead) {
  std::string first = userFile("first.php", "stored before the disk filled");
  std::string twin = userFile("twin.php", "stored before the disk filled");
  std::string fresh = userFile("fresh.php", "new content");
  // first is stored before the floor is lowered, so twin's content is already in the store when
  // twin is tried.
  moveOut(tr.r, first, "why");
  slotGuard g(slots::statfs, [](const std::string&) {
    // statfs reports 0 bytes available out of 100 GiB.
    return statfsResult{0, uint64_t(100) << 30, error()};
  });
  moveOut(tr.r, fresh, "why");
  moveOut(tr.r, twin, "why");
  auto rs = rows();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].Action, "moved");
  EXPECT_EQ(rs[1].Action, "skipped-no-space");
  EXPECT_EQ(rs[1].Reason, "why [quarantine filesystem below the free-space floor]");
  EXPECT_EQ(rs[2].Action, "skipped-no-space");
  EXPECT_EQ(tr.r.noSpace, 2);
  EXPECT_EQ(tr.r.moved, 1);
  EXPECT_TRUE(tr.r.errs.empty());
  EXPECT_EQ(test::readFile(fresh), "new content");
  EXPECT_EQ(test::readFile(twin), "stored before the disk filled");
}

TEST_F(actionsTest, storeResultBecomesRowAndFailure) {
  stored s;
  s.sha = sha256Hex("x");
  s.size = 1;
  s.mode = 0644;
  s.uid = u.uid();
  s.blob = blobPathFor(tr.r.runDir, s.sha);
  error late = pathError("fchown", s.blob, EPERM);

  // An error with contentStored false is a plain failure: the call returns false, records an error
  // and writes no row.
  EXPECT_FALSE(recordStoreResult(tr.r, "why", "/a", late, s));
  s.contentStored = true;
  // With contentStored true the same error still gives a row and returns true, and the error text
  // says the content was stored.
  EXPECT_TRUE(recordStoreResult(tr.r, "why", "/b", late, s));
  EXPECT_TRUE(recordStoreResult(tr.r, "why", "/c", error(), s));

  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "quarantine /a: fchown " + s.blob + ": operation not permitted",
                          "quarantine /b: content stored, but the run could not finish with it: "
                          "fchown " +
                              s.blob + ": operation not permitted"}));
  EXPECT_EQ(actions(), (pairs{{"moved", "/b"}, {"moved", "/c"}}));
  // The owner name in the row is looked up from s.uid.
  EXPECT_EQ(rows()[0].Owner, u.name());
}

// Files, an empty file, a link, leftovers that are and are not tempnam names, and a tempnam
// name with content (stored like any file).
TEST_F(actionsTest, treeWithALinkIsPartlyRemoved) {
  std::string top = userDir("top");
  userFile("top/a/f1.php", "one");
  userFile("top/a/empty.txt", "");
  userFile("top/a/sc_abcdef", "");
  userFile("top/a/sc_a1b2c3d", "");
  userDir("top/b");
  userLink("../a/f1.php", "top/b/link");
  userFile("top/c/d/f2.php", "two");
  userFile("top/c/sc_a1b2c3", "");
  userFile("top/c/sc_Q1b2c3", "a tempnam name with content");
  userFile("top/z.php", "three");
  auto p = [&](const std::string& rel) { return rel.empty() ? top : joinPath(top, rel); };

  moveOut(tr.r, top, "why");

  // Every file gets its row, the empty tempnam leftover too: a restore makes it again.
  EXPECT_EQ(actions(), (pairs{{"moved-dir", p("")},
                              {"moved-dir", p("a")},
                              {"moved", p("a/empty.txt")},
                              {"moved", p("a/f1.php")},
                              {"moved", p("a/sc_a1b2c3d")},
                              {"moved", p("a/sc_abcdef")},
                              {"moved-dir", p("b")},
                              {"skipped-irregular", p("b/link")},
                              {"moved-dir", p("c")},
                              {"moved-dir", p("c/d")},
                              {"moved", p("c/d/f2.php")},
                              {"moved", p("c/sc_Q1b2c3")},
                              {"moved", p("c/sc_a1b2c3")},
                              {"moved", p("z.php")}}));
  // The empty file has no blob ("-") but carries the empty digest, while f1.php's blob path is
  // named by its content's digest.
  for (const auto& e : rows()) {
    if (e.Path == p("a/empty.txt")) {
      EXPECT_EQ(e.Blob, "-");
      EXPECT_EQ(e.SHA, emptyDigest);
    }
    if (e.Path == p("a/f1.php")) {
      EXPECT_EQ(e.Blob, blobPathFor(tr.r.runDir, sha256Hex("one")));
    }
  }
  // moved counts the 8 files, and the link is not one of them. movedDirs counts the rows for top,
  // a, b, c and c/d, even though b and top remain on disk.
  EXPECT_EQ(tr.r.moved, 8);
  EXPECT_EQ(tr.r.movedDirs, 5);
  // Inside a tree, leftovers are moved with a row rather than removed, so removedEmpty stays 0.
  EXPECT_EQ(tr.r.quarantine.removedEmpty, 0);
  EXPECT_TRUE(tr.r.errs.empty()) << errors()[0];
  EXPECT_NE(tr.out.str().find("WARNING: " + p("b") +
                              " not removed, something in it could not be stored: rmdir " + p("b") +
                              ": directory not empty\n"),
            std::string::npos)
      << tr.out.str();

  // After the link's directory in the walk: removed. Before it: still there.
  EXPECT_FALSE(test::exists(p("c")));
  EXPECT_TRUE(S_ISLNK(statOf(p("b/link")).st_mode));
  EXPECT_TRUE(std::filesystem::is_empty(p("a")));
  // top cannot be removed, because b under it still holds the link.
  EXPECT_TRUE(test::exists(top));
  EXPECT_FALSE(test::exists(p("z.php")));
}

TEST_F(actionsTest, treeWhoseFilesCannotBeStoredStays) {
  // A plain file named storage in runDir makes the store's mkdir fail with ENOTDIR for every file.
  test::writeFile(joinPath(tr.r.runDir, "storage"), "not a directory", 0600);
  std::string top = userDir("top");
  std::string f = userFile("top/a/f.php", "one");
  std::string g = userFile("top/g.php", "two");

  moveOut(tr.r, top, "why");

  std::string cause = "mkdir " + joinPath(tr.r.runDir, "storage") + ": not a directory";
  EXPECT_EQ(errors(), (std::vector<std::string>{"quarantine " + f + ": " + cause,
                                                "quarantine " + g + ": " + cause}));
  // The directory rows for top and top/a are written although nothing under them could be stored,
  // and neither file is moved.
  EXPECT_EQ(actions(), (pairs{{"moved-dir", top}, {"moved-dir", dirName(f)}}));
  EXPECT_NE(tr.out.str().find("WARNING: " + dirName(f) +
                              " not removed, something in it could not be stored: rmdir " +
                              dirName(f) + ": directory not empty\n"),
            std::string::npos)
      << tr.out.str();
  EXPECT_EQ(test::readFile(f), "one");
  EXPECT_EQ(test::readFile(g), "two");
  EXPECT_EQ(tr.r.moved, 0);
}

// The manifest, refusing the rows that start with `refused` (as a failing disk would).
class refusingManifest : public file {
 public:
  // Wraps another file and fails any single write whose buffer starts with refused. A row is only
  // refused when it arrives in one write call.
  refusingManifest(std::unique_ptr<file> inner, std::string refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}
  std::pair<size_t, error> read(char* buf, size_t n) override { return inner_->read(buf, n); }
  error write(const char* buf, size_t n) override {
    // The failure is EIO, which the error text shows as input/output error.
    if (std::string_view(buf, n).starts_with(refused_)) return error::fromErrno(EIO);
    return inner_->write(buf, n);
  }
  std::pair<fileInfo, error> stat() override { return inner_->stat(); }
  error truncate(int64_t size) override { return inner_->truncate(size); }
  error seek(int64_t offset) override { return inner_->seek(offset); }
  error close() override { return inner_->close(); }

 private:
  std::unique_ptr<file> inner_;
  std::string refused_;
};

// A directory of the tree whose row cannot be written: without it nothing could make the
// directory again on restore, nor so restore what was below it. The tree stays from there on.
TEST_F(actionsTest, treeStopsAtADirectoryWhoseRowIsNotWritten) {
  std::string top = userDir("top");
  std::string f = userFile("top/a/f.php", "one");
  std::string g = userFile("top/g.php", "two");
  // Only top/a's row is refused. The prefix includes the action, reason and path with their tab
  // separators.
  tr.r.manifest = std::make_unique<refusingManifest>(std::move(tr.r.manifest),
                                                     "moved-dir\twhy\t" + dirName(f) + "\t");

  moveOut(tr.r, top, "why");

  // g sits directly in top and follows a in the walk, so it stays too. The only row written is
  // top's.
  EXPECT_EQ(errors(), (std::vector<std::string>{"record moved-dir " + dirName(f) +
                                                ": manifest row not written: input/output error"}));
  EXPECT_EQ(test::readFile(f), "one");
  EXPECT_EQ(test::readFile(g), "two");
  EXPECT_EQ(actions(), (pairs{{"moved-dir", top}}));
  EXPECT_EQ(tr.r.moved, 0);
}

TEST_F(actionsTest, treeCutByTheBudgetStaysInPlace) {
  std::string top = userDir("top");
  userFile("top/a/empty.txt", "");
  std::string f = userFile("top/a/f1.php", "one");
  userFile("top/c/f2.php", "two");
  // The clock passes the deadline after three entries.
  int ticks = 0;
  slotGuard g(slots::steadyNow,
              [&] { return steadyPoint{} + std::chrono::seconds(++ticks <= 3 ? 0 : 100); });
  tr.r.scanDeadline = steadyPoint{} + std::chrono::seconds(10);

  moveOut(tr.r, top, "why");

  EXPECT_EQ(actions(), (pairs{{"moved-dir", top},
                              {"moved-dir", joinPath(top, "a")},
                              {"moved", joinPath(top, "a/empty.txt")}}));
  EXPECT_EQ(test::readFile(f), "one");
  EXPECT_TRUE(test::exists(joinPath(top, "c/f2.php")));
  // A budget cut leaves directories without the "not removed" warning.
  EXPECT_EQ(tr.out.str().find("not removed"), std::string::npos);
}

TEST_F(actionsTest, removeEmptyDirNeverFollowsALink) {
  std::string up = userDir("p");
  std::string top = userDir("p/top");
  userDir("p/top/a/b");
  // other and otherTop lie outside site, reached through "..", and every case must leave them in
  // place.
  std::string other = userDir("../elsewhere/a/b");
  std::string otherTop = userDir("../elsewhere2/top/a/b");

  struct {
    std::string swapped, target, dir, wantPrefix;
  } cases[] = {
      // A directory inside the tree, an ancestor of the tree, the tree's top itself.
      {joinPath(top, "a"), dirName(other), joinPath(top, "a/b"), "open " + joinPath(top, "a")},
      {up, dirName(dirName(dirName(otherTop))), joinPath(top, "a/b"), "open " + up},
      {top, dirName(dirName(otherTop)), joinPath(top, "a/b"), "open " + top},
      {top, dirName(dirName(otherTop)), top, "rmdir " + top},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swapped + " -> " + c.dir);
    swapForLink(c.swapped, c.target);
    // removeEmptyDir gets the tree's top and the directory to remove. Each swap must make it fail
    // at the swapped component, with the error starting "open" or "rmdir" and that path.
    error err = removeEmptyDir(*tr.r.fs, top, c.dir);
    EXPECT_TRUE(startsWith(err.text(), c.wantPrefix + ": ")) << err.text();
    EXPECT_TRUE(test::exists(other));
    EXPECT_TRUE(test::exists(otherTop));
    // The swap is undone before the next case, so each case starts from the real tree.
    ASSERT_EQ(::unlink(c.swapped.c_str()), 0);
    ASSERT_EQ(::rename((c.swapped + ".orig").c_str(), c.swapped.c_str()), 0);
  }

  // A directory outside top, and top's own parent, are refused with EINVAL. top fails with
  // ENOTEMPTY because a is still in it, and only the empty a/b is removed.
  EXPECT_EQ(removeEmptyDir(*tr.r.fs, top, joinPath(up, "outside")).text(),
            "rmdir " + joinPath(up, "outside") + ": invalid argument");
  EXPECT_EQ(removeEmptyDir(*tr.r.fs, top, up).text(), "rmdir " + up + ": invalid argument");
  EXPECT_EQ(removeEmptyDir(*tr.r.fs, top, top).text(), "rmdir " + top + ": directory not empty");
  EXPECT_FALSE(removeEmptyDir(*tr.r.fs, top, joinPath(top, "a/b")));
  EXPECT_FALSE(test::exists(joinPath(top, "a/b")));
}

TEST_F(actionsTest, removeEmptyDeletesOnlyAnEmptyFile) {
  std::string e = userFile("sc_a1b2c3", "");
  std::string grown = userFile("sc_B1b2c3", "");
  std::string target = userFile("sc_C1b2c3", "");
  std::string link = userLink(target, "sc_D1b2c3");
  // grown gains content as u after it was created empty, so it is no longer empty when removeEmpty
  // reaches it.
  ASSERT_TRUE(asUser(u, [&] { return writeAs(grown, "content since the scan", O_APPEND); }));

  removeEmpty(tr.r, e, "why");
  removeEmpty(tr.r, grown, "why");
  removeEmpty(tr.r, link, "why");

  auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  // A removal row has "-" for uid, gid, mode and blob, and size 0.
  EXPECT_EQ(rs[0].line(),
            fmt::format("removed-empty\twhy\t{}\t{}\t{}\t-\t-\t-\t0\t-", e, emptyDigest, u.name()));
  EXPECT_EQ(tr.r.quarantine.removedEmpty, 1);
  EXPECT_EQ(tr.r.entries.size(), 1u);
  EXPECT_TRUE(tr.r.errs.empty());
  EXPECT_FALSE(test::exists(e));
  // grown and the link give neither a row nor an error, and both stay.
  EXPECT_EQ(test::readFile(grown), "content since the scan");
  EXPECT_TRUE(test::exists(link));
  EXPECT_TRUE(test::exists(target));
}

TEST_F(actionsTest, removeEmptyNeverReachesThroughALink) {
  std::string e = userFile("a/sc_a1b2c3", "");
  std::string other = userFile("../elsewhere/a/sc_a1b2c3", "");
  // With a replaced by a link to elsewhere/a, e's path leads outside the site. removeEmpty does
  // nothing and records no error.
  swapForLink(joinPath(site, "a"), dirName(other));
  removeEmpty(tr.r, e, "why");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(tr.r.errs.empty());
  EXPECT_EQ(tr.r.quarantine.removedEmpty, 0);
  EXPECT_TRUE(test::exists(other));
}

TEST_F(actionsTest, removeEmptyReportsAFailedUnlink) {
  std::string e = userFile("sc_a1b2c3", "");
  // chattr +i makes the file immutable so that unlink fails with EPERM. The test is skipped where
  // the filesystem does not support it.
  if (std::system(("chattr +i " + e + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no immutable files on this filesystem";
  // The immutable flag is cleared right after the call, so the temporary directory can be removed
  // even if an assertion below fails.
  removeEmpty(tr.r, e, "why");
  (void)std::system(("chattr -i " + e).c_str());
  EXPECT_EQ(errors(), std::vector<std::string>{"remove " + e + ": unlink " + e +
                                               ": operation not permitted"});
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(tr.r.quarantine.removedEmpty, 0);
}

TEST_F(actionsTest, backupKeepsTheFileAndAsksTheFloorOnce) {
  std::string f = userFile("a.php", "0123456789");
  int measured = 0;
  auto real = slots::statfs;
  // Wraps the real statfs to count how many times the floor is asked.
  slotGuard count(slots::statfs, [&](const std::string& p) {
    ++measured;
    return real(p);
  });
  auto [s, err] = backupCopy(tr.r, f);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(s.contentStored);
  EXPECT_EQ(test::readFile(s.blob), "0123456789");
  EXPECT_EQ(test::readFile(f), "0123456789");
  EXPECT_EQ(statOf(f).st_uid, u.uid());
  EXPECT_EQ(measured, 1) << "one file, one question to the floor";
  EXPECT_EQ(tr.r.quarantine.reserved, 0u) << "given back once the blob is written";

  slotGuard g(slots::statfs, [](const std::string&) {
    return statfsResult{0, uint64_t(100) << 30, error()};
  });
  std::string f2 = userFile("b.php", "other");
  auto refused = backupCopy(tr.r, f2);
  // Refused with errNoSpace before any blob is written for the new content.
  EXPECT_TRUE(is(refused.err, errNoSpace));
  EXPECT_FALSE(test::exists(blobPathFor(tr.r.runDir, sha256Hex("other"))));
}

// Gives the user's file `path` a length of `size` bytes, all hole.
std::string sparse(const std::string& path, int64_t size) {
  EXPECT_EQ(::truncate(path.c_str(), size), 0) << path;
  return path;
}

// An owner's 8 GiB sparse SC lock file is above the store limit: nothing of it is read, it
// stays, its row says why, the run counts it an error, and its path waits for the scanner.
TEST_F(actionsTest, fileAboveTheStoreLimitStaysForTheScanner) {
  // 8 << 30 is 8589934592 bytes, above max_store_size 268435456 (256 MiB). truncate makes the file
  // that long without writing data.
  const int64_t size = int64_t{8} << 30;
  std::string alone = sparse(userFile("sc_y.lock", "<?php"), size);
  std::string tree = userDir("plugins/sc-x");
  std::string loader = userFile("plugins/sc-x/loader.php", "<?php evil();");
  std::string inTree = sparse(userFile("plugins/sc-x/sc_x.lock", ""), size);
  const auto start = std::chrono::steady_clock::now();
  moveOut(tr.r, alone, "SC lock file");
  moveOut(tr.r, tree, "SC plugin");
  // Finishing in under two seconds shows the 8 GiB of holes were never read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Both oversized files get skipped-too-large rows. The tree still gets its row and loader is
  // moved, but tree stays because inTree is left in it.
  EXPECT_EQ(actions(), (pairs{{"skipped-too-large", alone},
                              {"moved-dir", tree},
                              {"moved", loader},
                              {"skipped-too-large", inTree}}));
  auto rs = rows();
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].Reason,
            "SC lock file [8589934592 bytes, above the store limit max_store_size=268435456]");
  EXPECT_EQ(rs[0].Size, "8589934592");
  EXPECT_EQ(rs[0].Owner, u.name());
  EXPECT_EQ(rs[0].Blob, "-");
  EXPECT_EQ(rs[3].Reason,
            "SC plugin [8589934592 bytes, above the store limit max_store_size=268435456]");
  EXPECT_EQ(tr.r.quarantine.tooLarge, (std::vector<std::string>{alone, inTree}));
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "quarantine " + alone +
                              ": 8589934592 bytes, above the store limit "
                              "max_store_size=268435456: left in place for the agent's scanner",
                          "quarantine " + inTree +
                              ": 8589934592 bytes, above the store limit "
                              "max_store_size=268435456: left in place for the agent's scanner"}));
  EXPECT_EQ(statOf(alone).st_size, size);
  EXPECT_EQ(statOf(inTree).st_size, size);
  // Only loader counts as moved, and nothing stays reserved on the floor.
  EXPECT_EQ(tr.r.moved, 1);
  EXPECT_EQ(tr.r.quarantine.reserved, 0u);
  EXPECT_TRUE(test::exists(tree));
  // Listed in the owner's rows with the files the run dealt with.
  EXPECT_EQ(tr.r.entries.size(), 4u);
}

TEST_F(dryRunTest, fileAboveTheStoreLimitWouldStay) {
  // The limit is lowered to 1 MiB, so a file one byte over it drives the dry-run path without a
  // large write.
  tr.r.quarantine.maxStoreSize = 1 << 20;
  std::string f = userFile("sc_y.lock", std::string((1 << 20) + 1, 'x'));
  moveOut(tr.r, f, "SC lock file");
  EXPECT_EQ(actions(), (pairs{{"skipped-too-large", f}}));
  EXPECT_EQ(tr.r.moved, 0);
  EXPECT_EQ(tr.r.errs.size(), 1u);
}

// A store the budget cuts is no failure of the file: a warning, no row for it, the file in
// place for the next run, and the budget marked spent. A tree it is in stays whole.
TEST_F(actionsTest, storeCutByTheBudgetIsLeftForTheNextRun) {
  // The loop runs once for a lone 1 MiB file and once for the same file inside a tree, each in its
  // own run directory.
  const std::string content(1 << 20, 'x');
  for (bool inTree : {false, true}) {
    SCOPED_TRACE(inTree ? "in a tree" : "alone");
    test::testRun run(td / (inTree ? "tree-run" : "file-run"));
    std::string top = inTree ? userDir("sc-tree") : "";
    std::string f = userFile(inTree ? "sc-tree/sc_x.lock" : "sc_x.lock", content);
    const steadyPoint t0 = slots::steadyNow();
    int ticks = 0;
    // Each clock read advances one second from t0, so the 5 s deadline passes while the file is
    // being stored.
    slotGuard clock(slots::steadyNow, [&] { return t0 + std::chrono::seconds(ticks++); });
    run.r.scanDeadline = t0 + std::chrono::seconds(5);
    moveOut(run.r, inTree ? top : f, "SC lock file");
    auto rs = parseManifest(run.manifestText());
    EXPECT_EQ(rs.size(), inTree ? 1u : 0u) << "only the tree's own row";
    EXPECT_TRUE(run.r.errs.empty());
    // budgetExceeded marks the budget as spent, and the file keeps its full content.
    EXPECT_TRUE(run.r.budgetExceeded);
    EXPECT_EQ(run.r.moved, 0);
    EXPECT_TRUE(test::readFile(f) == content);
    const std::string out = run.out.str();
    EXPECT_NE(out.find("WARNING: quarantine " + f +
                       ": the time budget ran out while it was stored; it stays for the next "
                       "run\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("not removed"), std::string::npos) << out;
    EXPECT_EQ(run.r.quarantine.reserved, 0u);
  }
}

// Same fixture as actionsTest, grouped for the replaceContent tests.
class replaceTest : public actionsTest {};

TEST_F(replaceTest, rewritesTheSameInodeInPlace) {
  std::string f = userFile("a.php", "<?php evil(); ?><?php good(); ?>", 0604);
  auto [scan, err] = tr.r.fs->lstat(f);
  ASSERT_FALSE(err);
  // Given the scan's lstat result, replaceContent rewrites the file, and the inode, owner and mode
  // 0604 are kept.
  ASSERT_FALSE(replaceContent(*tr.r.fs, f, "<?php good(); ?>", &scan));
  struct stat st = statOf(f);
  EXPECT_EQ(test::readFile(f), "<?php good(); ?>");
  EXPECT_EQ(st.st_ino, scan.ino);
  EXPECT_EQ(st.st_uid, u.uid());
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(replaceTest, refusesWhatIsNoLongerTheScannedFile) {
  std::string other = userFile("other.php", "someone else's");
  std::string f = userFile("a.php", "scanned");
  auto [scan, err] = tr.r.fs->lstat(f);
  ASSERT_FALSE(err);
  // Replaced by a hard link to another file after the scan.
  ASSERT_TRUE(asUser(u, [&] {
    return ::link(other.c_str(), (f + ".tmp").c_str()) == 0 &&
           ::rename((f + ".tmp").c_str(), f.c_str()) == 0;
  }));
  // The rename puts another file's inode at f, so the comparison with the scan refuses the
  // rewrite.
  EXPECT_EQ(replaceContent(*tr.r.fs, f, "new", &scan).text(),
            f + ": changed since it was scanned, refusing to rewrite");
  // other is now also reachable as f, and it is not written.
  EXPECT_EQ(test::readFile(other), "someone else's");

  // Swapped between the look at the path and the open.
  std::string g = userFile("g.php", "scanned");
  auto [gscan, gerr] = tr.r.fs->lstat(g);
  ASSERT_FALSE(gerr);
  auto real = slots::lstatFile;
  // The wrapper renames g away and creates a new g right after the path is looked at, so the swap
  // lands between that look and the open.
  slotGuard guard(slots::lstatFile, [&](filesystem& fs, const std::string& p) {
    auto res = real(fs, p);
    EXPECT_TRUE(asUser(u, [&] {
      return ::rename(g.c_str(), (g + ".old").c_str()) == 0 && writeAs(g, "swapped", O_EXCL);
    }));
    return res;
  });
  EXPECT_EQ(replaceContent(*tr.r.fs, g, "new", &gscan).text(),
            g + ": changed since it was scanned, refusing to rewrite");
  // Neither the new g nor the renamed original is written.
  EXPECT_EQ(test::readFile(g), "swapped");
  EXPECT_EQ(test::readFile(g + ".old"), "scanned");
}

TEST_F(replaceTest, refusesNonRegularFilesAndUnknownOwners) {
  std::string target = userFile("t.php", "target");
  std::string link = userLink(target, "link.php");
  std::string fifo = joinPath(site, "pipe.php");
  // chmod after mkfifo sets exactly 0644, because mkfifo applies the umask.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0644), 0);
  auto [scan, err] = tr.r.fs->lstat(target);
  ASSERT_FALSE(err);

  // The mode string in the error starts with L for the link and p for the fifo.
  EXPECT_EQ(replaceContent(*tr.r.fs, link, "x", &scan).text(),
            link + ": not a regular file (Lrwxrwxrwx)");
  EXPECT_EQ(replaceContent(*tr.r.fs, fifo, "x", &scan).text(),
            fifo + ": not a regular file (prw-r--r--)");
  // A null scan, or one without hasSys, gives no owner to compare, so the rewrite is refused.
  EXPECT_EQ(replaceContent(*tr.r.fs, target, "x", nullptr).text(),
            target + ": owner at scan time unknown, refusing to rewrite");
  fileInfo noSys = scan;
  noSys.hasSys = false;
  EXPECT_EQ(replaceContent(*tr.r.fs, target, "x", &noSys).text(),
            target + ": owner at scan time unknown, refusing to rewrite");
  // A missing path gives the lstat error as it is.
  EXPECT_EQ(replaceContent(*tr.r.fs, joinPath(site, "none"), "x", &scan).text(),
            "lstat " + joinPath(site, "none") + ": no such file or directory");
  EXPECT_EQ(test::readFile(target), "target");
}

TEST_F(replaceTest, neverWritesThroughASwappedDirectory) {
  std::string f = userFile("a/f.php", "scanned");
  std::string other = userFile("../elsewhere/a/f.php", "other tree");
  auto [scan, err] = tr.r.fs->lstat(f);
  ASSERT_FALSE(err);
  swapForLink(joinPath(site, "a"), dirName(other));
  error rerr = replaceContent(*tr.r.fs, f, "new", &scan);
  // The user's link is not followed even to look at the file.
  EXPECT_TRUE(is(rerr, errUnsafeLink)) << rerr.text();
  EXPECT_EQ(rerr.text(), "lstat " + f + ": " + errUnsafeLink.text());
  EXPECT_EQ(test::readFile(other), "other tree");
}

// On memFilesystem a null scan is accepted and the longer content is replaced by "new". A link is
// still refused.
TEST(replaceMemTest, pathBasedFilesystemNeedsNoOwnership) {
  test::memFilesystem fs;
  fs.put("/site/a.php", "old content, longer");
  ASSERT_FALSE(fs.symlink("/site/a.php", "/site/l.php"));
  ASSERT_FALSE(replaceContent(fs, "/site/a.php", "new", nullptr));
  EXPECT_EQ(fs.content("/site/a.php"), "new");
  EXPECT_EQ(replaceContent(fs, "/site/l.php", "x", nullptr).text(),
            "/site/l.php: not a regular file (Lrwxrwxrwx)");
}

// The path-based forms of the tree move, over the in-memory filesystem.
TEST(actionsMemTest, treeMoveAndEmptyLeftovers) {
  // Builds a run by hand: the in-memory filesystem, captured output, applying, and a gate that
  // allows cleanup for every owner.
  auto mem = std::make_shared<test::memFilesystem>();
  stringWriter out;
  run r;
  r.fs = mem;
  r.out = &out;
  r.apply = true;
  r.runDir = "/q/20261215-101500-9";
  r.gate = std::make_unique<cleanupGate>();
  r.gate->ok = true;
  r.gate->globalAction = "cleanup";
  mem->put("/site/top/a/f.php", "one");
  mem->put("/site/top/a/sc_a1b2c3", "");
  ASSERT_FALSE(mem->mkdir("/site/top/b", 0755));
  ASSERT_FALSE(mem->symlink("/site/top/a/f.php", "/site/top/b/link"));
  mem->put("/site/sc_Z1b2c3", "");

  moveOut(r, "/site/top", "why");
  removeEmpty(r, "/site/sc_Z1b2c3", "why");

  EXPECT_EQ(r.moved, 2);  // the empty leftover inside the tree is moved with its row
  // top, a and b each get a moved-dir row. b stays because of its link, and a empties but remains.
  EXPECT_EQ(r.movedDirs, 3);
  EXPECT_EQ(r.quarantine.removedEmpty, 1);
  EXPECT_EQ(mem->content(blobPathFor(r.runDir, sha256Hex("one"))), "one");
  EXPECT_TRUE(mem->readDir("/site/top/a").first.empty()) << "before the link's directory: stays";
  EXPECT_TRUE(mem->exists("/site/top/b/link"));
  EXPECT_FALSE(mem->exists("/site/sc_Z1b2c3"));
  EXPECT_NE(out.str().find("WARNING: /site/top/b not removed"), std::string::npos) << out.str();
  ASSERT_EQ(r.entries.size(), 6u);  // moved-dir x3, moved x2, removed-empty
  // The last entry is the removed-empty one, and it names its owner as root.
  EXPECT_EQ(r.entries.back().Owner, "root");
}

}  // namespace
}  // namespace ks
