// The built program handing a generated host's results to the substitute agent: rescans of
// what was left in place, samples of what was moved, a failed submission carried over to the
// next run, and a dry run that hands nothing over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/path.hpp"
#include "base/text.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {
namespace {

using e2e::json;
using e2e::procResult;

std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(sep, at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct handoffFixture : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup setup{dir.path()};
  json expect;

  void SetUp() override {
    test::writeFile(setup.agentDir + "/config.json",
                    R"({"MALWARE_SCANNING":{"default_action":"cleanup",)"
                    R"("sends_file_for_analysis":true},)"
                    R"("MALWARE_CLEANUP":{"keep_original_files_days":14}})");
    expect = e2e::makeHost("--out " + dir.path() + "/host --tmp " + dir.path() +
                               "/host/tmp --sites 2 --files-per-site 30 --samples --seed 11",
                           dir.path() + "/expect.json");
    ASSERT_FALSE(expect.is_null());
  }

  std::string pendingFile() const { return setup.quarantine() + "/mrs-pending.tsv"; }
  // The agent's calls with the given leading arguments, each as the arguments after them.
  std::vector<std::vector<std::string>> calls(const std::vector<std::string>& prefix) const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line :
         splitAt(test::readFile(setup.agentDir + "/invocations.log"), '\n')) {
      std::vector<std::string> args = splitAt(line, '\t');
      if (args.size() < 2 || args[0] != "malware" || args[1] != prefix[1]) continue;
      EXPECT_GT(args.size(), prefix.size()) << line;
      EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), args.begin())) << line;
      out.emplace_back(args.begin() + static_cast<long>(std::min(prefix.size(), args.size())),
                       args.end());
    }
    return out;
  }
  std::vector<std::vector<std::string>> sends() const {
    return calls({"malware", "send", "files", "--reason", "sc_cleanup", "--files"});
  }
  // mrs.tsv of a run without its header line, split at tabs.
  static std::vector<std::vector<std::string>> statusRows(const std::string& runDir) {
    std::vector<std::string> lines = splitAt(test::readFile(runDir + "/mrs.tsv"), '\n');
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], "blob\tstatus\tsha256\tsize\toriginal_path");
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 1; i < lines.size(); ++i) rows.push_back(splitAt(lines[i], '\t'));
    return rows;
  }
};

TEST_F(handoffFixture, FailedSamplesAreCarriedOverAndOfferedFirstByTheNextRun) {
  test::writeFile(setup.agentDir + "/exit.send", "1\n");
  procResult first = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  auto runs = e2e::runDirs(setup.quarantine());
  ASSERT_EQ(runs.size(), 1u);
  const std::string firstRun = runs[0];
  std::vector<manifestEntry> rows = parseManifest(test::readFile(firstRun + "/manifest.tsv"));

  // The samples are the moved files with a blob, each blob once, archives left out.
  std::set<std::string> samples, rescans;
  bool movedZip = false;
  for (const auto& e : rows) {
    if (e.Action == "moved" && endsWith(e.Path, ".zip")) movedZip = true;
    if (e.Action == "moved" && !endsWith(e.Path, ".zip") && !e.blobSource().empty())
      samples.insert(e.blobSource());
    if (e.Action == "infected" || e.Action == "surface") rescans.insert(e.Path);
  }
  ASSERT_TRUE(movedZip) << "the host has no quarantined archive to leave out";
  ASSERT_FALSE(samples.empty());
  ASSERT_FALSE(rescans.empty());

  std::vector<std::string> listed;
  std::map<std::string, std::string> pathOf;
  for (const auto& row : statusRows(firstRun)) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[1], "failed") << row[0];
    EXPECT_FALSE(endsWith(row[4], ".zip")) << row[4];
    listed.push_back(row[0]);
    pathOf[row[0]] = row[4];
  }
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), samples);
  // Every failed sample waits in the pending file with its original path, each having failed
  // alone once (the failed batches were split down to single samples).
  std::set<std::string> pending;
  for (const std::string& line : splitAt(test::readFile(pendingFile()), '\n')) {
    std::vector<std::string> f = splitAt(line, '\t');
    ASSERT_EQ(f.size(), 4u) << line;
    EXPECT_EQ(f[1], "1") << line;
    EXPECT_EQ(f[3], pathOf[f[0]]) << line;
    pending.insert(f[0]);
  }
  EXPECT_EQ(pending, samples);
  EXPECT_NE(first.out.find("ERROR: mrs: send files: exit status 1\n"), std::string::npos);

  // What was left in place was handed to the scanner, by root, infected files first.
  std::set<std::string> requested;
  for (const auto& c : calls({"malware", "rescan", "--files"}))
    requested.insert(c.begin(), c.end());
  EXPECT_EQ(requested, rescans);
  const std::string block = "== agent hand-off (issued per root, as each root finished)\n";
  EXPECT_NE(first.out.find(block), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(fmt::format("  MRS: submitted=0 failed={} duplicates=0 capped=0 "
                                       "size-skipped=0 ({} queued for retry)\n",
                                       listed.size(), listed.size())),
            std::string::npos)
      << first.out;

  // The next run finds nothing new on the host and sends the carried-over samples first.
  ::unlink((setup.agentDir + "/exit.send").c_str());
  ::unlink((setup.agentDir + "/invocations.log").c_str());
  procResult second = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  runs = e2e::runDirs(setup.quarantine());
  ASSERT_EQ(runs.size(), 2u);
  const std::string secondRun = runs[0] == firstRun ? runs[1] : runs[0];

  auto sent = sends();
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sent[0], std::vector<std::string>(sorted.begin(),
                                              sorted.begin() + std::min<long>(50, sorted.size())));
  auto again = statusRows(secondRun);
  ASSERT_EQ(again.size(), sorted.size());
  for (size_t i = 0; i < again.size(); ++i) {
    ASSERT_EQ(again[i].size(), 5u);
    EXPECT_EQ(again[i][0], sorted[i]);
    EXPECT_EQ(again[i][1], "submitted");
    EXPECT_EQ(again[i][4], pathOf[sorted[i]]);
  }
  EXPECT_FALSE(test::exists(pendingFile()));
  EXPECT_NE(second.out.find(fmt::format("  MRS: submitted={} failed=0", sorted.size())),
            std::string::npos)
      << second.out;
}

// The agent refuses some samples (those stored under a digest starting with 0): only they
// fail, and every other sample of the same batches is submitted in the same run.
TEST_F(handoffFixture, RefusedSamplesHoldBackOnlyThemselves) {
  test::writeFile(setup.agentDir + "/refuse.send", "/storage/0\n");
  procResult run = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  auto runs = e2e::runDirs(setup.quarantine());
  ASSERT_EQ(runs.size(), 1u);

  std::set<std::string> refused, sent;
  for (const auto& row : statusRows(runs[0])) {
    ASSERT_EQ(row.size(), 5u);
    const bool poisoned = row[0].find("/storage/0") != std::string::npos;
    EXPECT_EQ(row[1], poisoned ? "failed" : "submitted") << row[0];
    (poisoned ? refused : sent).insert(row[0]);
  }
  ASSERT_FALSE(refused.empty()) << "no sample of the host is stored under a digest starting with 0";
  ASSERT_FALSE(sent.empty());
  std::set<std::string> pending;
  for (const std::string& line : splitAt(test::readFile(pendingFile()), '\n'))
    pending.insert(splitAt(line, '\t').at(0));
  EXPECT_EQ(pending, refused);
  EXPECT_NE(
      run.out.find(fmt::format("  MRS: submitted={} failed={} ", sent.size(), refused.size())),
      std::string::npos)
      << run.out;
}

TEST_F(handoffFixture, DryRunHandsNothingOver) {
  test::mkdirs(setup.quarantine(), 0700);
  const std::string pending = setup.quarantine() + "/20261201-000000-1/storage/aa/bb/x\n";
  test::writeFile(pendingFile(), pending, 0600);
  procResult r = setup.scrub([&] {
    auto a = e2e::hostArgs(expect);
    a.insert(a.begin(), "--dry-run");
    return a;
  }());
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  for (const std::string& line : splitAt(test::readFile(setup.agentDir + "/invocations.log"), '\n'))
    EXPECT_FALSE(startsWith(line, "malware")) << line;
  EXPECT_EQ(test::readFile(pendingFile()), pending);
  EXPECT_TRUE(e2e::runDirs(setup.quarantine()).empty());
  EXPECT_EQ(r.out.find("== agent hand-off"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ks
