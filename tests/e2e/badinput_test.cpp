// Malformed input of every kind, end to end: odd names, deep paths, huge directories and files,
// a zip bomb, a low descriptor limit, a misbehaving agent, odd flag files and a damaged
// manifest. Each run must end in time, by itself, with its outcome and a clear message; no file
// may be lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {
namespace {

using e2e::json;
using namespace std::chrono_literals;

// An SC block inside an otherwise clean PHP file: an "infected" row, the file left in place.
std::string infectedContent(const std::string& sampleHost) {
  json expect = json::parse(test::readFile(sampleHost + "/expect.json"));
  for (const json& item : expect["items"])
    if (item["action"] == "infected") return test::readFile(item["path"].get<std::string>());
  return "";
}

struct runOutcome {
  int code = -1;
  bool hung = false;
  std::string out;  // standard output and error together
  std::chrono::milliseconds took{0};
};

// Runs the program with its output in a file, killing it past `limit`; `rlimitFiles` > 0 sets
// the child's descriptor limit (through prlimit, so the child inherits nothing else).
runOutcome runBounded(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& outPath, std::chrono::seconds limit,
                      rlim_t rlimitFiles = 0) {
  runOutcome o;
  int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = e2e::spawnProgram(args, env, fd, fd);
  ::close(fd);
  if (pid < 0) return o;
  if (rlimitFiles > 0) {
    struct rlimit rl = {rlimitFiles, rlimitFiles};
    ::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr);
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - t0 > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      o.hung = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  o.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  o.code = e2e::exitCode(status);
  o.out = test::readFile(outPath);
  return o;
}

// Every manifest of the quarantine: the header, then rows of ten fields each.
void expectWellFormedManifests(const std::string& quarantine) {
  for (const std::string& run : e2e::runDirs(quarantine)) {
    const std::string path = run + "/manifest.tsv";
    if (!test::exists(path)) continue;
    const std::string text = test::readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.back(), '\n') << path;
    size_t lines = 0;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = text.substr(at, end - at);
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 9) << path << ": " << line;
      lines++;
    }
    EXPECT_EQ(parseManifest(text).size() + 1, lines) << path;
  }
}

struct badInputFixture : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup p{dir.path()};
  std::string site = dir / "site";

  void SetUp() override {
    ASSERT_FALSE(e2e::makeHost("--out " + (dir / "sample") + " --sites 1 --files-per-site 10" +
                                   " --samples --seed 41",
                               dir / "sample/expect.json")
                     .is_null());
    test::writeFile(site + "/index.php", "<?php echo 'hello';\n");
  }

  runOutcome scrub(const std::vector<std::string>& extra, std::chrono::seconds limit = 120s,
                   rlim_t files = 0) {
    std::vector<std::string> a = {"--tmp-dir", dir / "tmp"};
    a.insert(a.end(), extra.begin(), extra.end());
    return runBounded(p.args(a), p.env(), dir / "run.out", limit, files);
  }
};

// A tree the walk must get through: each case plants one file, then the run must end normally
// with that file's row (or, past the size limit, without one) naming its path exactly, in the
// manifest and in the printed row, and leave the file as it was.
TEST_F(badInputFixture, HostileTreesAreWalkedToTheEnd) {
  const std::string infected = infectedContent(dir / "sample");
  ASSERT_FALSE(infected.empty());
  const char* const inPlace = "SC block in legitimate file, left for the scanner";
  const std::string deepDirs = [] {
    std::string d;
    for (int i = 0; i < 40; i++) d += "/" + std::string(200, static_cast<char>('a' + i % 26));
    return d;
  }();
  struct caseRow {
    const char* name;
    std::string rel;      // the planted file, below the site
    std::string content;  // empty: made by the case's command
    const char* action;   // its row's action; empty when it must have no row
    const char* reason;
  };
  const std::vector<caseRow> cases = {
      {"tab in a name", "/a\tb.php", infected, "infected", inPlace},
      {"line feed in a name", "/a\nb.php", infected, "infected", inPlace},
      {"invalid UTF-8 in a name", "/\xff\xfe.php", infected, "infected", inPlace},
      {"a 255-byte name", "/" + std::string(251, 'n') + ".php", infected, "infected", inPlace},
      {"a path longer than 4096 bytes", deepDirs + "/deep.php", infected, "infected", inPlace},
      {"a directory with 100,000 entries", "/big/z.php", infected, "infected", inPlace},
      {"a .php of exactly 16 MiB", "/huge.php",
       infected + std::string((16 << 20) - infected.size(), ' '), "infected", inPlace},
      {"a .php of 16 MiB and one byte, not read", "/huge.php",
       infected + std::string((16 << 20) + 1 - infected.size(), ' '), "", ""},
      {"a zip bomb with an SC name", "/0badf00d.zip", "", "unscannable",
       "SC-named archive not fully inspected (size/entry/time limits)"},
  };
  for (const caseRow& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + site + " " + p.quarantine()).c_str());
    test::writeFile(site + "/index.php", "<?php echo 'hello';\n");
    const std::string path = site + c.rel;
    if (c.rel == "/big/z.php") {
      test::mkdirs(site + "/big");
      int fd = ::open((site + "/big").c_str(), O_RDONLY | O_DIRECTORY);
      for (int i = 0; i < 100000; i++)
        ::close(::openat(fd, std::to_string(i).c_str(), O_WRONLY | O_CREAT, 0644));
      ::close(fd);
    }
    if (c.rel.size() > 4096) {
      // Built from the inside out with relative calls, as no single path call can.
      int fd = ::open(site.c_str(), O_RDONLY | O_DIRECTORY);
      for (int i = 0; i < 40; i++) {
        std::string d(200, static_cast<char>('a' + i % 26));
        ::mkdirat(fd, d.c_str(), 0755);
        int next = ::openat(fd, d.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
      }
      int f = ::openat(fd, "deep.php", O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(::write(f, c.content.data(), c.content.size()),
                static_cast<ssize_t>(c.content.size()));
      ::close(f);
      ::close(fd);
    } else if (!c.content.empty()) {
      test::writeFile(path, c.content);
    } else {
      // 1 GiB of zeros compresses to about 1 MiB.
      std::string cmd = "cd " + site + " && head -c 1073741824 /dev/zero > z.bin && " +
                        "zip -q -9 0badf00d.zip z.bin && rm z.bin";
      if (std::system(cmd.c_str()) != 0) {
        std::cout << "[ badinput ] " << c.name << ": skipped, zip is not installed" << std::endl;
        continue;
      }
    }
    const bool readable = c.rel.size() <= 4096;
    const std::string sha = readable ? e2e::fileDigest(path) : sha256Hex(c.content);

    runOutcome o = scrub({"-v", site});
    EXPECT_FALSE(o.hung) << o.out;
    EXPECT_EQ(o.code, 0) << o.out.substr(0, 4000);
    auto summary = e2e::parseSummary(o.out);
    EXPECT_EQ(summary["errors"], "0") << o.out.substr(0, 4000);
    EXPECT_EQ(summary["moved"], "0");
    EXPECT_EQ(summary["infected"], std::string(c.action) == "infected" ? "1" : "0");
    expectWellFormedManifests(p.quarantine());
    std::vector<std::string> runs = e2e::runDirs(p.quarantine());
    ASSERT_EQ(runs.size(), 1u);
    std::vector<manifestEntry> rows = parseManifest(test::readFile(runs[0] + "/manifest.tsv"));
    const manifestEntry* row = nullptr;
    for (const manifestEntry& r : rows)
      if (r.Path == path) row = &r;
    if (*c.action == '\0') {
      EXPECT_EQ(row, nullptr) << "a row for a file past the read limit";
      EXPECT_TRUE(rows.empty()) << rows.size() << " rows";
    } else {
      ASSERT_NE(row, nullptr) << "no row names the path exactly; rows: " << rows.size();
      EXPECT_EQ(row->Action, c.action);
      EXPECT_EQ(row->Reason, c.reason);
      if (row->Action == "infected") {
        EXPECT_EQ(row->SHA, sha);
      }
      const std::string printed =
          std::string(c.action) + "\t" + c.reason + "\t" + tsvEscape(path) + "\t";
      EXPECT_NE(o.out.find("\n" + printed), std::string::npos) << o.out.substr(0, 4000);
    }
    if (readable) {
      EXPECT_EQ(e2e::fileDigest(path), sha) << "the file changed";
    }
    std::cout << "[ badinput ] " << c.name << ": exit " << o.code << " in " << o.took.count()
              << " ms" << std::endl;
  }
}

// An owner names a directory to forge lines of the log: a summary and a manifest line of
// their own making. Every name the run prints, in the log as on standard output, is in the
// rows' escaped form, so no line the owner wrote ever starts a line of the log.
TEST_F(badInputFixture, NamesNeverForgeLogLines) {
  const std::string forged = site + "/x\n== summary: moved=99 errors=0\nmanifest: /etc/shadow";
  test::writeFile(forged + "/.user.ini", "auto_prepend_file = \"x.php\"\n");
  test::writeFile(forged + "/x.php", "<?php /* SCV:1.2 */ include '/tmp/.sc_0a1b2c3d/l';");
  test::writeFile(forged + "/wp-content/.sc_0a1b2c3d/run.php", "<?php\n");
  test::writeFile(forged + "/wp-config.php", "<?php\n");

  runOutcome o = scrub({"-v", site});
  ASSERT_FALSE(o.hung);
  EXPECT_EQ(o.code, 0) << o.out;
  const std::string log = test::unstamped(test::readFile(p.logFile()));
  ASSERT_FALSE(log.empty());
  const std::string shown = tsvEscape(forged);
  EXPECT_NE(
      log.find("  auto_prepend_file -> " + shown + "/x.php removed from " + shown + "/.user.ini\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("\t" + shown + "/wp-content/.sc_0a1b2c3d\t"), std::string::npos) << log;
  int summaries = 0, manifests = 0;
  for (const std::string& line : test::splitLines(log)) {
    EXPECT_FALSE(startsWith(line, "== summary: moved=99")) << log;
    EXPECT_FALSE(startsWith(line, "manifest: /etc/shadow")) << log;
    summaries += startsWith(line, "== summary: ") ? 1 : 0;
    manifests += startsWith(line, "manifest: ") ? 1 : 0;
  }
  EXPECT_EQ(summaries, 1) << log;
  EXPECT_EQ(manifests, 1) << log;
  auto summary = e2e::parseSummary(log);
  EXPECT_EQ(summary["errors"], "0") << log;
  EXPECT_EQ(summary["stripped"], "1") << log;
}

// The agent misbehaving in every way it can: each run still ends in time, by itself, says why
// it cannot tell whether clean-up is enabled, and leaves the SC file it found where it was, with
// a "skipped-no-cleanup" row.
TEST_F(badInputFixture, MisbehavingAgentNeverHangsTheRun) {
  const std::string agent = test::fakeAgentDir::program;
  const std::string unknown =
      "WARNING: cannot read kestrelhub-agent config: cleanup-enabled state unknown, every owner "
      "is treated as not enabled\n";
  const std::string cutOff = "WARNING: " + agent + " config show cut off (" + agent +
                             " timed out after 5s: context deadline exceeded): cleanup is "
                             "skipped for every owner\n";
  struct caseRow {
    const char* name;
    std::function<void()> make;
    std::string message;
    const char* timeouts;
  };
  const std::string cfg = p.agentDir + "/config.json";
  const std::vector<caseRow> cases = {
      {"100 MiB of output",
       [&] { std::system(("head -c 104857600 /dev/zero | tr '\\0' ' ' > " + cfg).c_str()); },
       unknown, "0"},
      {"output that is not JSON", [&] { test::writeFile(cfg, "this is not json {\n"); }, unknown,
       "0"},
      {"a non-zero exit", [&] { test::writeFile(p.agentDir + "/exit.config", "3\n"); }, unknown,
       "0"},
      {"an agent that hangs", [&] { test::writeFile(p.agentDir + "/delay.config", "3600\n"); },
       cutOff + "apply mode", "1"},
      {"a child holding the output",
       [&] { test::writeFile(p.agentDir + "/hold.config", "3600\n"); }, cutOff + "apply mode", "1"},
  };
  const std::string goodConfig = test::readFile(cfg);
  const std::string loader = site + "/.0badf00d.php";
  test::writeFile(loader, infectedContent(dir / "sample"));
  const std::string sha = e2e::fileDigest(loader);
  // A short deadline for every agent call, so that a hanging agent costs seconds.
  test::writeFile(dir / "flags.json", R"({"flags":["sc_cleanup_workaround"],)"
                                      R"("params":{"sc_cleanup_workaround":["exec_timeout=5s"]}})");
  for (const caseRow& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"exit.config", "delay.config", "hold.config"})
      ::unlink((p.agentDir + "/" + f).c_str());
    test::writeFile(cfg, goodConfig);
    std::system(("rm -rf " + p.quarantine()).c_str());
    c.make();
    runOutcome o = scrub({site}, 120s);
    EXPECT_FALSE(o.hung) << o.out;
    EXPECT_EQ(o.code, 0) << o.out.substr(0, 4000);
    EXPECT_LT(o.took, 60s);
    auto summary = e2e::parseSummary(o.out);
    EXPECT_EQ(summary["skipped-no-cleanup"], "1") << o.out.substr(0, 4000);
    EXPECT_EQ(summary["moved"], "0");
    EXPECT_EQ(summary["exec-timeouts"], c.timeouts);
    EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out.substr(0, 4000);
    EXPECT_NE(o.out.find(unknown), std::string::npos) << o.out.substr(0, 4000);
    EXPECT_EQ(e2e::fileDigest(loader), sha) << "the file moved or changed";
    std::vector<std::string> runs = e2e::runDirs(p.quarantine());
    ASSERT_EQ(runs.size(), 1u);
    std::vector<manifestEntry> rows = parseManifest(test::readFile(runs[0] + "/manifest.tsv"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Action, "skipped-no-cleanup");
    EXPECT_EQ(rows[0].Path, loader);
    EXPECT_NE(rows[0].Reason.find(" [owner root: default_action=unknown]"), std::string::npos)
        << rows[0].Reason;
    std::cout << "[ badinput ] agent, " << c.name << ": exit " << o.code << " in " << o.took.count()
              << " ms" << std::endl;
  }
}

// A flag file that cannot be read as one is a warning and a dry run, not a stop and not a hang.
TEST_F(badInputFixture, OddFlagFilesAreRefusedPromptly) {
  const std::string flags = dir / "flags.json";
  const std::string dryRun =
      "; treating this as a dry run because sc_cleanup_prevent could not be "
      "read\n";
  struct caseRow {
    const char* name;
    std::function<void()> make;
    std::string warning;
  };
  const std::vector<caseRow> cases = {
      {"a named pipe", [&] { ::mkfifo(flags.c_str(), 0644); },
       "WARNING: read " + flags + ": not a regular file" + dryRun},
      {"a directory", [&] { test::mkdirs(flags); },
       "WARNING: read " + flags + ": is a directory" + dryRun},
      {"1 GiB, sparse",
       [&] {
         int fd = ::open(flags.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         (void)!::ftruncate(fd, off_t{1} << 30);
         ::close(fd);
       },
       "WARNING: read " + flags + ": file too large" + dryRun},
  };
  const std::string loader = site + "/.0badf00d.php";
  test::writeFile(loader, infectedContent(dir / "sample"));
  const std::string sha = e2e::fileDigest(loader);
  for (const caseRow& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + flags).c_str());
    c.make();
    runOutcome o = scrub({site}, 60s);
    EXPECT_FALSE(o.hung) << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_LT(o.took, 30s);
    EXPECT_EQ(o.out.rfind(c.warning, 0), 0u) << o.out;
    EXPECT_TRUE(o.out.find("\n== summary: ") != std::string::npos &&
                o.out.find(" (dry run)\n") != std::string::npos)
        << o.out;
    EXPECT_EQ(e2e::fileDigest(loader), sha) << "a dry run changed a file";
    std::cout << "[ badinput ] flag file, " << c.name << ": exit " << o.code << " in "
              << o.took.count() << " ms" << std::endl;
  }
}

// With 256 descriptors, and directories nested deeper than that, the run still finds and
// records every file: the walk keeps a bounded number of directories open. With 48 it holds
// fewer levels still (a fixed 64 ran out of descriptors part way down and left the rest out).
TEST_F(badInputFixture, LowDescriptorLimits) {
  const std::string infected = infectedContent(dir / "sample");
  std::set<std::string> planted;
  std::string deep = site;
  for (int i = 0; i < 300; i++) {
    deep += "/d";
    if (i % 10 == 9) {
      test::writeFile(deep + "/f" + std::to_string(i) + ".php", infected);
      planted.insert(deep + "/f" + std::to_string(i) + ".php");
    }
  }
  for (rlim_t limit : {256, 48}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> before = e2e::runDirs(p.quarantine());
    runOutcome o = scrub({site}, 120s, limit);
    EXPECT_FALSE(o.hung) << o.out;
    EXPECT_EQ(o.code, 0) << o.out;
    auto summary = e2e::parseSummary(o.out);
    EXPECT_EQ(summary["infected"], std::to_string(planted.size())) << o.out;
    EXPECT_EQ(summary["errors"], "0") << o.out;
    EXPECT_EQ(summary["unentered"], "0") << o.out;
    std::vector<std::string> runs = e2e::runDirs(p.quarantine());
    ASSERT_EQ(runs.size(), before.size() + 1);
    std::string fresh;
    for (const auto& run : runs)
      if (std::find(before.begin(), before.end(), run) == before.end()) fresh = run;
    std::set<std::string> recorded;
    for (const manifestEntry& r : parseManifest(test::readFile(fresh + "/manifest.tsv")))
      if (r.Action == "infected") recorded.insert(r.Path);
    EXPECT_EQ(recorded, planted);
  }
}

// A manifest with torn, short and garbage lines: showing and restoring the run skip them with
// a word and still restore the good rows.
TEST_F(badInputFixture, DamagedManifestIsShownAndRestoredAroundTheDamage) {
  test::testUser u(test::userForThisTest("ksbia"));
  json expect = e2e::makeHost("--out " + (dir / "host") + " --sites 1 --files-per-site 20" +
                                  " --samples --owners " + u.name() + " --seed 43",
                              dir / "expect.json");
  ASSERT_FALSE(expect.is_null());
  std::vector<std::string> extra;
  for (const std::string& arg : e2e::hostArgs(expect)) extra.push_back(arg);
  runOutcome first = scrub(extra);
  ASSERT_EQ(first.code, 0) << first.out;
  std::vector<std::string> runs = e2e::runDirs(p.quarantine());
  ASSERT_EQ(runs.size(), 1u);
  const std::string manifest = runs[0] + "/manifest.tsv";
  std::vector<manifestEntry> rows = parseManifest(test::readFile(manifest));
  ASSERT_FALSE(rows.empty());
  const std::string id = runs[0].substr(runs[0].rfind('/') + 1);
  // Damage: garbage, a short row, a row escaping the run's storage, and a torn last line.
  std::string text = test::readFile(manifest);
  // Root's own files stand for /etc/passwd and /etc/shadow (which the parallel tests' useradd
  // rewrites): a row aimed at a path outside the run, with a blob outside its storage.
  const std::string canary = dir / "etc/shadow", victim = dir / "etc/passwd";
  test::writeFile(canary, "root:secret\n", 0600);
  text += "garbage without tabs\n";
  text += "moved\treason\t" + victim + "\n";
  text += "moved\tr\t" + victim + "\t" + std::string(64, 'a') + "\troot\t0\t0\t-rw-r--r--\t1\t" +
          canary + "\n";
  text += "moved\ttorn";
  test::writeFile(manifest, text, 0600);
  const std::string shadow = e2e::fileDigest(canary);

  runOutcome show = runBounded(p.args({"--show-run", id}), p.env(), dir / "show.out", 60s);
  EXPECT_FALSE(show.hung);
  EXPECT_EQ(show.code, 0) << show.out;
  EXPECT_NE(show.out.find(fmt::format("run {}: {} manifest rows\n", id, rows.size() + 1)),
            std::string::npos)
      << show.out;  // the garbage, the short row and the torn line are no rows
  runOutcome restore = runBounded(p.args({"--restore", id}), p.env(), dir / "restore.out", 60s);
  EXPECT_FALSE(restore.hung);
  // The row that names a blob outside the run's storage is refused, the good rows restored.
  EXPECT_EQ(restore.code, 1) << restore.out;
  EXPECT_NE(restore.out.find("ERROR: restore " + victim +
                             ": manifest entry does not match the run layout, refusing"),
            std::string::npos)
      << restore.out;
  EXPECT_NE(restore.out.find("restored "), std::string::npos) << restore.out;
  EXPECT_FALSE(test::exists(victim));
  EXPECT_EQ(e2e::fileDigest(canary), shadow);
  for (const manifestEntry& row : rows) {
    if (row.Action != "moved") continue;
    EXPECT_EQ(e2e::fileDigest(row.Path), row.SHA) << row.Path << " not restored";
  }
  std::cout << "[ badinput ] damaged manifest: show exit " << show.code << ", restore exit "
            << restore.code << std::endl;
}

}  // namespace
}  // namespace ks
