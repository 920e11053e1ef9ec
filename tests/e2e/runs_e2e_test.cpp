// A run whose manifest holds a million rows, as a hostile owner's empty files under long paths
// can make one: the built program lists it, shows it directory by directory and restores one
// path of it, each within a fixed amount of memory. And a run of a hostile owner's names, as
// the show prints them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;

constexpr int rows = 1000000;
constexpr const char* runID = "20261215-101500-4242";

// Peak RSS allowed. The sanitizers' shadow memory and redzones (make test) add to every
// allocation, so their build is given more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long rssBoundKiB = 160 << 10;
#else
constexpr long rssBoundKiB = 64 << 10;
#endif

struct bigRunFixture : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup setup{dir.path()};
  std::string home = dir / "h";
  std::string runDir = setup.quarantine() + "/" + runID;

  // Row i is the empty file <home>/d<i % 1000>/f<i>; rows go in number order, which is not
  // path order, so the show has to sort.
  std::string pathOf(int i) const { return fmt::format("{}/d{}/f{}", home, i % 1000, i); }

  void SetUp() override {
    test::mkdirs(runDir, 0700);
    std::FILE* f = std::fopen((runDir + "/manifest.tsv").c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::string buf = manifestHeader() + "\n";
    // Appended piece by piece: formatting a million rows in the suite's unoptimised code took
    // longer than the program's show of them.
    const std::string head = "moved\tSC file\t" + home + "/d";
    const std::string tail = "\t" + std::string(emptySHA256) + "\troot\t0\t0\t0644\t0\t-\n";
    for (int i = 0; i < rows; i++) {
      buf += head;
      buf += std::to_string(i % 1000);
      buf += "/f";
      buf += std::to_string(i);
      buf += tail;
      if (buf.size() >= (1 << 20) || i + 1 == rows) {
        ASSERT_EQ(std::fwrite(buf.data(), 1, buf.size(), f), buf.size());
        buf.clear();
      }
    }
    ASSERT_EQ(std::fclose(f), 0);
  }

  e2e::timedRun measured(const std::vector<std::string>& extra, const std::string& name) {
    e2e::timedRun t = e2e::runMeasured(setup, setup.args(extra), 240s, dir / (name + ".out"),
                                       dir / (name + ".err"));
    EXPECT_FALSE(t.killed) << name;
    EXPECT_LT(t.maxRSSKiB, rssBoundKiB) << name << ": peak RSS " << t.maxRSSKiB << " KiB";
    std::cerr << name << ": " << t.took.count() << " ms, peak RSS " << t.maxRSSKiB << " KiB\n";
    return t;
  }
};

TEST_F(bigRunFixture, ListRunsCountsEveryRow) {
  e2e::timedRun t = measured({"--list-runs"}, "list");
  EXPECT_EQ(t.res.code, 0);
  EXPECT_EQ(t.res.out,
            fmt::format("{}\tmoved_files={}\tmoved_dirs=0\tstripped=0\tinfected=0\tkilled=0\tshm=0"
                        "\trestored=0\trefused=0\n",
                        runID, rows));
  e2e::timedRun j = measured({"--list-runs", "--json"}, "list-json");
  EXPECT_EQ(j.res.code, 0);
  EXPECT_EQ(e2e::json::parse(j.res.out)["moved_files"], rows);
}

TEST_F(bigRunFixture, ShowRunPrintsEveryRowUnderItsDirectory) {
  // No BASEDIR: the show reads the quarantine only.
  e2e::timedRun t = measured({"--show-run", runID}, "show");
  EXPECT_EQ(t.res.code, 0) << t.res.err;
  const std::string& out = t.res.out;
  ASSERT_TRUE(out.starts_with(fmt::format("run {}: {} manifest rows\n", runID, rows)))
      << out.substr(0, 200);
  // A line per row and one per directory (d0 to d999).
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), rows + 1 + 1000);
  // In byte order: d0 first with f0, then f1000; d999 last, its last name f999999.
  const std::string tail = "  moved  0  " + std::string(emptySHA256).substr(0, 12) + "\n";
  size_t second = out.find('\n') + 1;
  const std::string head = home + "/d0\n  f0" + tail + "  f1000" + tail;
  EXPECT_EQ(out.substr(second, head.size()), head);
  const std::string lastDir = "\n" + home + "/d999\n  f100999" + tail;
  EXPECT_NE(out.find(lastDir), std::string::npos);
  EXPECT_TRUE(out.ends_with("  f999999" + tail)) << out.substr(out.size() - 200);
  EXPECT_EQ(out.find("damaged"), std::string::npos);
}

// Depends on the restore taking the manifest one row at a time.
TEST_F(bigRunFixture, RestoreOfOnePathTakesOnlyThatRow) {
  const std::string path = pathOf(rows / 2);
  test::mkdirs(home + "/d" + std::to_string(rows / 2 % 1000));
  e2e::timedRun t = measured({"--restore", runID, "--restore-path", path}, "restore");
  EXPECT_EQ(t.res.code, 0) << t.res.out.substr(0, 2000) << t.res.err.substr(0, 2000);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  std::string ledger = test::readFile(runDir + "/restored.tsv");
  EXPECT_TRUE(ledger.starts_with("restored\t" + path + "\t" + path + "\t")) << ledger;
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1);
}

// A hostile owner names files to forge the show's lines: a line feed and a row's text in a file
// name, a tab, a directory tree named like another site's path. The text form shows
// each escaped under its owner's real directory; the JSON form keeps the bytes.
TEST(hostileNames, showEscapesThemAndJSONKeepsThem) {
  test::tempDir dir;
  e2e::programSetup setup{dir.path()};
  const std::string id = "20261215-101500-77";
  const std::string forged = "x.php\n  wp-config.php  moved  0  -\tz";
  const std::vector<std::string> paths = {
      "/home/evil/public_html/" + forged,
      "/home/evil/public_html/home/victim/public_html/wp-config.php",
      "/home/victim/public_html/wp-config.php",
  };
  std::string text = manifestHeader() + "\n";
  for (const std::string& p : paths) {
    manifestEntry e;
    e.Action = "moved";
    e.Reason = "SC file";
    e.Path = p;
    e.SHA = emptySHA256;
    e.Owner = p.starts_with("/home/evil/") ? "evil" : "victim";
    e.Size = "0";
    text += e.line() + "\n";
  }
  test::writeFile(setup.quarantine() + "/" + id + "/manifest.tsv", text, 0600);

  e2e::procResult show = setup.scrub({"--show-run", id});
  ASSERT_EQ(show.code, 0) << show.err;
  const std::string row = "  moved  0  " + std::string(emptySHA256).substr(0, 12) + "\n";
  EXPECT_EQ(show.out, "run " + id + ": 3 manifest rows\n" +
                          "/home/evil/public_html\n"
                          "  x.php\\n  wp-config.php  moved  0  -\\tz" +
                          row + "/home/evil/public_html/home/victim/public_html\n  wp-config.php" +
                          row + "/home/victim/public_html\n  wp-config.php" + row);

  e2e::procResult js = setup.scrub({"--show-run", id, "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  std::istringstream lines(js.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    e2e::json j = e2e::json::parse(line);
    got.push_back(j["path"]);
    EXPECT_EQ(j["owner"], got.back().starts_with("/home/evil/") ? "evil" : "victim");
  }
  EXPECT_EQ(got, paths);
}

}  // namespace
}  // namespace ks
