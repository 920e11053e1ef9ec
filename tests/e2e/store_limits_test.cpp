// One owner's 8 GiB sparse SC lock file against the built program. Above the store limit it is
// turned away without being read and handed to the scanner; with the limit raised, a short
// budget cuts its store. Either way the file stays, no blob is left, and the run keeps to its
// budget.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {
namespace {

using e2e::json;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int64_t lockSize = int64_t{8} << 30;

struct storeLimits : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup setup{dir.path()};
  test::testUser owner{test::userForThisTest("ksls")};
  std::string home = dir / "home";
  std::string lock = home + "/site/wp-content/sc_9f2a.lock";

  void SetUp() override {
    // The scanner takes files of any size, so that the rescan request itself shows.
    test::writeFile(setup.agentDir + "/config.json",
                    R"({"MALWARE_SCANNING":{"default_action":"cleanup",)"
                    R"("max_signature_size_to_scan":68719476736},)"
                    R"("MALWARE_CLEANUP":{"keep_original_files_days":14}})");
    test::writeOwnedFile(dir.path(), lock, "<?php /* sc */", 0644, owner);
    ASSERT_EQ(::truncate(lock.c_str(), lockSize), 0);
  }
  void tuning(const std::vector<std::string>& items) {
    json doc = {{"params", {{"sc_cleanup_workaround", items}}}};
    test::writeFile(setup.dir + "/flags.json", doc.dump());
  }
  // The rows of the only run directory.
  std::vector<manifestEntry> rows() {
    auto runs = e2e::runDirs(setup.quarantine());
    EXPECT_EQ(runs.size(), 1u);
    if (runs.size() != 1) return {};
    return parseManifest(test::readFile(runs[0] + "/manifest.tsv"));
  }
  size_t blobs() {
    auto runs = e2e::runDirs(setup.quarantine());
    size_t n = 0;
    std::error_code ec;
    for (const auto& run : runs)
      for (auto it = std::filesystem::recursive_directory_iterator(run + "/storage", ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        n += it->is_regular_file() ? 1 : 0;
    return n;
  }
  int64_t lockLength() {
    struct stat st {};
    return ::lstat(lock.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(storeLimits, AboveTheLimitTheFileStaysAndGoesToTheScanner) {
  const auto start = steady_clock::now();
  e2e::procResult res = setup.scrub({"--max-duration", "20s", home});
  EXPECT_LT(steady_clock::now() - start, seconds(10));
  EXPECT_EQ(res.code, 1) << res.out << res.err;

  std::vector<manifestEntry> rs = rows();
  ASSERT_EQ(rs.size(), 1u) << res.out;
  EXPECT_EQ(rs[0].Action, "skipped-too-large");
  EXPECT_EQ(rs[0].Path, lock);
  EXPECT_TRUE(
      endsWith(rs[0].Reason, " [8589934592 bytes, above the store limit max_store_size=268435456]"))
      << rs[0].Reason;
  EXPECT_EQ(lockLength(), lockSize);
  EXPECT_EQ(blobs(), 0u);
  EXPECT_NE(res.out.find("ERROR: quarantine " + lock +
                         ": 8589934592 bytes, above the store "
                         "limit max_store_size=268435456: left in place for the agent's scanner"),
            std::string::npos)
      << res.out;
  EXPECT_NE(test::readFile(setup.agentDir + "/invocations.log")
                .find("malware\trescan\t--files\t" + lock + "\n"),
            std::string::npos);
  auto summary = e2e::parseSummary(res.out);
  EXPECT_EQ(summary["moved"], "0");
  EXPECT_EQ(summary["rescan"], "1/0");
  EXPECT_EQ(summary["errors"], "1");
}

// The limit raised to the cap: the store is allowed and must then keep to the budget.
TEST_F(storeLimits, ShortBudgetCutsTheStoreOfAHugeSparseFile) {
  tuning({"max_store_size=68719476736"});
  const auto start = steady_clock::now();
  e2e::procResult res = setup.scrub({"--max-duration", "2s", home});
  EXPECT_LT(steady_clock::now() - start, seconds(2 + 10));
  EXPECT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_TRUE(rows().empty()) << res.out;
  EXPECT_EQ(lockLength(), lockSize);
  EXPECT_EQ(blobs(), 0u);
  EXPECT_NE(res.out.find("WARNING: quarantine " + lock +
                         ": the time budget ran out while it was stored; it stays for the next "
                         "run\n"),
            std::string::npos)
      << res.out;
  EXPECT_EQ(e2e::parseSummary(res.out)["budget-exceeded"], "true");
}

TEST_F(storeLimits, BadLimitIsAWarningAndTheDefaultHolds) {
  tuning({"max_store_size=512"});
  e2e::procResult res = setup.scrub({"--max-duration", "20s", home});
  EXPECT_NE(res.out.find("WARNING: feature-flag param max_store_size=\"512\": below the minimum "
                         "of 1048576, keeping the default\n"),
            std::string::npos)
      << res.out;
  std::vector<manifestEntry> rs = rows();
  ASSERT_EQ(rs.size(), 1u) << res.out;
  EXPECT_EQ(rs[0].Action, "skipped-too-large");
}

}  // namespace
}  // namespace ks
