#include "scrubber/detect/scan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "base/slots.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/phases.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::exists;
using test::mkdirs;
using test::tempDir;
using test::testRun;
using test::writeFile;

// Lines of the output that begin with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& l : test::splitLines(text))
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

// Paths of rows in the manifest (or in rows written to a dry run's row file).
std::vector<std::string> rowPaths(const std::string& manifest, std::string_view act) {
  std::vector<std::string> out;
  for (const auto& e : parseManifest(manifest))
    if (e.Action == act) out.push_back(e.Path);
  return out;
}

// A dry run that still writes its rows to a file, so the judgement of each match shows.
struct dryRun {
  // The quarantine root is <dir>/quarantine; the rows go to `rows`.
  dryRun(const std::string& dir, std::string rows) : tr(dir, false), rowsPath(std::move(rows)) {
    auto [f, err] = tr.r.fs->open(rowsPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_FALSE(err);
    std::string header = manifestHeader() + "\n";
    f->write(header.data(), header.size());
    tr.r.manifest = std::move(f);
  }
  std::string rows() { return test::readFile(rowsPath); }
  testRun tr;
  std::string rowsPath;
};

TEST(RotateRoots, StartsAfterTheCursor) {
  const std::vector<std::string> abc = {"/a", "/b", "/c"};
  struct {
    std::vector<std::string> roots;
    std::string cursor;
    std::vector<std::string> want;
  } cases[] = {
      {abc, "/b", {"/c", "/a", "/b"}},
      {abc, "/a", {"/b", "/c", "/a"}},
      {abc, "/c", {"/a", "/b", "/c"}},
      {abc, "/d", {"/a", "/b", "/c"}},
      {abc, "/", {"/a", "/b", "/c"}},
      {abc, "/bb", {"/c", "/a", "/b"}},  // a cursor that is no longer a root
      {abc, "", {"/a", "/b", "/c"}},
      {{"/a"}, "/", {"/a"}},  // one root: the cursor is not used
      {{"/a", "/b", "/b", "/c"}, "/a", {"/b", "/b", "/c", "/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rotateRoots(c.roots, c.cursor), c.want) << c.cursor;
}

TEST(Pruned, QuarantineAndSystemDirectories) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  tr.r.opt.quarantine = "/srv/q";
  for (const char* p : {"/srv/q", "/srv/q/x", "/proc", "/sys", "/dev", "/run", "/var/kestrelhub"})
    EXPECT_TRUE(pruned(tr.r, p)) << p;
  for (const char* p : {"/srv/qq", "/srv", "/proc2", "/var/kestrelhub2", "/home/run", "/"})
    EXPECT_FALSE(pruned(tr.r, p)) << p;
}

TEST(ScanCursor, WrittenWholeInApplyModeOnly) {
  tempDir tmp;
  {
    testRun tr(tmp.path(), false);
    writeScanCursor(tr.r, "/srv/a");
    EXPECT_FALSE(exists(tmp / "quarantine/scan-cursor"));
    EXPECT_EQ(readScanCursor(tr.r), "");
  }
  testRun tr(tmp.path(), true);
  writeScanCursor(tr.r, "/srv/a");
  writeScanCursor(tr.r, "/srv/b");
  const std::string cursor = tmp / "quarantine/scan-cursor";
  EXPECT_EQ(test::readFile(cursor), "/srv/b\n");
  struct stat st;
  ASSERT_EQ(::stat(cursor.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readScanCursor(tr.r), "/srv/b");
  writeFile(cursor, "  /srv/c \n\n");
  EXPECT_EQ(readScanCursor(tr.r), "/srv/c");
  // A cursor that cannot be written is reported with -v only.
  tr.r.opt.quarantine = tmp / "missing";
  writeScanCursor(tr.r, "/srv/d");
  EXPECT_EQ(tr.out.str(), "");
  tr.r.opt.verbose = true;
  writeScanCursor(tr.r, "/srv/d");
  EXPECT_EQ(linesStarting(tr.out.str(), "  could not record the scan cursor: open ").size(), 1u);
}

// The new cursor reaches the disk before it replaces the old one, and the quarantine
// directory after: a sync that fails before the rename leaves the old cursor in place.
TEST(ScanCursor, SyncedBeforeAndAfterTheRename) {
  tempDir tmp;
  testRun tr(tmp.path(), true);
  tr.r.opt.verbose = true;
  const std::string cursor = tmp / "quarantine/scan-cursor";
  writeScanCursor(tr.r, "/srv/a");
  const std::vector<mode_t> both = {S_IFREG, S_IFDIR};
  struct {
    int failing;  // which sync fails, 0 for none
    const char* root;
    const char* want;
    std::vector<mode_t> synced;  // the types of what was synced, in order
    size_t warnings;
  } cases[] = {
      {0, "/srv/b", "/srv/b\n", both, 0},
      {1, "/srv/c", "/srv/b\n", {S_IFREG}, 1},
      {2, "/srv/d", "/srv/d\n", both, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    std::vector<mode_t> synced;
    slotGuard g(slots::syncFile, [&](int fd) {
      struct stat st;
      synced.push_back(::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0);
      return int(synced.size()) == c.failing ? error::sys("fsync", EIO) : error();
    });
    tr.out.clear();
    writeScanCursor(tr.r, c.root);
    EXPECT_EQ(synced, c.synced);
    EXPECT_EQ(test::readFile(cursor), c.want);
    EXPECT_FALSE(exists(cursor + ".tmp"));
    auto warned = linesStarting(tr.out.str(), "  could not record the scan cursor: ");
    EXPECT_EQ(warned.size(), c.warnings) << tr.out.str();
    if (!warned.empty()) {
      EXPECT_NE(warned[0].find("input/output error"), std::string::npos);
    }
  }
}

TEST(WalkFiles, RegularFilesOnlyNeverFollowingLinks) {
  tempDir tmp;
  const std::string root = tmp / "root";
  testRun tr(root, false);  // the quarantine lies inside the root
  writeFile(root + "/b.php", "b");
  writeFile(root + "/a/x.php", "x");
  writeFile(root + "/quarantine/q.php", "q");
  writeFile(tmp / "outside/o.php", "o");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside/o.php").c_str(), (root + "/filelink.php").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo.php").c_str(), 0644), 0);
  std::vector<std::string> seen;
  walkFiles(tr.r, root, [&](const walkEntry& e) { seen.push_back(e.path()); });
  EXPECT_EQ(seen, (std::vector<std::string>{root + "/a/x.php", root + "/b.php"}));

  // A root that is a link yields nothing.
  seen.clear();
  walkFiles(tr.r, root + "/dirlink", [&](const walkEntry& e) { seen.push_back(e.path()); });
  EXPECT_TRUE(seen.empty());

  // Out of time: the walk ends before the first entry.
  tr.r.scanDeadline = slots::steadyNow() - std::chrono::seconds(1);
  walkFiles(tr.r, root, [&](const walkEntry& e) { seen.push_back(e.path()); });
  EXPECT_TRUE(seen.empty());
}

TEST(TmpScan, SearchesTheDirectoryAndItsImmediateSubdirectories) {
  tempDir tmp;
  const std::string t = tmp / "tmpd";
  writeFile(t + "/sc_top.lock", "1");
  writeFile(t + "/a/sc_x.lock", "1");
  writeFile(t + "/a/b/sc_x.lock", "1");
  writeFile(t + "/a/scwAb12Cd", "<?php /* SC_AUTO_PREPEND */");
  writeFile(t + "/a/x.0a1b2c3d.php", "<?php /* SC_AUTO_PREPEND */");  // not a temp rule
  // However the directory is written, the same files are found, under clean paths.
  for (const std::string& form : {t, t + "/", t + "//", t + "/.", t + "/a/.."}) {
    SCOPED_TRACE(form);
    dryRun d(tmp.path(), tmp / "rows.tsv");
    tmpScan(d.tr.r, form);
    EXPECT_EQ(
        rowPaths(d.rows(), "would-move"),
        (std::vector<std::string>{t + "/a/sc_x.lock", t + "/a/scwAb12Cd", t + "/sc_top.lock"}));
  }
}

class CleanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"a", "b", "c"}) {
      roots.push_back(tmp / n);
      writeFile(tmp / (std::string(n) + "/index.php"), "<?php echo 1;\n");
    }
  }
  std::vector<std::string> rootHeaders(const std::string& out) {
    return linesStarting(out, "== files: ");
  }
  tempDir tmp;
  std::vector<std::string> roots;
};

TEST_F(CleanFiles, RotatesTheRootsAndAdvancesTheCursor) {
  testRun tr(tmp.path(), true);
  tr.r.opt.baseDirs = {roots[2], roots[0]};
  tr.r.detect.hintDirs = {roots[1]};
  writeFile(tmp / "quarantine/scan-cursor", roots[1] + "\n", 0600);
  cleanFiles(tr.r);
  EXPECT_EQ(rootHeaders(tr.out.str()),
            (std::vector<std::string>{"== files: " + roots[2], "== files: " + roots[0],
                                      "== files: " + roots[1]}));
  EXPECT_EQ(tr.r.rootsTotal, 3);
  EXPECT_EQ(tr.r.rootsDone, 3);
  EXPECT_EQ(test::readFile(tmp / "quarantine/scan-cursor"), roots[1] + "\n");
  EXPECT_TRUE(linesStarting(tr.out.str(), "WARNING: ").empty());
  EXPECT_TRUE(tr.r.errs.empty());
}

TEST_F(CleanFiles, DryRunUsesTheCursorButNeverWritesIt) {
  testRun tr(tmp.path(), false);
  tr.r.opt.baseDirs = roots;
  tr.r.opt.verbose = true;
  writeFile(tmp / "quarantine/scan-cursor", roots[0] + "\n", 0600);
  cleanFiles(tr.r);
  EXPECT_EQ(rootHeaders(tr.out.str()),
            (std::vector<std::string>{"== files: " + roots[1], "== files: " + roots[2],
                                      "== files: " + roots[0]}));
  EXPECT_EQ(test::readFile(tmp / "quarantine/scan-cursor"), roots[0] + "\n");
  // The four scans of a root, in order, with -v.
  auto out = test::splitLines(tr.out.str());
  auto at = std::find(out.begin(), out.end(), "== files: " + roots[1]);
  ASSERT_NE(at, out.end());
  std::vector<std::string> steps;
  for (auto it = at + 1; it != out.end() && it->compare(0, 2, "==") != 0; ++it)
    if (*it == "  name scan" || *it == "  content-marker scan" ||
        *it == "  auto_prepend_file scan" || *it == "  auto-execute surface")
      steps.push_back(*it);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"  name scan", "  content-marker scan",
                                      "  auto_prepend_file scan", "  auto-execute surface"}));
}

// Passes the output on and makes the budget's clock jump far ahead when the run starts
// the given root.
class jumpAtRoot : public writer {
 public:
  jumpAtRoot(writer& next, std::string header) : next_(next), header_(std::move(header)) {}
  void write(std::string_view bytes) override {
    if (bytes == header_ + "\n") jumped = true;
    next_.write(bytes);
  }
  bool jumped = false;

 private:
  writer& next_;
  std::string header_;
};

TEST_F(CleanFiles, ARootCutShortNamesWhereTheNextRunResumes) {
  testRun tr(tmp.path(), true);
  tr.r.opt.baseDirs = roots;
  jumpAtRoot out(tr.out, "== files: " + roots[1]);
  tr.r.out = &out;
  slotGuard clock(slots::steadyNow, [&out, real = slots::steadyNow] {
    return real() + (out.jumped ? std::chrono::hours(24) : std::chrono::hours(0));
  });
  tr.r.scanDeadline = slots::steadyNow() + std::chrono::hours(1);
  tr.r.deadline = *tr.r.scanDeadline + std::chrono::minutes(1);
  cleanFiles(tr.r);
  const std::string text = tr.out.str();
  EXPECT_EQ(rootHeaders(text),
            (std::vector<std::string>{"== files: " + roots[0], "== files: " + roots[1]}));
  // Cut at its first entry, the root itself: the next run starts its name walk there.
  EXPECT_EQ(linesStarting(text,
                          "  scan of this root was cut short by the budget; the next run "
                          "resumes its names walk at \"" +
                              roots[1] + "\""),
            std::vector<std::string>{"  scan of this root was cut short by the budget; the next "
                                     "run resumes its names walk at \"" +
                                     roots[1] + "\""});
  EXPECT_EQ(test::readFile(tmp / "quarantine/scan-resume"),
            "1\tnames\tat\t" + roots[1] + "\t" + roots[1] + "\n");
  EXPECT_EQ(linesStarting(text,
                          "WARNING: 2 of 3 root(s) were not reached within the budget; "
                          "the next run picks them up")
                .size(),
            1u);
  EXPECT_EQ(linesStarting(text, "WARNING: the file scan's").size(), 1u);
  EXPECT_EQ(tr.r.rootsDone, 1);
  EXPECT_EQ(test::readFile(tmp / "quarantine/scan-cursor"), roots[0] + "\n");
  EXPECT_TRUE(tr.r.errs.empty());
}

TEST(WalkOrder, ComponentByComponentAsTheWalkListsThem) {
  struct c {
    const char *a, *b;
    int want;
  };
  for (const c& x : std::vector<c>{{"/r/a", "/r/a", 0},
                                   {"/r/a", "/r/a/b", -1},  // a directory before what it holds
                                   {"/r/a/b", "/r/a", 1},
                                   {"/r/a/z", "/r/b", -1},
                                   {"/r/a/b", "/r/a-c", -1},  // not the order of the whole texts
                                   {"/r/a-c", "/r/a/b", 1},
                                   {"/r/B", "/r/a", -1},
                                   {"/r/\xc3\xa9", "/r/z", 1}}) {
    EXPECT_EQ(walkOrder(x.a, x.b), x.want) << x.a << " " << x.b;
  }
}

// Prints the output on and makes the budget's clock jump far ahead once a line naming
// `mark` has been written.
class jumpAfter : public writer {
 public:
  jumpAfter(writer& next, std::string mark) : next_(next), mark_(std::move(mark)) {}
  void write(std::string_view bytes) override {
    if (!mark_.empty() && bytes.find(mark_) != std::string_view::npos) jumped = true;
    next_.write(bytes);
  }
  bool jumped = false;

 private:
  writer& next_;
  std::string mark_;
};

// One owner whose tree costs more than a run's share cannot hold back what sorts after it:
// the next run resumes the cut walk where it was cut, and the run after that wraps to the
// root's start.
TEST_F(CleanFiles, ACutWalkResumesWhereItWasCutThenWraps) {
  const std::string root = tmp / "home";
  for (const char* d : {"a", "b", "c", "d"}) writeFile(root + "/" + d + "/sc_" + d + ".lock", "1");
  auto runOnce = [&](const std::string& mark) {
    auto tr = std::make_unique<testRun>(tmp.path(), true);
    tr->r.opt.baseDirs = {root};
    tr->r.opt.verbose = true;
    auto out = std::make_shared<jumpAfter>(tr->out, mark);
    tr->r.out = out.get();
    slotGuard clock(slots::steadyNow, [out, real = slots::steadyNow] {
      return real() + (out->jumped ? std::chrono::hours(24) : std::chrono::hours(0));
    });
    tr->r.scanDeadline = slots::steadyNow() + std::chrono::hours(1);
    tr->r.deadline = *tr->r.scanDeadline + std::chrono::minutes(1);
    cleanFiles(tr->r);
    tr->r.out = &tr->out;
    return std::make_pair(std::move(tr), out);
  };
  auto moved = [](testRun& tr) {
    return rowPaths(test::readFile(tr.r.runDir + "/manifest.tsv"), "moved");
  };

  // Run 1: cut right after b's file was moved.
  auto [first, o1] = runOnce("sc_b.lock");
  EXPECT_EQ(moved(*first),
            (std::vector<std::string>{root + "/a/sc_a.lock", root + "/b/sc_b.lock"}));
  EXPECT_EQ(test::readFile(tmp / "quarantine/scan-resume"),
            "1\tnames\tat\t" + root + "\t" + root + "/c\n");
  EXPECT_EQ(first->r.rootsDone, 0);

  // Run 2: the owner of a (before the cut) adds a file; the walk resumes at c and passes over
  // a and b without entering them.
  writeFile(root + "/a/sc_new.lock", "1");
  auto [second, o2] = runOnce("");
  EXPECT_EQ(moved(*second),
            (std::vector<std::string>{root + "/c/sc_c.lock", root + "/d/sc_d.lock"}));
  EXPECT_NE(second->out.str().find("  resuming the names walk at \"" + root + "/c\"\n"),
            std::string::npos)
      << second->out.str();
  EXPECT_EQ(second->r.rootsDone, 1);
  EXPECT_FALSE(exists(tmp / "quarantine/scan-resume"));

  // Run 3: from the root's start again.
  auto [third, o3] = runOnce("");
  EXPECT_EQ(moved(*third), (std::vector<std::string>{root + "/a/sc_new.lock"}));
}

TEST_F(CleanFiles, DamagedOrForeignResumePointIsIgnored) {
  const std::string root = tmp / "home";
  writeFile(root + "/a/sc_a.lock", "1");
  for (const std::string& bad :
       std::vector<std::string>{"garbage\n", "1\tnames\tat\t/elsewhere\t/elsewhere/x\n",
                                "1\tnames\tat\t" + root + "\t/etc/x\n",
                                "1\tnames\tat\t" + root + "\t" + root + "/../x\n",
                                "1\tbogus\tat\t" + root + "\t" + root + "/b\n",
                                "2\tnames\tat\t" + root + "\t" + root + "/b\n",
                                "1\tnames\tbeside\t" + root + "\t" + root + "/b\n"}) {
    SCOPED_TRACE(bad);
    writeFile(tmp / "quarantine/scan-resume", bad, 0600);
    dryRun d(tmp.path(), tmp / "rows.tsv");
    d.tr.r.opt.baseDirs = {root};
    d.tr.r.opt.verbose = true;
    cleanFiles(d.tr.r);
    EXPECT_EQ(rowPaths(d.rows(), "would-move"), (std::vector<std::string>{root + "/a/sc_a.lock"}));
    EXPECT_EQ(linesStarting(d.tr.out.str(), "  scan resume point ").size(), 1u) << d.tr.out.str();
  }
}

TEST_F(CleanFiles, TempDirectoriesThatExistAreScannedFirst) {
  dryRun d(tmp.path(), tmp / "rows.tsv");
  mkdirs(tmp / "tmp1");
  writeFile(tmp / "tmp1/sc_a.lock", "1");
  ASSERT_EQ(::symlink((tmp / "tmp1").c_str(), (tmp / "tmplink").c_str()), 0);
  writeFile(tmp / "notadir", "");
  d.tr.r.opt.tmpDirs = {tmp / "tmp1", tmp / "missing", tmp / "notadir", tmp / "tmplink"};
  cleanFiles(d.tr.r);  // no roots at all
  EXPECT_EQ(linesStarting(d.tr.out.str(), "== files: "),
            (std::vector<std::string>{"== files: temp scan " + tmp / "tmp1",
                                      "== files: temp scan " + tmp / "tmplink"}));
  // A temporary directory given as a link is announced, but a walk never enters a link.
  EXPECT_EQ(rowPaths(d.rows(), "would-move"), (std::vector<std::string>{tmp / "tmp1/sc_a.lock"}));
  EXPECT_EQ(d.tr.r.rootsTotal, 0);
  EXPECT_TRUE(linesStarting(d.tr.out.str(), "WARNING: ").empty());
}

TEST_F(CleanFiles, NameScanJudgesEntriesAndNeverEntersMatchedOrPrunedDirectories) {
  const std::string site = tmp / "site";
  dryRun d(site, tmp / "rows.tsv");      // the quarantine root is site/quarantine
  d.tr.r.gate->globalAction = "notify";  // clean-up not enabled: nothing is moved
  writeFile(site + "/sc_top.lock", "1");
  writeFile(site + "/.sc_0a1b2c3d/sc_inner.lock", "1");
  writeFile(site + "/quarantine/x/sc_q.lock", "1");
  writeFile(site + "/.sc_0a1b2c3e", "a file of a directory's name");
  ASSERT_EQ(::symlink((site + "/sc_top.lock").c_str(), (site + "/sc_link.lock").c_str()), 0);
  d.tr.r.opt.baseDirs = {site};
  cleanFiles(d.tr.r);
  EXPECT_EQ(rowPaths(d.rows(), "skipped-no-cleanup"),
            (std::vector<std::string>{site + "/.sc_0a1b2c3d", site + "/sc_top.lock"}));
  EXPECT_EQ(d.tr.r.rootsDone, 1);
}

// An in-memory tree whose listed directories cannot be read, each with its own error.
class failingDirs : public test::memFilesystem {
 public:
  std::pair<std::vector<dirEntry>, error> readDir(const std::string& path) override {
    auto it = fail.find(path);
    if (it != fail.end()) return {{}, pathError("open", path, it->second)};
    return memFilesystem::readDir(path);
  }
  std::map<std::string, int> fail;
};

// Every directory the walks cannot enter is counted once, though all three walks of the root
// meet it, and told in one warning per root naming the first; a directory gone, or turned
// into a file, before the walk came to it holds nothing and is not counted. The summary
// carries the count; the exit code stays that of a run without errors.
TEST(Unentered, CountedOncePerRootWarnedAndSummed) {
  tempDir tmp;
  auto fs = std::make_shared<failingDirs>();
  struct dirCase {
    std::string path;
    int err;
  };
  const std::vector<dirCase> cases = {
      {"/other/f", EMFILE},           {"/site/a", ENFILE}, {"/site/b", ENOENT},
      {"/site/c/deep", ENAMETOOLONG}, {"/site/d", EACCES}, {"/site/e", ENOTDIR},
  };
  for (const auto& c : cases) {
    fs->put(c.path + "/index.php", "<?php echo 1;\n");
    fs->fail[c.path] = c.err;
  }
  testRun tr(tmp.path(), false);
  tr.r.fs = fs;
  tr.r.opt.baseDirs = {"/site", "/other"};
  const steadyPoint start = slots::steadyNow();
  cleanFiles(tr.r);

  EXPECT_EQ(linesStarting(tr.out.str(), "WARNING: "),
            (std::vector<std::string>{
                "WARNING: 1 directory under /other could not be entered, nothing below it was "
                "scanned; the first: /other/f (out of file descriptors)",
                "WARNING: 3 directories under /site could not be entered, nothing below them was "
                "scanned; the first: /site/a (out of file descriptors)"}));
  EXPECT_EQ(tr.r.unentered, 4);
  EXPECT_EQ(tr.r.rootsDone, 2);
  EXPECT_EQ(finish(tr.r, start), 0);
  auto summary = linesStarting(tr.out.str(), "== summary: ");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_TRUE(summary[0].ends_with(" errors=0 unentered=4 row-capped=0 excluded=0 (dry run)"))
      << summary[0];
}

// A real nest deeper than the walk goes: the first level it does not enter is told, its path
// cut to a line's worth; what lies below it is not judged.
TEST(Unentered, ANestDeeperThanTheWalkGoesIsTold) {
  tempDir tmp;
  const std::string root = tmp / "site";
  mkdirs(root);
  const int levels = maxWalkDepth + 3;
  int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  int cur = ::dup(top);
  for (int i = 0; i < levels; i++) {
    ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
    int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  ::close(::openat(cur, "sc_deep.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(cur);

  testRun tr(tmp.path(), true);
  tr.r.opt.baseDirs = {root};
  cleanFiles(tr.r);

  std::string first = root;
  for (int i = 0; i < maxWalkDepth; i++) first += "/d";
  EXPECT_EQ(linesStarting(tr.out.str(), "WARNING: "),
            (std::vector<std::string>{fmt::format(
                "WARNING: 1 directory under {} could not be entered, nothing below it was "
                "scanned; the first: {}... ({} bytes) (more than {} levels deep, or its name too "
                "long)",
                root, first.substr(0, 4096), first.size(), maxWalkDepth)}));
  EXPECT_EQ(tr.r.unentered, 1);
  EXPECT_TRUE(rowPaths(tr.manifestText(), "moved").empty());
  EXPECT_TRUE(tr.r.errs.empty());

  // Taken apart a level at a time from the top: no path this long can be named.
  for (;;) {
    int d = ::openat(top, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) break;
    ::unlinkat(d, "sc_deep.lock", 0);
    bool more = ::renameat(d, "d", top, "n") == 0;
    ::close(d);
    ::unlinkat(top, "d", AT_REMOVEDIR);
    if (!more || ::renameat(top, "n", top, "d") != 0) break;
  }
  ::close(top);
}

}  // namespace
}  // namespace ks
