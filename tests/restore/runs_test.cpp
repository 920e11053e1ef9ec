#include "scrubber/restore/runs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>

#include "base/digest.hpp"
#include "base/slots.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::tempDir;

// The columns of a show line, split at its two-space separators.
std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> f;
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  for (size_t at; (at = line.find("  ")) != std::string_view::npos; line.remove_prefix(at + 2))
    f.emplace_back(line.substr(0, at));
  f.emplace_back(line);
  return f;
}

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
  ASSERT_FALSE(appendRefusal(fs, d.path(), "/home/u/e\nf.php", "blob\tgone"));
  EXPECT_EQ(test::readFile(d / "restored.tsv"),
            "restored\t/home/u/a\\tb.php\t/srv/u/a\\tb.php.restored\t2026-12-15T10:15:00Z\n"
            "restored\t/home/u/c.php\t/home/u/c.php\t2026-12-15T10:15:00Z\n"
            "refused\t/home/u/e\\nf.php\tblob\\tgone\t2026-12-15T10:15:00Z\n");
  struct stat st;
  ASSERT_EQ(::stat((d / "restored.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readLedger(fs, d.path()), (std::set<std::string>{"/home/u/a\tb.php", "/home/u/c.php"}));
  EXPECT_EQ(readLedgerView(fs, d.path()).refused,
            (std::map<std::string, std::string>{{"/home/u/e\nf.php", "blob\tgone"}}));

  // A run directory that is gone: the open error comes back as it is.
  for (error err :
       {appendLedger(fs, d / "gone", "/a", "/a"), appendRefusal(fs, d / "gone", "/a", "why")})
    EXPECT_TRUE(is(err, ENOENT)) << err.text();
}

TEST(ledger, readKeepsKnownLinesAndPassesOverDamage) {
  tempDir d;
  osFilesystem fs;
  EXPECT_TRUE(readLedger(fs, d.path()).empty());  // no ledger yet
  test::writeFile(d / "restored.tsv",
                  "restored\t/a\t/a\tT\r\n"
                  "restored\t/a\t/a.restored\tT\n"  // the same path twice: the first stands
                  "Restored\t/b\t/b\tT\n"
                  "restored\n"
                  "moved\t/c\t/c\tT\n"
                  "restored\t/d\\nx\n"  // the path is enough; escapes undone
                  "refused\t/e\tblob gone\tT\n"
                  "restored\t" +
                      std::string(ledgerLineLimit, 'x') +
                      "\n"
                      "refused\t/e\tdigest does not match\\tat all\tT\n"  // the last stands
                      "refused\n"
                      "restored\t/after\t/after.restored\tT");
  ledgerView v = readLedgerView(fs, d.path());
  EXPECT_EQ(v.restored, (std::map<std::string, std::string>{
                            {"/a", "/a"}, {"/d\nx", ""}, {"/after", "/after.restored"}}));
  EXPECT_EQ(v.refused,
            (std::map<std::string, std::string>{{"/e", "digest does not match\tat all"}}));
  EXPECT_EQ(v.damaged, 3);
  EXPECT_EQ(readLedger(fs, d.path()), (std::set<std::string>{"/a", "/d\nx", "/after"}));

  // A line one byte under the bound is still read.
  test::writeFile(d / "restored.tsv", "restored\t/" + std::string(ledgerLineLimit - 11, 'y') +
                                          "\n"
                                          "restored\t/z\n");
  EXPECT_EQ(readLedger(fs, d.path()).size(), 2u);

  // Only a regular file is a ledger: a pipe in its place reads as empty, without blocking.
  ASSERT_EQ(::unlink((d / "restored.tsv").c_str()), 0);
  ASSERT_EQ(::mkfifo((d / "restored.tsv").c_str(), 0600), 0);
  EXPECT_TRUE(readLedgerView(fs, d.path()).restored.empty());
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
  manifest(
      "20261215-101500-99",
      {row("moved", "/a"), row("moved-dir", "/d"), row("moved-dir", "/d/e"), row("stripped", "/s"),
       row("would-move", "/w"), row("restored", "/a"), row("infected", "/i"),
       row("killed", "pid=7"), row("shm-removed", "shmid=4"), row("shm-removed", "shmid=5")});
  test::writeFile(q + "/20261215-101500-99/restored.tsv",
                  "refused\t/a\tblob gone\tT\n"
                  "refused\t/s\tparent of /s is missing\tT\n"
                  "restored\t/a\t/a\tT\n");  // refused, then restored after all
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
  EXPECT_EQ(runs[1].Restored, 1);

  stringWriter out;
  EXPECT_EQ(printRuns(fs, q, out), 0);
  EXPECT_EQ(out.str(),
            "20261201-000000-7\tmoved_files=0\tmoved_dirs=0\tstripped=1\tinfected=0\tkilled=0"
            "\tshm=0\trestored=0\trefused=0\n"
            "20261210-000000-8\tmoved_files=0\tmoved_dirs=0\tstripped=0\tinfected=0\tkilled=0"
            "\tshm=0\trestored=1\trefused=0\n"
            "20261215-101500-99\tmoved_files=1\tmoved_dirs=2\tstripped=1\tinfected=1\tkilled=1"
            "\tshm=2\trestored=1\trefused=1\n");

  // The same counts by the same names, and the start from the id in UTC.
  test::tzGuard tz("CET-1");
  stringWriter js;
  EXPECT_EQ(printRuns(fs, q, js, true), 0);
  std::istringstream lines(js.str());
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find(": "), std::string::npos) << line;  // dumped without spaces
    got.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], nlohmann::json::parse(R"({"id":"20261215-101500-99",
      "start":"2026-12-15T09:15:00Z","mode":"apply","moved_files":1,"moved_dirs":2,
      "stripped":1,"infected":1,"killed":1,"shm":2,"restored":1,"refused":1,"damaged":0})"));
  EXPECT_EQ(got[0]["start"], "2026-11-30T23:00:00Z");

  // No quarantine at all: an empty listing, still exit 0.
  stringWriter none;
  EXPECT_EQ(printRuns(fs, d / "nowhere", none), 0);
  EXPECT_EQ(none.str(), "");
}

TEST(runStartUTC, fromTheLocalTimeOfTheId) {
  struct {
    const char* tz;
    const char* id;
    const char* want;
  } cases[] = {
      {"UTC0", "20261215-101500-4242", "2026-12-15T10:15:00Z"},
      {"CET-1", "20260101-003000-1", "2025-12-31T23:30:00Z"},
      {"IST-5:30", "20261215-101500-12", "2026-12-15T04:45:00Z"},
      {"UTC0", "20261315-101500-1", ""},  // no thirteenth month
      {"UTC0", "2026121-5101500-1", ""},
  };
  for (const auto& c : cases) {
    test::tzGuard g(c.tz);
    EXPECT_EQ(runStartUTC(c.id), c.want) << c.tz << " " << c.id;
  }
}

// Each directory once, by its full path, with its rows by name below it: two sites' files of
// one name stay apart, and a file sorts under its own directory, not after a sibling's tree.
TEST_F(runsFixture, showRunListsEachDirectoryWithItsRows) {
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
  manifestEntry fnU = row("stripped", "/home/u/public_html/wp-content/functions.php");
  manifestEntry fnV = row("stripped", "/home/v/public_html/wp-content/functions.php");
  manifestEntry z = row("moved", "/home/u/z.php");
  manifest("20261215-101500-99", {f, fnV, shm, z, odd, dir, fnU});
  // A row refused and then restored after all is restored; one only refused says so.
  test::writeFile(q + "/20261215-101500-99/restored.tsv",
                  "refused\t/home/u/public_html/x.php\tblob gone\tT\n"
                  "restored\t/home/u/public_html/x.php\t/home/u/public_html/x.php\tT\n"
                  "refused\t/home/u/a\\tb.php\tdigest differs\tT\n");

  test::testRun tr(d.path(), false);
  tr.r.opt.quarantine = q;
  stringWriter out, err;
  EXPECT_EQ(showRun(tr.r, "20261215-101500-99", out, err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            "run 20261215-101500-99: 7 manifest rows\n"
            "shmid=42  shm-removed  64  -\n"
            "/home/u\n"
            "  a\\tb.php  stripped  3  abc  [refused]\n"
            "  public_html  moved-dir  dir  -\n"
            "  z.php  moved  -  -\n"
            "/home/u/public_html\n"
            "  x.php  moved  0  e3b0c44298fc  [restored]\n"
            "/home/u/public_html/wp-content\n"
            "  functions.php  stripped  -  -\n"
            "/home/v/public_html/wp-content\n"
            "  functions.php  stripped  -  -\n");
}

// A hostile owner's names: a name with a line feed and a tab cannot forge another row in the
// text form, and comes back byte for byte in the JSON form; a directory tree named like another
// site's path stays under its own owner's full path.
TEST_F(runsFixture, showRunEscapesHostileNamesAndKeepsThemIntactInJSON) {
  const std::string forged = "x.php\n  index.php  stripped  0  -\tz";
  manifestEntry evil = row("moved", "/home/evil/public_html/" + forged, "0644", "1001", "1001");
  evil.Owner = "evil";
  evil.Reason = "SC file\twith a tab";
  evil.SHA = std::string(emptySHA256);
  evil.Size = "0";
  manifestEntry nested = row("moved", "/home/evil/public_html/home/victim/public_html/index.php");
  manifestEntry victim = row("stripped", "/home/victim/public_html/index.php");
  const std::string id = "20261215-101500-99";
  manifest(id, {nested, victim, evil});

  test::testRun tr(d.path(), false);
  tr.r.opt.quarantine = q;
  stringWriter out, err;
  EXPECT_EQ(showRun(tr.r, id, out, err), 0);
  EXPECT_EQ(out.str(), "run " + id +
                           ": 3 manifest rows\n"
                           "/home/evil/public_html\n"
                           "  x.php\\n  index.php  stripped  0  -\\tz  moved  0  e3b0c44298fc\n"
                           "/home/evil/public_html/home/victim/public_html\n"
                           "  index.php  moved  -  -\n"
                           "/home/victim/public_html\n"
                           "  index.php  stripped  -  -\n");

  tr.r.opt.json = true;
  stringWriter js, jerr;
  EXPECT_EQ(showRun(tr.r, id, js, jerr), 0);
  EXPECT_EQ(jerr.str(), "");
  std::istringstream lines(js.str());
  std::vector<nlohmann::json> got;
  for (std::string line; std::getline(lines, line);) got.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(got.size(), 3u) << js.str();
  EXPECT_EQ(got[0], (nlohmann::json{{"action", "moved"},
                                    {"reason", "SC file\twith a tab"},
                                    {"path", "/home/evil/public_html/" + forged},
                                    {"sha256", emptySHA256},
                                    {"owner", "evil"},
                                    {"uid", "1001"},
                                    {"gid", "1001"},
                                    {"mode", "0644"},
                                    {"size", "0"},
                                    {"blob", "-"}}));
  EXPECT_EQ(got[1]["path"], nested.Path);
  EXPECT_EQ(got[2]["path"], victim.Path);

  // Bytes that are not UTF-8 cannot be JSON text: they come out as U+FFFD, not as a failure.
  manifest(id, {row("moved", "/home/evil/\xff.php")});
  stringWriter bad, berr;
  EXPECT_EQ(showRun(tr.r, id, bad, berr), 0);
  EXPECT_EQ(nlohmann::json::parse(bad.str())["path"], "/home/evil/\xef\xbf\xbd.php");
}

// What a hostile owner's rows can do to a run's manifest: a row far past the row cap (a path
// nested and escaped beyond anything a walk reaches), a torn row, a write cut off at the end.
// Each costs only itself: every other owner's rows list, show and restore as before.
TEST_F(runsFixture, aDamagedManifestKeepsTheGoodRowsOnBothSides) {
  const std::string id = "20261215-101500-99";
  manifestEntry huge = row("moved", "/home/evil/" + std::string(manifestRowLimit + (1 << 20), 'e'));
  manifestEntry a = row("moved", "/home/u/a.php", "0644"), b = row("stripped", "/home/v/b.php"),
                c = row("moved-dir", "/home/w/c", "0755");
  a.Size = "10";
  b.Size = "20";
  c.Size = "dir";
  test::writeFile(q + "/" + id + "/manifest.tsv",
                  manifestHeader() + "\n" + a.line() + "\r\n" + "moved\t/home/u/torn.php\t-\n" +
                      huge.line() + "\n" + b.line() + "\n\n" + c.line() + "\n" +
                      "moved\t/home/u/cut.php\t" + std::string(emptySHA256),
                  0600);
  test::writeFile(q + "/" + id + "/restored.tsv", "restored\t/home/v/b.php\t/home/v/b.php\tT\n");
  const std::string dir = q + "/" + id;

  auto [rows, err] = readManifest(fs, dir);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Path, "/home/u/a.php");
  EXPECT_EQ(rows[0].Blob, "-");  // the "\r" was the line end's
  EXPECT_EQ(rows[1].Path, "/home/v/b.php");
  EXPECT_EQ(rows[2].Path, "/home/w/c");

  rowCounts counts;
  std::vector<std::string> seen;
  EXPECT_FALSE(forEachManifestRow(
      fs, dir,
      [&](const manifestEntry& e) {
        seen.push_back(e.Path);
        return seen.size() < 2;  // a caller that has what it wanted stops the reading
      },
      &counts));
  EXPECT_EQ(seen, (std::vector<std::string>{"/home/u/a.php", "/home/v/b.php"}));
  EXPECT_EQ(counts.rows, 2);
  EXPECT_EQ(counts.damaged, 2);  // the torn row and the huge one; the rest was not read

  stringWriter list;
  printRuns(fs, q, list);
  EXPECT_EQ(list.str(), id +
                            "\tmoved_files=1\tmoved_dirs=1\tstripped=1\tinfected=0\tkilled=0\tshm=0"
                            "\trestored=1\trefused=0\tdamaged=3\n");

  test::testRun tr(d.path(), false);
  tr.r.opt.quarantine = q;
  stringWriter out, errOut;
  EXPECT_EQ(showRun(tr.r, id, out, errOut), 0);
  EXPECT_EQ(errOut.str(), "");
  EXPECT_EQ(out.str(), "run " + id +
                           ": 3 manifest rows\n"
                           "/home/u\n"
                           "  a.php  moved  10  -\n"
                           "/home/v\n"
                           "  b.php  stripped  20  -  [restored]\n"
                           "/home/w\n"
                           "  c  moved-dir  dir  -\n"
                           "3 damaged manifest rows skipped\n");
}

TEST_F(runsFixture, showOrderIsAStableSortByPathAcrossSpilledRuns) {
  // Many rows under few paths, so that rows of one path show in file order; the size column
  // tells the rows apart. Every path has one depth and one length of directory, so directory
  // then name is path order.
  const std::string id = "20261215-101500-99";
  std::vector<manifestEntry> rows;
  std::mt19937 rnd(11);
  for (int i = 0; i < 4000; i++) {
    manifestEntry e = row(i % 7 == 0 ? "moved-dir" : "moved",
                          fmt::format("/home/u{}/d{}/f{}.php", rnd() % 5, rnd() % 4, rnd() % 6));
    e.Size = std::to_string(i);
    rows.push_back(e);
  }
  manifest(id, rows);
  std::vector<manifestEntry> want = rows;
  std::stable_sort(want.begin(), want.end(),
                   [](const manifestEntry& a, const manifestEntry& b) { return a.Path < b.Path; });
  std::string wantSizes;
  for (const auto& e : want) wantSizes += e.Size + " ";

  test::testRun tr(d.path(), false);
  tr.r.opt.quarantine = q;
  // With anonymous files, and without them (tmpfile's named and unlinked ones).
  for (bool anonymous : {true, false}) {
    int spills = 0;
    auto real = slots::openTmpfile;
    slotGuard g(slots::openTmpfile, [&](int dirfd, mode_t mode) {
      spills++;
      return anonymous ? real(dirfd, mode) : -1;
    });
    stringWriter out, err;
    ASSERT_EQ(showRun(tr.r, id, out, err, 4 << 10), 0) << err.str();
    std::istringstream lines(out.str());
    std::string line, gotSizes;
    std::getline(lines, line);
    EXPECT_EQ(line, "run " + id + ": 4000 manifest rows");
    while (std::getline(lines, line)) {
      if (line.starts_with("/")) continue;  // a directory's line
      auto f = splitFields(line);
      ASSERT_GE(f.size(), 3u) << line;
      gotSizes += f[2] + " ";
    }
    EXPECT_EQ(gotSizes, wantSizes);
    EXPECT_GT(spills, 64) << "too few runs spilled to need a merge pass";
  }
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
  // A misspelt id names no run: the admin is pointed at the listing.
  stringWriter out, err;
  EXPECT_EQ(showRun(tr.r, "20261215-101500-1", out, err), 2);
  EXPECT_EQ(err.str(),
            "kestrel-scrubber: no run 20261215-101500-1 in " + q + " (see --list-runs)\n");
  // A run directory without its manifest is a run that cannot be read.
  test::mkdirs(q + "/20261215-101500-4");
  stringWriter o4, e4;
  EXPECT_EQ(showRun(tr.r, "20261215-101500-4", o4, e4), 1);
  EXPECT_EQ(e4.str(), "kestrel-scrubber: run 20261215-101500-4: open " + q +
                          "/20261215-101500-4/manifest.tsv: no such file or directory\n");

  // An administrator's pipe or link in place of a manifest is no manifest: an error, no hang.
  const std::string fifo = q + "/20261215-101500-2/manifest.tsv";
  test::mkdirs(q + "/20261215-101500-2");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::mkdirs(q + "/20261215-101500-3");
  ASSERT_EQ(
      ::symlink((d / "x/manifest.tsv").c_str(), (q + "/20261215-101500-3/manifest.tsv").c_str()),
      0);
  struct {
    const char* id;
    std::string why;
  } cases[] = {{"20261215-101500-2", ": read " + fifo + ": not a regular file\n"},
               {"20261215-101500-3",
                "/20261215-101500-3/manifest.tsv: passes through a symbolic "
                "link"}};
  for (const auto& c : cases) {
    stringWriter o, e;
    EXPECT_EQ(showRun(tr.r, c.id, o, e), 1);
    EXPECT_NE(e.str().find(c.why), std::string::npos) << e.str();
    EXPECT_EQ(o.str(), "");
  }
}

}  // namespace
}  // namespace ks
