// The built program restoring what an applying run took from a generated host: every entry
// back with its content, owner and mode; a second restore restoring nothing; a damaged blob
// refused; a remote request ending the run it came with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/path.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {
namespace {

using e2e::fileDigest;
using e2e::json;
using e2e::procResult;

struct meta {
  std::string sha;  // empty for a directory
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Every entry under `top` with its status and content digest, links not followed.
std::map<std::string, meta> snapshot(const std::string& top) {
  std::map<std::string, meta> out;
  osFilesystem fs;
  (void)fs.walk(top, [&](const walkEntry& e) -> error {
    const auto& [fi, err] = e.info();
    if (err) return error();
    meta m{"", fi.uid, fi.gid, fi.mode};
    if (fi.isRegular()) m.sha = fileDigest(e.path());
    out[e.path()] = m;
    return error();
  });
  return out;
}

meta statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {"missing", 0, 0, 0};
  return {S_ISREG(st.st_mode) ? fileDigest(path) : "", st.st_uid, st.st_gid, st.st_mode};
}

struct restoreFixture : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup setup{dir.path()};
  test::testUser a{test::userForThisTest("ksra")}, b{test::userForThisTest("ksrb")};
  json expect;
  std::map<std::string, meta> before;
  std::string runDir, runID;
  std::vector<manifestEntry> rows;

  void SetUp() override {
    expect = e2e::makeHost("--out " + dir.path() +
                               "/host --sites 2 --files-per-site 60 --samples "
                               "--owners " +
                               a.name() + "," + b.name() + " --seed 7",
                           dir.path() + "/expect.json");
    ASSERT_FALSE(expect.is_null());
    before = snapshot(dir.path() + "/host");
    procResult r = setup.scrub(e2e::hostArgs(expect));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto runs = e2e::runDirs(setup.quarantine());
    ASSERT_EQ(runs.size(), 1u);
    runDir = runs[0];
    runID = baseName(runDir);
    rows = parseManifest(test::readFile(runDir + "/manifest.tsv"));
  }
  procResult restore(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--restore", runID};
    args.insert(args.end(), extra.begin(), extra.end());
    return setup.scrub(args);
  }
};

TEST_F(restoreFixture, WholeRunComesBackWithOwnersAndModesThenNothingTwice) {
  size_t restorable = 0;
  for (const auto& e : rows)
    if (e.Action == "moved" || e.Action == "moved-dir" || e.Action == "stripped") restorable++;
  ASSERT_GT(restorable, 5u);

  procResult r = restore({"-v"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("restored {} entries from run {}\n", restorable, runID)),
            std::string::npos)
      << r.out;

  for (const auto& e : rows) {
    SCOPED_TRACE(e.Action + " " + e.Path);
    auto was = before.find(e.Path);
    if (e.Action == "moved" || e.Action == "moved-dir") {
      ASSERT_NE(was, before.end());
      meta now = statOf(e.Path);
      EXPECT_EQ(now.sha, was->second.sha);
      EXPECT_EQ(now.uid, was->second.uid);
      EXPECT_EQ(now.gid, was->second.gid);
      EXPECT_EQ(now.mode, was->second.mode);
    } else if (e.Action == "stripped") {
      // The cleaned file stays; the content before cleaning comes back beside it, private.
      ASSERT_NE(was, before.end());
      EXPECT_NE(fileDigest(e.Path), was->second.sha);
      meta now = statOf(e.Path + ".restored");
      EXPECT_EQ(now.sha, was->second.sha);
      EXPECT_EQ(now.uid, was->second.uid);
      EXPECT_EQ(now.mode & 07777, 0600u);
    }
  }
  // No temporary name is left anywhere in the tree.
  for (const auto& [path, m] : snapshot(dir.path() + "/host"))
    EXPECT_EQ(baseName(path).find(".ksr-restore."), std::string::npos) << path;

  procResult again = restore({});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("restored 0 entries from run " + runID + "\n"), std::string::npos);

  procResult list = setup.scrub({"--list-runs"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find(fmt::format("{}\tmoved=", runID)), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(fmt::format("\trestored={}\n", restorable)), std::string::npos)
      << list.out;

  // --show-run is not exempt from the BASEDIR rule.
  procResult show = setup.scrub({"--show-run", runID, dir.path() + "/host"});
  EXPECT_EQ(show.code, 0);
  EXPECT_NE(show.out.find(fmt::format("run {}: {} manifest rows\n", runID, rows.size())),
            std::string::npos);
  EXPECT_NE(show.out.find("  [restored]\n"), std::string::npos) << show.out;
}

TEST_F(restoreFixture, AlteredBlobIsRefusedAndNothingIsWritten) {
  const manifestEntry* target = nullptr;
  for (const auto& e : rows)
    if (e.Action == "moved" && e.Blob != "-" && test::exists(dirName(e.Path))) target = &e;
  ASSERT_NE(target, nullptr);
  std::string blob = target->Blob;
  ::chmod(blob.c_str(), 0600);
  test::writeFile(blob, "<?php echo 'changed after the run';", 0600);
  std::vector<std::string> namesBefore;
  for (const auto& [path, m] : snapshot(dirName(target->Path))) namesBefore.push_back(path);

  procResult r = restore({"--restore-path", target->Path});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("ERROR: restore {}: blob {} does not hold the recorded content",
                                   tsvEscape(target->Path), blob)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restored 0 entries from run " + runID + "\n"), std::string::npos);
  std::vector<std::string> namesAfter;
  for (const auto& [path, m] : snapshot(dirName(target->Path))) namesAfter.push_back(path);
  EXPECT_EQ(namesAfter, namesBefore);
  EXPECT_FALSE(test::exists(runDir + "/restored.tsv"));
}

TEST_F(restoreFixture, RemoteRequestRestoresAndEndsTheRun) {
  const manifestEntry* target = nullptr;
  for (const auto& e : rows)
    if (e.Action == "moved" && test::exists(dirName(e.Path))) target = &e;
  ASSERT_NE(target, nullptr);
  // A request for a run that is not there, a malformed one, and the real one.
  test::writeFile(
      setup.dir + "/flags.json",
      json{{"flags", {"sc_cleanup_restore"}},
           {"params",
            {{"sc_cleanup_restore",
              {"20200101-000000-1", runID + ":relative/x.php", runID + ":" + target->Path}}}}}
          .dump());
  procResult r = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("== remote restore requests (feature flag sc_cleanup_restore): 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARNING: remote restore 20200101-000000-1: run 20200101-000000-1: "),
            std::string::npos);
  EXPECT_NE(r.out.find("  restored 1 entries on request, skipping clean-up in this run\n"),
            std::string::npos);
  EXPECT_EQ(statOf(target->Path).sha, before[target->Path].sha);
  EXPECT_EQ(e2e::parseSummary(r.out)["restored"], "1");
  EXPECT_EQ(e2e::parseSummary(r.out)["roots"], "0/0");  // no scan at all
  // The run that restored has its "restored" row; the request's run is kept.
  auto runs = e2e::runDirs(setup.quarantine());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(test::readFile(runs[1] + "/manifest.tsv").find("restored\trestored from run " + runID),
            std::string::npos);

  // The request stays in the flag: the next run restores nothing and cleans.
  procResult next = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_EQ(next.out.find("skipping clean-up"), std::string::npos);
  EXPECT_EQ(e2e::parseSummary(next.out)["restored"], "0");
  EXPECT_EQ(e2e::parseSummary(next.out)["roots"], fmt::format("{0}/{0}", expect["roots"].size()));
}

}  // namespace
}  // namespace ks
