// A run whose manifest holds a million rows, as a hostile owner's empty files under long paths
// can make one: the built program lists it, shows it in path order and restores one path of
// it, each within a fixed amount of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
    for (int i = 0; i < rows; i++) {
      fmt::format_to(std::back_inserter(buf), "moved\tSC file\t{}\t{}\troot\t0\t0\t0644\t0\t-\n",
                     pathOf(i), emptySHA256);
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
  EXPECT_EQ(t.res.out, fmt::format("{}\tmoved={}\tstripped=0\trestored=0\n", runID, rows));
}

TEST_F(bigRunFixture, ShowRunPrintsEveryRowInPathOrder) {
  test::mkdirs(home);
  e2e::timedRun t = measured({"--show-run", runID, home}, "show");
  EXPECT_EQ(t.res.code, 0) << t.res.err;
  const std::string& out = t.res.out;
  ASSERT_TRUE(out.starts_with(fmt::format("run {}: {} manifest rows\n", runID, rows)))
      << out.substr(0, 200);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), rows + 1);
  // The smallest path is d0/f0 and the largest d999/f999999; every row lies two levels below
  // the home directory, so every line has the same indent.
  const std::string indent((std::count(home.begin(), home.end(), '/') + 1) * 2, ' ');
  const std::string tail = "  moved  0  " + std::string(emptySHA256).substr(0, 12) + "\n";
  size_t second = out.find('\n') + 1;
  EXPECT_EQ(out.substr(second, indent.size() + 2 + tail.size()), indent + "f0" + tail);
  std::string last = indent + "f999999" + tail;
  EXPECT_TRUE(out.ends_with(last)) << out.substr(out.size() - 200);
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

}  // namespace
}  // namespace ks
