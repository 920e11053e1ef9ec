// The built program against generated hosts: every planted SC artefact gets the row the
// generator expects and ends as expected; every clean file is left byte for byte; a real
// WordPress tree is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "scrubber/quarantine.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using json = nlohmann::json;

struct procResult {
  int code = -1;
  std::string out, err;
};

procResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& scratch) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  envCopy.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string outPath = scratch + ".out", errPath = scratch + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  procResult res;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return res;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  res.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  res.out = test::readFile(outPath);
  res.err = test::readFile(errPath);
  return res;
}

std::string fileDigest(const std::string& path) {
  if (!test::exists(path)) return "";
  return sha256Hex(test::readFile(path));
}

struct hostFixture : ::testing::Test {
  test::tempDir dir;
  std::string agentDir = dir / "agent";

  void SetUp() override {
    test::writeFile(agentDir + "/config.json",
                    R"({"MALWARE_SCANNING":{"default_action":"cleanup"},)"
                    R"("MALWARE_CLEANUP":{"keep_original_files_days":14}})");
  }

  procResult scrub(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        KS_BINARY,        "--agent",          std::string(KS_SOURCE_DIR) + "/tools/fake-agent",
        "--quarantine",   dir / "quarantine", "--lock-file",
        dir / "lock",     "--flags-file",     dir / "flags.json",
        "--disable-file", dir / "disabled",   "--no-hints",
        "--no-metrics",   "--no-procs",       "--no-shm"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(args, {"KS_FAKE_AGENT_DIR=" + agentDir, "KS_LOG_DIR=" + (dir / "log")},
                      dir / "run");
  }

  std::string onlyRunDir() {
    auto [entries, err] = osFilesystem().readDir(dir / "quarantine");
    for (const auto& e : entries)
      if (e.type == S_IFDIR) return (dir / "quarantine") + "/" + e.name;
    return "";
  }
};

TEST_F(hostFixture, EverySampleGetsItsExpectedRowAndNoCleanFileChanges) {
  test::testUser a("kse2ea"), b("kse2eb");
  std::string host = dir / "host", tmp = dir / "tmp", expectPath = dir / "expect.json";
  std::string cmd = std::string(KS_SOURCE_DIR) + "/tools/make-sample-host --out " + host +
                    " --tmp " + tmp + " --sites 4 --files-per-site 150 --samples --owners " +
                    a.name() + "," + b.name() + " --seed 11 --expect " + expectPath + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  json expect = json::parse(test::readFile(expectPath));

  std::vector<std::string> extra = {"--tmp-dir", tmp};
  for (const auto& root : expect["roots"]) extra.push_back(root.get<std::string>());
  procResult res = scrub(extra);
  ASSERT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("errors=0\n"), std::string::npos) << res.out;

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

  // A second run finds nothing new to take.
  procResult again = scrub(extra);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_NE(again.out.find(" moved=0 "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(" stripped=0 "), std::string::npos);
}

TEST_F(hostFixture, DryRunChangesNothing) {
  std::string host = dir / "host", tmp = dir / "tmp", expectPath = dir / "expect.json";
  std::string cmd = std::string(KS_SOURCE_DIR) + "/tools/make-sample-host --out " + host +
                    " --tmp " + tmp + " --sites 3 --files-per-site 60 --samples --seed 5" +
                    " --expect " + expectPath + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  json expect = json::parse(test::readFile(expectPath));
  std::vector<std::string> extra = {"--dry-run", "-v", "--tmp-dir", tmp};
  for (const auto& root : expect["roots"]) extra.push_back(root.get<std::string>());
  procResult res = scrub(extra);
  ASSERT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find(" (dry run)\n"), std::string::npos);
  EXPECT_FALSE(test::exists(dir / "quarantine"));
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

TEST_F(hostFixture, RealWordPressIsLeftAlone) {
  if (!test::exists("/usr/share/wordpress/wp-includes")) GTEST_SKIP() << "wordpress not installed";
  std::string site = dir / "wordpress";
  ASSERT_EQ(std::system(("cp -a /usr/share/wordpress " + site).c_str()), 0);
  procResult res = scrub({"--dry-run", "-v", "--tmp-dir", dir / "notmp", site});
  ASSERT_EQ(res.code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find(" moved=0 infected=0 stripped=0 "), std::string::npos) << res.out;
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
