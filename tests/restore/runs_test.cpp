#include "scrubber/restore/runs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "base/digest.hpp"
#include "base/slots.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::tempDir;

manifestEntry row(const std::string& act, const std::string& path, const std::string& mode = "-",
                  const std::string& uid = "-", const std::string& gid = "-") {
  manifestEntry e;
  e.Action = act;
  e.Path = path;
  e.Mode = mode;
  e.UID = uid;
  e.GID = gid;
  return e;
}

TEST(rowMeta, permAndIds) {
  struct {
    manifestEntry e;
    mode_t perm;
    int64_t uid, gid;
  } cases[] = {
      {row("moved", "/a", "0644", "1000", "1001"), 0644, 1000, 1001},
      {row("moved", "/a", "04755", "0", "0"), 0755, 0, 0},  // only the permission bits
      {row("moved", "/a", "rw-r--r--"), 0600, -1, -1},
      {row("moved-dir", "/d", "0x1ed"), 0700, -1, -1},
      {row("moved-dir", "/d", "", "5", "-"), 0700, -1, -1},
      {row("stripped", "/a", "0689", "-", "7"), 0600, -1, -1},  // 8 and 9 are not octal
      {row("moved", "/a", "0640", "12", "-3"), 0640, -1, -1},
      {row("moved", "/a", "0640", "+12", "12"), 0640, 12, 12},
      {row("moved", "/a", "0640", "99999999999", "1"), 0640, -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(perm(c.e), c.perm) << c.e.Mode;
    EXPECT_EQ(ids(c.e), std::make_pair(c.uid, c.gid)) << c.e.UID << " " << c.e.GID;
  }
}

TEST(ledger, timeIsLocalWithItsOffset) {
  const timePoint t{std::chrono::seconds(1797329700)};  // 2026-12-15 10:15:00 UTC
  struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-12-15T10:15:00Z"},
      {"CET-1", "2026-12-15T11:15:00+01:00"},
      {"NST3:30", "2026-12-15T06:45:00-03:30"},
      {"IST-5:30", "2026-12-15T15:45:00+05:30"},
  };
  for (const auto& c : cases) {
    test::tzGuard g(c.tz);
    EXPECT_EQ(ledgerTime(t), c.want) << c.tz;
  }
}

TEST(ledger, appendThenReadBack) {
  tempDir d;
  osFilesystem fs;
  test::tzGuard g("UTC0");
  slotGuard clock(slots::now, [] { return timePoint{std::chrono::seconds(1797329700)}; });
  ASSERT_FALSE(appendLedger(fs, d.path(), "/home/u/a\tb.php", "/srv/u/a\tb.php.restored"));
  ASSERT_FALSE(appendLedger(fs, d.path(), "/home/u/c.php", "/home/u/c.php"));
  EXPECT_EQ(test::readFile(d / "restored.tsv"),
            "restored\t/home/u/a\\tb.php\t/srv/u/a\\tb.php.restored\t2026-12-15T10:15:00Z\n"
            "restored\t/home/u/c.php\t/home/u/c.php\t2026-12-15T10:15:00Z\n");
  struct stat st;
  ASSERT_EQ(::stat((d / "restored.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readLedger(fs, d.path()), (std::set<std::string>{"/home/u/a\tb.php", "/home/u/c.php"}));

  // A run directory that is gone: the open error comes back as it is.
  error err = appendLedger(fs, d / "gone", "/a", "/a");
  EXPECT_TRUE(is(err, ENOENT)) << err.text();
}

TEST(ledger, readKeepsOnlyRestoredLinesAndStopsAtAHugeLine) {
  tempDir d;
  osFilesystem fs;
  EXPECT_TRUE(readLedger(fs, d.path()).empty());  // no ledger yet
  test::writeFile(d / "restored.tsv",
                  "restored\t/a\t/a\tT\r\n"
                  "restored\t/a\t/a.restored\tT\n"  // the same path twice is one path
                  "Restored\t/b\t/b\tT\n"
                  "restored\n"
                  "moved\t/c\t/c\tT\n"
                  "restored\t/d\\nx\n"  // two fields are enough; escapes undone
                  "restored\t" +
                      std::string(ledgerLineLimit, 'x') +
                      "\n"
                      "restored\t/after\t/after\tT\n");
  EXPECT_EQ(readLedger(fs, d.path()), (std::set<std::string>{"/a", "/d\nx"}));

  // A line one byte under the bound is still read.
  test::writeFile(d / "restored.tsv", "restored\t/" + std::string(ledgerLineLimit - 11, 'y') +
                                          "\n"
                                          "restored\t/z\n");
  EXPECT_EQ(readLedger(fs, d.path()).size(), 2u);
}

struct runsFixture : ::testing::Test {
  tempDir d;
  osFilesystem fs;
  std::string q = d / "quarantine";

  void manifest(const std::string& id, const std::vector<manifestEntry>& rows) {
    std::string text = manifestHeader() + "\n";
    for (const auto& e : rows) text += e.line() + "\n";
    test::writeFile(q + "/" + id + "/manifest.tsv", text, 0600);
  }
};

TEST_F(runsFixture, listRunsInIdOrderWithCounts) {
  manifest("20261215-101500-99", {row("moved", "/a"), row("moved-dir", "/d"), row("stripped", "/s"),
                                  row("would-move", "/w"), row("restored", "/a")});
  manifest("20261201-000000-7", {row("stripped", "/x")});
  test::mkdirs(q + "/20261210-000000-8");  // no manifest: zeros, still listed
  test::writeFile(q + "/20261210-000000-8/restored.tsv",
                  "restored\t/p\t/p\tT\nrestored\t/p\t/p.restored\tT\n");
  test::mkdirs(q + "/misc");
  test::writeFile(q + "/20261211-000000-9", "a file named like a run");
  test::writeFile(q + "/.scan-cursor", "x");

  auto runs = listRuns(fs, q);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].ID, "20261201-000000-7");
  EXPECT_EQ(runs[1].ID, "20261210-000000-8");
  EXPECT_EQ(runs[2].ID, "20261215-101500-99");
  EXPECT_EQ(runs[0].Stripped, 1);
  EXPECT_EQ(runs[1].Moved + runs[1].Stripped, 0);
  EXPECT_EQ(runs[1].Restored, 1);
  EXPECT_EQ(runs[2].Moved, 2);
  EXPECT_EQ(runs[2].Stripped, 1);

  stringWriter out;
  EXPECT_EQ(printRuns(fs, q, out), 0);
  EXPECT_EQ(out.str(),
            "20261201-000000-7\tmoved=0\tstripped=1\trestored=0\n"
            "20261210-000000-8\tmoved=0\tstripped=0\trestored=1\n"
            "20261215-101500-99\tmoved=2\tstripped=1\trestored=0\n");

  // No quarantine at all: an empty listing, still exit 0.
  stringWriter none;
  EXPECT_EQ(printRuns(fs, d / "nowhere", none), 0);
  EXPECT_EQ(none.str(), "");
}

TEST_F(runsFixture, showRunIndentsByDepthAndMarksRestored) {
  manifestEntry f = row("moved", "/home/u/public_html/x.php", "0644");
  f.SHA = std::string(emptySHA256);
  f.Size = "0";
  manifestEntry dir = row("moved-dir", "/home/u/public_html", "0755");
  dir.Size = "dir";
  manifestEntry odd = row("stripped", "/home/u/a\tb.php");
  odd.SHA = "abc";
  odd.Size = "3";
  manifestEntry shm = row("shm-removed", "shmid=42");
  shm.Size = "64";
  manifest("20261215-101500-99", {f, shm, odd, dir});
  test::writeFile(q + "/20261215-101500-99/restored.tsv",
                  "restored\t/home/u/public_html/x.php\t/home/u/public_html/x.php\tT\n");

  test::testRun tr(d.path(), false);
  tr.r.opt.quarantine = q;
  stringWriter out, err;
  EXPECT_EQ(showRun(tr.r, "20261215-101500-99", out, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            "run 20261215-101500-99: 4 manifest rows\n"
            "    a\\tb.php  stripped  3  abc\n"
            "    public_html  moved-dir  dir  -\n"
            "      x.php  moved  0  e3b0c44298fc  [restored]\n"
            "shmid=42  shm-removed  64  -\n");
}

TEST_F(runsFixture, showRunRefusesBadIdsAndMissingManifests) {
  test::testRun tr(d.path(), false);
  tr.r.opt.quarantine = q;
  // A path outside the quarantine that an id like ../x would reach.
  test::writeFile(d / "x/manifest.tsv", manifestHeader() + "\n");
  for (const char* id : {"../x", ".hidden", "", "20261215-101500-1/..", "a b", "/etc"}) {
    stringWriter out, err;
    EXPECT_EQ(showRun(tr.r, id, out, err), 2) << id;
    EXPECT_EQ(err.str(), fmt::format("kestrel-scrubber: invalid run id \"{}\"\n", id));
    EXPECT_EQ(out.str(), "");
  }
  stringWriter out, err;
  EXPECT_EQ(showRun(tr.r, "20261215-101500-1", out, err), 1);
  EXPECT_EQ(err.str(), "kestrel-scrubber: run 20261215-101500-1: open " + q +
                           "/20261215-101500-1/manifest.tsv: no such file or directory\n");
}

}  // namespace
}  // namespace ks
