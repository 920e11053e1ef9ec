#include "scrubber/restore/restore.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/restore/runs.hpp"
#include "scrubber/run/phases.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

const std::string runA = "20261201-000000-7";
const std::string dirA = "/q/" + runA;

TEST(parseRestoreParams, keepsWellFormedRequestsAndNamesTheOthers) {
  std::vector<std::string> malformed;
  auto reqs = parseRestoreParams(
      {runA, runA + ":/home/u/x.php", runA + ":relative/path", runA + ":/a/../b", runA + ":/a/..b",
       "../x:/a", "bad id", ":/a", runA + ":/a:b", runA + ":", runA + ":/a/", runA + ":/a//b"},
      &malformed);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].runID, runA);
  EXPECT_EQ(reqs[0].path, "");
  EXPECT_EQ(reqs[1].path, "/home/u/x.php");
  EXPECT_EQ(reqs[2].path, "/a/..b");  // a name with two dots is a name
  EXPECT_EQ(reqs[3].path, "/a:b");    // the split is at the first colon
  // "ID:" is not the whole run: it names no path.
  EXPECT_EQ(malformed, (std::vector<std::string>{runA + ":relative/path", runA + ":/a/../b",
                                                 "../x:/a", "bad id", ":/a", runA + ":",
                                                 runA + ":/a/", runA + ":/a//b"}));
}

manifestEntry blobRow(const std::string& act, const std::string& path, const std::string& content,
                      const std::string& dir = dirA) {
  manifestEntry e;
  e.Action = act;
  e.Reason = "test";
  e.Path = path;
  e.SHA = sha256Hex(content);
  e.Owner = "u";
  e.UID = "1000";
  e.GID = "1000";
  e.Mode = "0640";
  e.Size = std::to_string(content.size());
  e.Blob = content.empty() ? "-" : blobPathFor(dir, e.SHA);
  return e;
}

TEST(entryContained, layoutTable) {
  manifestEntry good = blobRow("moved", "/home/u/x.php", "payload");
  manifestEntry dir = blobRow("moved-dir", "/home/u/d", "");
  dir.SHA = "-";
  manifestEntry empty = blobRow("moved", "/home/u/e.php", "");
  struct {
    const char* name;
    manifestEntry e;
    bool want;
  } cases[] = {
      {"file with its blob", good, true},
      {"directory without blob", dir, true},
      {"empty file without blob", empty, true},
  };
  for (const auto& c : cases) EXPECT_EQ(entryContained(dirA, c.e), c.want) << c.name;

  auto with = [&](auto change) {
    manifestEntry e = good;
    change(e);
    return entryContained(dirA, e);
  };
  EXPECT_FALSE(with([](manifestEntry& e) { e.Blob = blobPathFor("/q/20261130-000000-1", e.SHA); }))
      << "blob in another run";
  // A quarantine moved or copied since: the recorded prefix is where it was then.
  EXPECT_TRUE(with([](manifestEntry& e) { e.Blob = blobPathFor("/old/place/" + runA, e.SHA); }));
  EXPECT_FALSE(with([](manifestEntry& e) {
    e.Blob = blobPathFor("/old/place/" + runA, sha256Hex("another content"));
  })) << "blob of another digest";
  EXPECT_FALSE(with([](manifestEntry& e) { e.Blob = "relative/" + runA + "/" + e.Blob; }));
  EXPECT_FALSE(with([](manifestEntry& e) { e.Path = "/home/u/../../etc/passwd"; }));
  EXPECT_FALSE(with([](manifestEntry& e) { e.Path = "/home/u/./x.php"; }));
  EXPECT_FALSE(with([](manifestEntry& e) { e.Path = "/home/u/"; }));
  EXPECT_FALSE(with([](manifestEntry& e) { e.Path = "home/u/x.php"; }));
  EXPECT_FALSE(with([](manifestEntry& e) { e.Path = ""; }));
  EXPECT_FALSE(with([](manifestEntry& e) {
    e.SHA = toUpper(e.SHA);
    e.Blob = dirA + "/storage/" + e.SHA.substr(0, 2) + "/" + e.SHA.substr(2, 2) + "/" + e.SHA;
  })) << "upper-case digest";
  EXPECT_FALSE(with([](manifestEntry& e) { e.SHA = e.SHA.substr(1); })) << "sha not 64 hex";
  EXPECT_FALSE(with([](manifestEntry& e) { e.Blob = "/etc/shadow"; }));
  EXPECT_FALSE(with([](manifestEntry& e) { e.Blob = dirA + "/storage/../../../etc/shadow"; }));
  EXPECT_FALSE(with([](manifestEntry& e) { e.Blob = "-"; })) << "content without a blob";
  EXPECT_FALSE(with([](manifestEntry& e) { e.Blob = ""; }));
}

struct memRestore : ::testing::Test {
  test::tempDir tmp;
  test::testRun tr{tmp.path(), false};
  run& r = tr.r;
  std::shared_ptr<test::memFilesystem> mem = std::make_shared<test::memFilesystem>();

  void SetUp() override {
    r.fs = mem;
    r.opt.quarantine = "/q";
    r.opt.verbose = true;
    // Not applying, as under the prevent flag alone: requests are still carried out.
    r.opt.dryRun = false;
    mem->put("/home/u/keep", "");
  }
  // Writes the run's manifest and each row's blob.
  void manifest(const std::vector<std::pair<manifestEntry, std::string>>& rows,
                const std::string& dir = dirA) {
    std::string text = manifestHeader() + "\n";
    for (const auto& [e, content] : rows) {
      text += e.line() + "\n";
      if (!content.empty()) mem->put(blobPathFor(dir, e.SHA), content, 0600);
    }
    mem->put(dir + "/manifest.tsv", text, 0600);
  }
  std::string errors() const {
    std::string s;
    for (const auto& e : r.errs) s += e.text() + "\n";
    return s;
  }
};

TEST_F(memRestore, wholeRunThenNothingTheSecondTime) {
  manifestEntry d = blobRow("moved-dir", "/home/u/d", "");
  d.SHA = "-";
  d.Size = "dir";
  d.Mode = "0750";
  manifestEntry f = blobRow("moved", "/home/u/d/f.php", "inside");
  manifestEntry s = blobRow("stripped", "/home/u/s.php", "before cleaning");
  manifestEntry e = blobRow("moved", "/home/u/e.php", "");
  manifestEntry other = blobRow("infected", "/home/u/i.php", "x");
  other.Blob = "-";
  mem->put("/home/u/s.php", "after cleaning");
  manifest({{d, ""}, {f, "inside"}, {s, "before cleaning"}, {e, ""}, {other, ""}});

  auto [n, err] = restoreRun(r, runA, "");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(n, 4) << errors();
  EXPECT_TRUE(r.errs.empty()) << errors();
  EXPECT_EQ(r.restored, 4);
  EXPECT_EQ(mem->content("/home/u/d/f.php"), "inside");
  EXPECT_EQ(mem->content("/home/u/s.php"), "after cleaning");  // never overwritten
  EXPECT_EQ(mem->content("/home/u/s.php.restored"), "before cleaning");
  EXPECT_EQ(mem->content("/home/u/e.php"), "");
  EXPECT_FALSE(mem->exists("/home/u/i.php"));
  auto [di, derr] = mem->lstat("/home/u/d");
  EXPECT_TRUE(di.isDir());
  EXPECT_EQ(di.perm(), 0750u);
  EXPECT_EQ(readLedger(*mem, dirA), (std::set<std::string>{"/home/u/d", "/home/u/d/f.php",
                                                           "/home/u/s.php", "/home/u/e.php"}));
  // The restored rows name the written paths.
  EXPECT_NE(tr.out.str().find("restored\trestored from run " + runA + "\t/home/u/s.php.restored\t"),
            std::string::npos)
      << tr.out.str();

  // Only the stripped file's content went under another name.
  EXPECT_EQ(r.restore.tally.elsewhere, std::vector<std::string>{"/home/u/s.php.restored"});
  EXPECT_EQ(restoreElsewhereLines(r.restore.tally),
            "  put at /home/u/s.php.restored: compare and rename it yourself\n");
  EXPECT_EQ(r.restore.tally.matched, 4);

  auto [again, err2] = restoreRun(r, runA, "");
  EXPECT_FALSE(err2);
  EXPECT_EQ(again, 0);
  EXPECT_FALSE(mem->exists("/home/u/s.php.restored.1"));
  // Restored before is still matched: the run holds the rows, there is just nothing left.
  EXPECT_EQ(r.restore.tally.matched, 4);
  EXPECT_EQ(restoreElsewhereLines(r.restore.tally), "");
}

// --restore-owner takes the owner column's rows only, with a path too; a selection that takes
// nothing says what was asked.
TEST_F(memRestore, ownerSelection) {
  manifestEntry mine = blobRow("moved", "/home/u/a.php", "a");
  manifestEntry theirs = blobRow("moved", "/home/v/b.php", "b");
  theirs.Owner = "v";
  manifestEntry theirs2 = blobRow("moved", "/home/v/c.php", "c");
  theirs2.Owner = "v";
  mem->put("/home/v/keep", "");
  manifest({{mine, "a"}, {theirs, "b"}, {theirs2, "c"}});

  struct ownerCase {
    const char* name;
    std::string path, owner;
    int64_t matched;
  };
  const std::vector<ownerCase> none = {
      {"an owner with no rows", "", "nobody", 0},
      {"a path of another owner", "/home/u/a.php", "v", 0},
      {"a path the run does not hold", "/home/v/x.php", "v", 0},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restoreRun(r, runA, c.path, c.owner).first, 0);
    EXPECT_EQ(r.restore.tally.matched, c.matched);
    EXPECT_FALSE(mem->exists("/home/u/a.php"));
    EXPECT_FALSE(mem->exists("/home/v/b.php"));
  }
  EXPECT_EQ(restoreRun(r, runA, "/home/v/c.php", "v").first, 1) << errors();
  EXPECT_EQ(mem->content("/home/v/c.php"), "c");
  EXPECT_EQ(restoreRun(r, runA, "", "v").first, 1) << errors();
  EXPECT_EQ(mem->content("/home/v/b.php"), "b");
  EXPECT_EQ(r.restore.tally.matched, 2);
  EXPECT_FALSE(mem->exists("/home/u/a.php"));
  EXPECT_TRUE(r.errs.empty()) << errors();
}

TEST(nothingToRestoreLine, saysWhatWasAsked) {
  struct lineCase {
    std::string path, owner, want;
  };
  const std::vector<lineCase> cases = {
      {"", "", "nothing to restore: no row of run " + runA + " is a moved or stripped entry"},
      {"/home/u/x.php", "",
       "nothing to restore: no row of run " + runA + " matches path /home/u/x.php"},
      {"", "bob", "nothing to restore: no row of run " + runA + " matches owner bob"},
      {"/home/u/a\nb", "bob\tx",
       "nothing to restore: no row of run " + runA +
           " matches path /home/u/a\\nb and owner bob\\tx"},
  };
  for (const auto& c : cases) EXPECT_EQ(nothingToRestoreLine(runA, c.path, c.owner), c.want);
}

// Every entry put under another name is named after the closing line, escaped, up to the bound;
// past it only their number.
TEST_F(memRestore, entriesUnderOtherNamesAreNamedUpToTheBound) {
  const int n = static_cast<int>(elsewhereKept) + 3;
  std::vector<std::pair<manifestEntry, std::string>> rows;
  for (int i = 0; i < n; i++) {
    const std::string path = i == 0 ? "/home/u/a\nforged.php" : fmt::format("/home/u/f{}.php", i);
    const std::string content = fmt::format("before {}", i);
    mem->put(path, "after");
    rows.push_back({blobRow("stripped", path, content), content});
  }
  manifest(rows);
  EXPECT_EQ(restoreRun(r, runA, "").first, n) << errors();
  const restoreTally& t = r.restore.tally;
  EXPECT_EQ(t.elsewhereCount, n);
  ASSERT_EQ(t.elsewhere.size(), elsewhereKept);
  const std::string lines = restoreElsewhereLines(t);
  EXPECT_TRUE(
      lines.starts_with("  put at /home/u/a\\nforged.php.restored: compare and rename it yourself\n"
                        "  put at /home/u/f1.php.restored: compare and rename it yourself\n"))
      << lines.substr(0, 300);
  EXPECT_TRUE(lines.ends_with(
      fmt::format("  put at /home/u/f{}.php.restored: compare and rename it yourself\n"
                  "  ... and 3 more under other names\n",
                  elsewhereKept - 1)))
      << lines.substr(lines.size() - 300);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(elsewhereKept) + 1);
}

TEST_F(memRestore, onePathBringsBackItsDirectoryFirst) {
  manifestEntry d = blobRow("moved-dir", "/s/d", "");
  d.SHA = "-";
  manifestEntry f = blobRow("moved", "/s/d/f.php", "f");
  manifestEntry g = blobRow("moved", "/s/d/g.php", "g");
  manifestEntry sib = blobRow("moved-dir", "/s/dd", "");  // "/s/dd/" does not begin "/s/d/f.php"
  sib.SHA = "-";
  mem->put("/s/keep", "");
  manifest({{d, ""}, {f, "f"}, {g, "g"}, {sib, ""}});

  auto [none, err0] = restoreRun(r, runA, "/s/other.php");
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(mem->exists("/s/d"));

  auto [n, err] = restoreRun(r, runA, "/s/d/f.php");
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 2) << errors();
  EXPECT_EQ(mem->content("/s/d/f.php"), "f");
  EXPECT_FALSE(mem->exists("/s/d/g.php"));
  EXPECT_FALSE(mem->exists("/s/dd"));
  // The directory row came first.
  std::string out = tr.out.str();
  EXPECT_LT(out.find("\t/s/d\t"), out.find("\t/s/d/f.php\t")) << out;
}

TEST_F(memRestore, tamperedRowsAreRefusedAndTheRestGoesOn) {
  manifestEntry foreign = blobRow("moved", "/home/u/a.php", "a", "/q/20261130-000000-1");
  manifestEntry dots = blobRow("moved", "/home/u/../../etc/cron.d/x", "b");
  manifestEntry shortSha = blobRow("moved", "/home/u/c.php", "c");
  shortSha.SHA = "abc";
  manifestEntry good = blobRow("moved", "/home/u/g.php", "g");
  mem->put(blobPathFor("/q/20261130-000000-1", foreign.SHA), "a");
  manifest({{foreign, ""}, {dots, "b"}, {shortSha, ""}, {good, "g"}});

  // With a path filter the misfits elsewhere in the run are still reported.
  auto [n, err] = restoreRun(r, runA, "/home/u/g.php");
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(errors(),
            "restore /home/u/a.php: manifest entry does not match the run layout, refusing\n"
            "restore /home/u/../../etc/cron.d/x: manifest entry does not match the run layout, "
            "refusing\n"
            "restore /home/u/c.php: manifest entry does not match the run layout, refusing\n");
  EXPECT_FALSE(mem->exists("/home/u/a.php"));
  EXPECT_FALSE(mem->exists("/etc/cron.d/x"));
  EXPECT_EQ(mem->content("/home/u/g.php"), "g");
}

TEST_F(memRestore, rowFailuresAndMissingBlobs) {
  manifestEntry gone = blobRow("moved", "/home/u/gone.php", "gone");  // blob never written
  manifestEntry orphan = blobRow("moved", "/nowhere/x.php", "x");     // no parent
  manifestEntry altered = blobRow("moved", "/home/u/alt.php", "original");
  manifest({{gone, ""}, {orphan, "x"}, {altered, "original"}});
  mem->put(altered.Blob, "changed by hand", 0600);

  auto [n, err] = restoreRun(r, runA, "");
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(errors(),
            "restore /nowhere/x.php: parent of /nowhere/x.php is missing\n"
            "restore /home/u/alt.php: blob " +
                altered.Blob + " does not hold the recorded content\n");
  EXPECT_FALSE(mem->exists("/home/u/alt.php"));
  EXPECT_FALSE(mem->exists("/home/u/gone.php"));
  EXPECT_TRUE(readLedger(*mem, dirA).empty());  // all three stay restorable

  // The blob comes back (a disk remounted): the row is restored by the next attempt.
  mem->put(gone.Blob, "gone", 0600);
  r.errs.clear();
  EXPECT_EQ(restoreRun(r, runA, "/home/u/gone.php").first, 1);
  EXPECT_EQ(mem->content("/home/u/gone.php"), "gone");
}

TEST_F(memRestore, wholeRunErrors) {
  auto [n, err] = restoreRun(r, "../" + runA, "");
  EXPECT_EQ(err.text(), "invalid run id \"../" + runA + "\"");
  auto [n2, err2] = restoreRun(r, runA, "");
  EXPECT_TRUE(startsWith(err2.text(), "run " + runA + ": ")) << err2.text();
  EXPECT_TRUE(is(err2, ENOENT));
}

// A run directory whose ledger cannot be written: a restore it could not record would be made
// again by every later one, so nothing is restored.
TEST(restoreLedger, unwritableLedgerRestoresNothing) {
  test::tempDir tmp;
  test::testRun tr{tmp.path(), false};
  run& r = tr.r;
  std::string dir = tr.r.opt.quarantine + "/" + runA;
  manifestEntry e = blobRow("moved", tmp / "site/x.php", "", dir);
  e.Owner = "root";
  e.UID = e.GID = "0";
  test::mkdirs(tmp / "site");
  test::writeFile(dir + "/manifest.tsv", manifestHeader() + "\n" + e.line() + "\n", 0600);
  test::mkdirs(dir + "/restored.tsv");  // a directory where the ledger goes
  auto [n, err] = restoreRun(r, runA, "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.text(),
            "run " + runA + ": restore ledger: open " + dir + "/restored.tsv: is a directory");
  EXPECT_TRUE(r.errs.empty());
  EXPECT_FALSE(test::exists(tmp / "site/x.php"));
}

// A path whose ledger line would pass the reader's line bound is refused: written, that line
// would hide itself and every later line, and each of those restores would be made again.
TEST_F(memRestore, pathTooLongForTheLedgerIsRefused) {
  std::string deep = "/home/u";
  while (deep.size() < ledgerLineLimit / 2) deep += "/" + std::string(200, 'd');
  manifestEntry longRow = blobRow("moved", deep + "/x.php", "long");
  manifestEntry f = blobRow("moved", "/home/u/f.php", "f");
  manifest({{longRow, "long"}, {f, "f"}});
  EXPECT_EQ(restoreRun(r, runA, "").first, 1);
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0].text(),
            "restore " + deep + "/x.php: path too long to be kept in the restore ledger, refusing");
  EXPECT_EQ(mem->content("/home/u/f.php"), "f");
  EXPECT_EQ(restoreRun(r, runA, "").first, 0) << "a restore was made twice";
}

TEST_F(memRestore, remoteRequests) {
  manifestEntry f = blobRow("moved", "/home/u/f.php", "f");
  manifest({{f, "f"}});
  r.restore.restoreReqs = {{"20261130-000000-1", ""}, {runA, "/home/u/f.php"}};
  EXPECT_EQ(remoteRestore(r), 1);
  EXPECT_EQ(r.requestedRuns, (std::set<std::string>{"20261130-000000-1", runA}));
  EXPECT_TRUE(r.errs.empty());  // a missing run is a warning, not a run error
  EXPECT_NE(tr.out.str().find("WARNING: remote restore 20261130-000000-1: run 20261130-000000-1: "),
            std::string::npos)
      << tr.out.str();
  // The request stays in the flag: later runs restore nothing and clean.
  EXPECT_EQ(remoteRestore(r), 0);
}

TEST_F(memRestore, aRestoreOnRequestEndsTheRun) {
  manifestEntry f = blobRow("moved", "/home/u/f.php", "f");
  manifest({{f, "f"}});
  mem->put("/site/.sc_0123abcd/x.php", "<?php");
  r.opt.baseDirs = {"/site"};
  r.opt.hints = r.opt.procs = r.opt.shm = false;
  r.restore.restoreReqs = {{runA, ""}};
  EXPECT_EQ(execute(r), 0);
  std::string out = tr.out.str();
  EXPECT_NE(out.find("== remote restore requests (feature flag sc_cleanup_restore): 1\n"
                     "restored\t"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n  restored 1 entry on request, skipping clean-up in this run\n"),
            std::string::npos);
  EXPECT_EQ(out.find("== quarantine retention"), std::string::npos);
  EXPECT_EQ(r.rootsTotal, 0);
  EXPECT_NE(out.find(" restored=1 "), std::string::npos);

  // Nothing left to restore: the clean-up proceeds.
  tr.out.clear();
  EXPECT_EQ(execute(r), 0);
  out = tr.out.str();
  EXPECT_NE(out.find("  nothing left to restore\n"), std::string::npos) << out;
  EXPECT_EQ(r.rootsTotal, 1) << out;
}

// A restore on request inside a run keeps to the run's budget; what is left waits in the
// manifest for the next run, since only restored rows reach the ledger.
TEST_F(memRestore, outOfTimeLeavesTheRestForALaterRun) {
  manifestEntry f = blobRow("moved", "/home/u/f.php", "f");
  manifestEntry g = blobRow("moved", "/home/u/g.php", "g");
  manifest({{f, "f"}, {g, "g"}});
  r.opt.maxDuration = std::chrono::minutes(20);
  r.deadline = slots::steadyNow() - std::chrono::seconds(1);
  r.restore.restoreReqs = {{runA, ""}};
  EXPECT_EQ(remoteRestore(r), 0);
  EXPECT_TRUE(r.budgetExceeded);
  EXPECT_NE(tr.out.str().find("WARNING: the 20m0s budget is spent: the rest of run " + runA +
                              " is restored by a later run\n"),
            std::string::npos)
      << tr.out.str();
  EXPECT_FALSE(mem->exists("/home/u/f.php"));
  r.deadline.reset();
  EXPECT_EQ(remoteRestore(r), 2);
}

// A quarantine that was moved restores from where it is now; the blob recorded at the old
// place is not read.
TEST_F(memRestore, blobIsReadWhereTheRunDirectoryIsNow) {
  manifestEntry f = blobRow("moved", "/home/u/f.php", "f", "/old/q/" + runA);
  manifest({{f, ""}});
  mem->put(blobPathFor(dirA, f.SHA), "f", 0600);
  mem->put(f.Blob, "not this one", 0600);
  EXPECT_EQ(restoreRun(r, runA, "").first, 1) << errors();
  EXPECT_EQ(mem->content("/home/u/f.php"), "f");
}

// One path: a path the run does not hold restores nothing, not even the directories on its
// way; a moved directory brings back what it held.
TEST_F(memRestore, onePathSelection) {
  manifestEntry d = blobRow("moved-dir", "/s/d", "");
  d.SHA = "-";
  manifestEntry sub = blobRow("moved-dir", "/s/d/sub", "");
  sub.SHA = "-";
  manifestEntry f = blobRow("moved", "/s/d/f.php", "f");
  manifestEntry g = blobRow("moved", "/s/d/sub/g.php", "g");
  manifestEntry other = blobRow("moved", "/s/other.php", "o");
  mem->put("/s/keep", "");
  manifest({{d, ""}, {sub, ""}, {f, "f"}, {g, "g"}, {other, "o"}});

  EXPECT_EQ(restoreRun(r, runA, "/s/d/missing.php").first, 0);
  EXPECT_FALSE(mem->exists("/s/d"));
  EXPECT_EQ(r.restore.tally.matched, 0);  // the command line says so, and exits 1
  // A request says so in the run's output.
  r.restore.restoreReqs = {{runA, "/s/d/missing.php"}};
  EXPECT_EQ(remoteRestore(r), 0);
  EXPECT_FALSE(mem->exists("/s/d"));
  EXPECT_NE(tr.out.str().find("WARNING: restore /s/d/missing.php: run " + runA +
                              " holds no restorable row for this path, nothing restored"),
            std::string::npos)
      << tr.out.str();

  EXPECT_EQ(restoreRun(r, runA, "/s/d/sub").first, 3) << errors();
  EXPECT_TRUE(mem->exists("/s/d/sub"));
  EXPECT_EQ(mem->content("/s/d/sub/g.php"), "g");
  EXPECT_FALSE(mem->exists("/s/d/f.php"));
  EXPECT_FALSE(mem->exists("/s/other.php"));
  EXPECT_TRUE(r.errs.empty()) << errors();
}

// A directory put back beside one that was re-created takes what it held along, in this
// restore and in a later one that finds it in the ledger.
TEST_F(memRestore, rowsFollowTheirDirectoryToItsNewName) {
  manifestEntry d = blobRow("moved-dir", "/home/u/d", "");
  d.SHA = "-";
  manifestEntry f = blobRow("moved", "/home/u/d/f.php", "f");
  manifestEntry g = blobRow("moved", "/home/u/d/g.php", "g");
  manifest({{d, ""}, {f, "f"}, {g, "g"}});
  mem->put("/home/u/d/user-made.txt", "new");
  const std::string gBlob = blobPathFor(dirA, g.SHA);
  (void)mem->remove(gBlob);

  EXPECT_EQ(restoreRun(r, runA, "").first, 2) << errors();
  EXPECT_EQ(mem->content("/home/u/d.restored/f.php"), "f");
  EXPECT_FALSE(mem->exists("/home/u/d/f.php"));
  EXPECT_EQ(r.restore.tally.noBlob, 1);
  EXPECT_EQ(restoreClosingLine(r.restore.tally, runA),
            "restored 2 of 3 entries from run " + runA + ", 1 without a blob");
  // The directory is named; what it held followed it and is not.
  EXPECT_EQ(restoreElsewhereLines(r.restore.tally),
            "  put at /home/u/d.restored: compare and rename it yourself\n");

  mem->put(gBlob, "g", 0600);
  EXPECT_EQ(restoreRun(r, runA, "").first, 1) << errors();
  EXPECT_EQ(mem->content("/home/u/d.restored/g.php"), "g");
  EXPECT_FALSE(mem->exists("/home/u/d/g.php"));
}

// Requests do not try again a row refused for a lasting reason; such a request is done, its
// run is no longer kept from the purge, and --restore still tries the row.
TEST_F(memRestore, lastingRefusalsEndARequest) {
  manifestEntry orphan = blobRow("moved", "/nowhere/x.php", "x");
  manifestEntry f = blobRow("moved", "/home/u/f.php", "f");
  manifest({{orphan, "x"}, {f, "f"}});
  r.restore.restoreReqs = {{runA, ""}};
  EXPECT_EQ(remoteRestore(r), 1);
  EXPECT_EQ(errors(), "restore /nowhere/x.php: parent of /nowhere/x.php is missing\n");
  ledgerView l = readLedgerView(*mem, dirA);
  EXPECT_EQ(l.refused.count("/nowhere/x.php"), 1u);
  EXPECT_EQ(r.requestedRuns.count(runA), 1u);

  r.errs.clear();
  r.requestedRuns.clear();
  EXPECT_EQ(remoteRestore(r), 0);
  EXPECT_TRUE(r.errs.empty()) << errors();
  EXPECT_EQ(r.requestedRuns.count(runA), 0u) << "a done request keeps its run forever";
  EXPECT_NE(tr.out.str().find("  request " + runA + " is done: every row is restored or refused"),
            std::string::npos)
      << tr.out.str();

  // The admin made the parent again: --restore tries the refused row.
  (void)mem->mkdirAll("/nowhere", 0755);
  EXPECT_EQ(restoreRun(r, runA, "").first, 1) << errors();
  EXPECT_EQ(mem->content("/nowhere/x.php"), "x");
}

// Under --dry-run a request reports its rows as "would-restore" and writes nothing, not even
// a ledger.
TEST_F(memRestore, dryRunRequestsWriteNothing) {
  manifestEntry f = blobRow("moved", "/home/u/f.php", "f");
  manifest({{f, "f"}});
  r.opt.dryRun = true;
  r.restore.restoreReqs = {{runA, ""}};
  EXPECT_EQ(remoteRestore(r), 1);
  EXPECT_FALSE(mem->exists("/home/u/f.php"));
  EXPECT_FALSE(mem->exists(dirA + "/restored.tsv"));
  EXPECT_NE(tr.out.str().find("would-restore\trestored from run " + runA + "\t/home/u/f.php\t"),
            std::string::npos)
      << tr.out.str();
}

TEST(restoreClosingLine, countsWhatCouldNotComeBack) {
  struct lineCase {
    restoreTally t;
    std::string want;
  };
  const std::vector<lineCase> cases = {
      {{.selected = 3, .restored = 3}, "restored 3 entries from run " + runA},
      {{.selected = 6, .restored = 2, .noBlob = 4},
       "restored 2 of 6 entries from run " + runA + ", 4 without a blob"},
      {{.selected = 2, .restored = 1, .refused = 1},
       "restored 1 of 2 entries from run " + runA + ", 1 refused"},
      {{}, "restored 0 entries from run " + runA},
      {{.selected = 1, .restored = 1}, "restored 1 entry from run " + runA},
      {{.selected = 1, .restored = 0}, "restored 0 of 1 entry from run " + runA},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreClosingLine(c.t, runA), c.want);
}

TEST(freeDestination, takenNamesIncludeDanglingLinks) {
  test::memFilesystem mem;
  EXPECT_EQ(freeDestination(mem, "/a/x.php"), "/a/x.php");
  mem.put("/a/x.php", "");
  EXPECT_EQ(freeDestination(mem, "/a/x.php"), "/a/x.php.restored");
  ASSERT_FALSE(mem.symlink("/nowhere", "/a/x.php.restored"));
  EXPECT_EQ(freeDestination(mem, "/a/x.php"), "/a/x.php.restored.1");
  mem.put("/a/x.php.restored.1", "");
  EXPECT_EQ(freeDestination(mem, "/a/x.php"), "/a/x.php.restored.2");
}

}  // namespace
}  // namespace ks
