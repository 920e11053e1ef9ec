// The built program against generated hosts: every planted SC artefact gets the row the
// generator expects and ends as expected; every clean file is left byte for byte; a real
// WordPress tree is left alone.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/path.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/report/sentry.hpp"

namespace ks {
namespace {

using e2e::fileDigest;
using e2e::json;
using e2e::procResult;

struct hostFixture : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup setup{dir.path()};

  procResult scrub(const std::vector<std::string>& extra) { return setup.scrub(extra); }

  std::string onlyRunDir() {
    std::vector<std::string> runs = e2e::runDirs(setup.quarantine());
    return runs.size() == 1 ? runs[0] : "";
  }
};

size_t countWhere(const json& expect, const char* field, std::initializer_list<const char*> words) {
  size_t n = 0;
  for (const json& item : expect["items"])
    for (const char* w : words) n += item[field] == w ? 1 : 0;
  return n;
}

// Compares every summary counter the expectations determine. The hand-off counters (mrs=,
// rescan=, the first half of surface=) depend on what the agent accepts and are not checked.
void expectCounters(const std::map<std::string, std::string>& got,
                    const std::map<std::string, std::string>& want) {
  for (const auto& [name, value] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "no counter " << name << " in the summary";
    } else {
      EXPECT_EQ(it->second, value) << "summary counter " << name;
    }
  }
}

std::string surfaceSeen(const std::map<std::string, std::string>& summary) {
  auto it = summary.find("surface");
  return it == summary.end() ? "" : it->second.substr(it->second.find('/') + 1);
}

// The counters of an applying run over a fresh host: moved= is the number of "moved" rows (the
// files, those inside moved directories included, empty ones too), moved-dirs= the number of
// "moved-dir" rows.
std::map<std::string, std::string> applyCounters(const json& expect) {
  const std::string roots = std::to_string(expect["roots"].size());
  return {{"roots", roots + "/" + roots},
          {"moved", std::to_string(countWhere(expect, "action", {"moved"}))},
          {"moved-dirs", std::to_string(countWhere(expect, "action", {"moved-dir"}))},
          {"infected", std::to_string(countWhere(expect, "action", {"infected"}))},
          {"stripped", std::to_string(countWhere(expect, "action", {"stripped"}))},
          {"restored", "0"},
          {"killed", "0"},
          {"shm", "0"},
          {"skipped-no-cleanup", "0"},
          {"skipped-no-space", "0"},
          {"skipped-lookalikes", std::to_string(expect["lookalikes"].get<int>())},
          {"purged-runs", "0"},
          {"budget-exceeded", "false"},
          {"interrupted", "false"},
          {"exec-timeouts", "0"},
          {"errors", "0"},
          {"unentered", "0"}};
}

TEST_F(hostFixture, EverySampleGetsItsExpectedRowAndNoCleanFileChanges) {
  test::testUser a("kse2ea"), b("kse2eb");
  json expect = e2e::makeHost("--out " + (dir / "host") + " --tmp " + (dir / "tmp") +
                                  " --sites 4 --files-per-site 150 --samples --owners " + a.name() +
                                  "," + b.name() + " --seed 11",
                              dir / "expect.json");
  ASSERT_FALSE(expect.is_null());

  std::vector<std::string> extra = e2e::hostArgs(expect);
  procResult res = scrub(extra);
  ASSERT_EQ(res.code, 0) << res.out << res.err;
  // Without an error-reporting endpoint no client starts, and the host's missing tags file is
  // not cron's business.
  if (builtInDSN.empty() && sentryDSN.empty() && !test::exists(sentryOverridePath)) {
    EXPECT_EQ(res.err.find("sentry tags"), std::string::npos) << res.err;
  }
  auto summary = e2e::parseSummary(res.out);
  expectCounters(summary, applyCounters(expect));
  EXPECT_EQ(surfaceSeen(summary),
            std::to_string(countWhere(expect, "action", {"surface", "surface-empty"})));

  std::string runDir = onlyRunDir();
  ASSERT_FALSE(runDir.empty());
  std::vector<manifestEntry> rows = parseManifest(test::readFile(runDir + "/manifest.tsv"));
  std::map<std::string, std::vector<const manifestEntry*>> byPath;
  for (const auto& row : rows) byPath[row.Path].push_back(&row);

  size_t expectedRows = 0;
  for (const json& item : expect["items"]) {
    const std::string path = item["path"].get<std::string>();
    SCOPED_TRACE(path + " (" + item.value("label", "") + ")");
    const json& action = item["action"];
    auto it = byPath.find(path);
    if (action.is_null() || action == "untouched") {
      EXPECT_EQ(it, byPath.end()) << "unexpected row " << it->second[0]->Action;
    } else {
      ++expectedRows;
      ASSERT_NE(it, byPath.end()) << "no row, expected " << action;
      ASSERT_EQ(it->second.size(), 1u);
      const manifestEntry& row = *it->second[0];
      EXPECT_EQ(row.Action, action.get<std::string>());
      if (item.contains("reason") && !item["reason"].is_null()) {
        EXPECT_EQ(row.Reason, item["reason"].get<std::string>());
      }
      if (item.contains("owner") && !item["owner"].is_null()) {
        EXPECT_EQ(row.Owner, item["owner"].get<std::string>());
      }
      // A quarantined file's blob holds exactly its old content.
      if (row.Action == "moved" || row.Action == "stripped") {
        if (row.Size != "0") {
          EXPECT_EQ(row.Blob, joinPath(runDir, "storage/" + row.SHA.substr(0, 2) + "/" +
                                                   row.SHA.substr(2, 2) + "/" + row.SHA));
          EXPECT_EQ(fileDigest(row.Blob), row.SHA);
        }
        if (item.contains("sha256") && !item["sha256"].is_null()) {
          EXPECT_EQ(row.SHA, item["sha256"].get<std::string>());
        }
      }
    }
    std::string after = item.value("after", "");
    if (after == "gone") {
      EXPECT_FALSE(test::exists(path));
    } else if (after == "unchanged" && item.contains("sha256") && !item["sha256"].is_null()) {
      EXPECT_EQ(fileDigest(path), item["sha256"].get<std::string>());
    } else if (after == "rewritten") {
      EXPECT_EQ(fileDigest(path), item["sha256_after"].get<std::string>());
    }
  }
  EXPECT_EQ(rows.size(), expectedRows) << "rows the generator did not expect";

  size_t cleanChecked = 0;
  for (const auto& [path, sha] : expect["clean"].items()) {
    EXPECT_EQ(fileDigest(path), sha.get<std::string>()) << path;
    ++cleanChecked;
  }
  EXPECT_GT(cleanChecked, 300u);

  // Blobs are root-owned 0600; each owner's counted rows are in their index.
  auto [users, uerr] = osFilesystem().readDir(runDir + "/users");
  ASSERT_FALSE(uerr) << uerr.text();
  std::set<std::string> names;
  for (const auto& u : users) names.insert(u.name);
  EXPECT_TRUE(names.count(a.name() + ".tsv")) << runDir;
  osFilesystem().walk(runDir + "/storage", [](const walkEntry& e) {
    if (!e.isRegular()) return error();
    const auto& [fi, err] = e.info();
    EXPECT_FALSE(err);
    EXPECT_EQ(fi.uid, 0u);
    EXPECT_EQ(fi.perm(), 0600u);
    return error();
  });

  // A second run finds nothing new to take; what was left in place is judged again.
  procResult again = scrub(extra);
  EXPECT_EQ(again.code, 0) << again.out;
  auto counters = applyCounters(expect);
  counters["moved"] = counters["moved-dirs"] = counters["stripped"] = "0";
  expectCounters(e2e::parseSummary(again.out), counters);
}

TEST_F(hostFixture, DryRunChangesNothing) {
  json expect = e2e::makeHost("--out " + (dir / "host") + " --tmp " + (dir / "tmp") +
                                  " --sites 3 --files-per-site 60 --samples --seed 5",
                              dir / "expect.json");
  ASSERT_FALSE(expect.is_null());
  std::vector<std::string> extra = {"--dry-run", "-v"};
  for (const std::string& arg : e2e::hostArgs(expect)) extra.push_back(arg);
  procResult res = scrub(extra);
  ASSERT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find(" (dry run)\n"), std::string::npos);
  EXPECT_FALSE(test::exists(dir / "quarantine"));
  // A dry run counts what an applying run would move, files and directories alike, although it
  // writes one row for a whole tree.
  auto counters = applyCounters(expect);
  counters["stripped"] = std::to_string(countWhere(expect, "dry_action", {"would-strip"}));
  expectCounters(e2e::parseSummary(res.out), counters);
  for (const json& item : expect["items"]) {
    const std::string path = item["path"].get<std::string>();
    if (!item.contains("sha256") || item["sha256"].is_null()) continue;
    EXPECT_EQ(fileDigest(path), item["sha256"].get<std::string>()) << path;
  }
  for (const auto& [path, sha] : expect["clean"].items())
    EXPECT_EQ(fileDigest(path), sha.get<std::string>()) << path;
  // The dry run's rows are the apply run's, in their dry-run words.
  for (const json& item : expect["items"]) {
    const std::string path = item["path"].get<std::string>();
    if (!item.contains("dry_action") || !item["dry_action"].is_string()) continue;
    std::string word = item["dry_action"].get<std::string>();
    if (word == "untouched") continue;
    EXPECT_NE(res.out.find(word + "\t"), std::string::npos) << word << " " << path;
  }
}

// A planted file that cannot be removed (immutable) is an error of the run: exit 1, one
// "ERROR: " line, errors=1; the file stays whole and unrecorded, and the rest is still done.
TEST_F(hostFixture, AFileThatCannotBeRemovedFailsTheRun) {
  json expect =
      e2e::makeHost("--out " + (dir / "host") + " --sites 3 --files-per-site 30 --samples --seed 7",
                    dir / "expect.json");
  ASSERT_FALSE(expect.is_null());
  std::string path, sha;
  for (const json& item : expect["items"]) {
    if (item["kind"] == "P" && item["action"] == "moved") {
      path = item["path"].get<std::string>();
      sha = item["sha256"].get<std::string>();
      break;
    }
  }
  ASSERT_FALSE(path.empty());
  if (std::system(("chattr +i " + path + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this filesystem has no immutable files";
  struct mutableAgain {
    std::string path;
    ~mutableAgain() { (void)std::system(("chattr -i " + path).c_str()); }
  } again{path};

  procResult res = scrub(e2e::hostArgs(expect));
  EXPECT_EQ(res.code, 1) << res.out << res.err;
  size_t errorLines = 0;
  for (size_t at = res.out.find("ERROR: "); at != std::string::npos;
       at = res.out.find("ERROR: ", at + 1))
    errorLines += at == 0 || res.out[at - 1] == '\n' ? 1 : 0;
  EXPECT_EQ(errorLines, 1u) << res.out;
  EXPECT_NE(res.out.find("\nERROR: quarantine " + path + ": "), std::string::npos) << res.out;
  auto counters = applyCounters(expect);
  counters["moved"] = std::to_string(std::stoi(counters["moved"]) - 1);
  counters["errors"] = "1";
  expectCounters(e2e::parseSummary(res.out), counters);

  // The file stays whole. Its row, written ahead of the unlink that failed, may stay in the
  // manifest, but then with a blob of its content; it is not among the owner's counted rows.
  EXPECT_EQ(fileDigest(path), sha);
  std::string runDir = onlyRunDir();
  ASSERT_FALSE(runDir.empty());
  for (const manifestEntry& row : parseManifest(test::readFile(runDir + "/manifest.tsv"))) {
    if (row.Path != path) continue;
    EXPECT_EQ(row.SHA, sha);
    EXPECT_EQ(fileDigest(row.Blob), sha) << row.Blob;
  }
  for (const manifestEntry& row : parseManifest(test::readFile(runDir + "/users/root.tsv")))
    EXPECT_NE(row.Path, path);
}

TEST_F(hostFixture, RealWordPressIsLeftAlone) {
  if (!test::exists("/usr/share/wordpress/wp-includes")) GTEST_SKIP() << "wordpress not installed";
  std::string site = dir / "wordpress";
  ASSERT_EQ(std::system(("cp -a /usr/share/wordpress " + site).c_str()), 0);
  procResult res = scrub({"--dry-run", "-v", "--tmp-dir", dir / "notmp", site});
  ASSERT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find(" moved=0 moved-dirs=0 infected=0 stripped=0 "), std::string::npos)
      << res.out;
  // The only rows are the auto-execute surface that every site has.
  std::istringstream lines(res.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find('\t') == std::string::npos) continue;
    std::string act = line.substr(0, line.find('\t'));
    EXPECT_TRUE(act == "surface" || act == "surface-empty") << line;
  }
}

}  // namespace
}  // namespace ks
