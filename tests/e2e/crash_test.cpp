// The built program dying mid-run, or losing its standard output, must never lose a file: each
// SC file is still at its path, or a manifest row names a blob that holds its exact content,
// and each moved sample still waits in the pending file unless it already has its final status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"

namespace ks {
namespace {

using e2e::json;

struct runManifest {
  std::string runDir;
  std::vector<manifestEntry> rows;
};

std::string headerLine() {
  std::string h;
  for (const char* c : manifestColumns) h += (h.empty() ? "" : "\t") + std::string(c);
  return h + "\n";
}

// Reads the manifest of every run in the quarantine and checks its form: the header line
// first, then whole rows of ten fields, each ended by a line feed. Faults go to `problems`.
std::vector<runManifest> readManifests(const std::string& quarantine,
                                       std::vector<std::string>& problems) {
  std::vector<runManifest> runs;
  for (const std::string& dir : e2e::runDirs(quarantine)) {
    const std::string path = dir + "/manifest.tsv";
    // A run killed before it created its manifest, or between creating it and writing the
    // header, has recorded nothing yet.
    if (!test::exists(path)) continue;
    const std::string text = test::readFile(path);
    if (text.empty()) continue;
    if (!text.starts_with(headerLine()))
      problems.push_back(path + ": does not begin with the header");
    if (text.back() != '\n') problems.push_back(path + ": last row is torn");
    size_t lines = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (lines++ == 0) continue;
      if (std::count(line.begin(), line.end(), '\t') != 9)
        problems.push_back(path + ": not a row of ten fields: " + line);
    }
    runManifest m{dir, parseManifest(text)};
    if (m.rows.size() + 1 != lines)
      problems.push_back(path + ": " + std::to_string(lines - 1) + " lines but " +
                         std::to_string(m.rows.size()) + " rows");
    runs.push_back(std::move(m));
  }
  return runs;
}

// The invariant. A planted file that is to stay unchanged (look-alikes, infected files, the
// surface) and every clean file are byte for byte as generated. A planted file that a run
// takes or rewrites either still holds its content at its path, or a row of some run names it
// with a blob of that run that holds exactly that content. Empty content needs no blob.
std::vector<std::string> lostContent(const json& expect, const std::string& quarantine) {
  std::vector<std::string> problems;
  std::vector<runManifest> runs = readManifests(quarantine, problems);
  const std::string emptySHA = sha256Hex("");
  for (const json& item : expect["items"]) {
    if (item["type"] != "file" || !item["sha256"].is_string()) continue;
    const std::string path = item["path"].get<std::string>();
    const std::string sha = item["sha256"].get<std::string>();
    const std::string label = " (" + item["label"].get<std::string>() + ")";
    const std::string now = e2e::fileDigest(path);
    if (item["after"] == "unchanged") {
      if (now != sha) problems.push_back(path + ": changed, and must not be" + label);
      continue;
    }
    if (now == sha || sha == emptySHA) continue;
    bool kept = false;
    for (const runManifest& m : runs) {
      const std::string blob = blobPathFor(m.runDir, sha);
      for (const manifestEntry& row : m.rows)
        kept = kept || (row.Path == path && row.SHA == sha && row.Blob == blob &&
                        e2e::fileDigest(blob) == sha);
    }
    if (!kept)
      problems.push_back(path + (now.empty() ? ": gone" : ": changed") +
                         ", and no row names a blob with its content" + label);
  }
  for (const auto& [path, sha] : expect["clean"].items())
    if (e2e::fileDigest(path) != sha.get<std::string>())
      problems.push_back(path + ": clean file changed");
  return problems;
}

// A sample a run moved is never left unoffered by a kill: its blob is named by the pending
// file, or the run's mrs.tsv already gives it a final status. Faults go to the result.
std::vector<std::string> unnotedSamples(const std::string& quarantine) {
  std::vector<std::string> problems;
  std::set<std::string> pending;
  {
    std::istringstream in(test::exists(quarantine + "/mrs-pending.tsv")
                              ? test::readFile(quarantine + "/mrs-pending.tsv")
                              : std::string());
    for (std::string line; std::getline(in, line);) pending.insert(line.substr(0, line.find('\t')));
  }
  static const std::set<std::string> final = {"submitted", "skipped-disabled", "skipped-small",
                                              "skipped-size", "failed-final"};
  std::vector<std::string> ignored;
  for (const runManifest& m : readManifests(quarantine, ignored)) {
    std::set<std::string> done;
    if (test::exists(m.runDir + "/mrs.tsv")) {
      std::istringstream in(test::readFile(m.runDir + "/mrs.tsv"));
      for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const size_t end = line.find('\t', tab + 1);
        if (final.count(line.substr(tab + 1, end - tab - 1)) != 0) done.insert(line.substr(0, tab));
      }
    }
    for (const manifestEntry& row : m.rows) {
      if (row.Action != "moved" || row.blobSource().empty() || row.Path.ends_with(".zip")) continue;
      if (pending.count(row.Blob) == 0 && done.count(row.Blob) == 0)
        problems.push_back(row.Path + ": moved into " + row.Blob +
                           ", but neither pending nor given a final status");
    }
  }
  return problems;
}

// KS_RELIABILITY=long selects the long forms that scripts/reliability.sh runs.
using test::longForm;

// Restores a whole run and checks that every restorable row it recorded is back where the
// run's ledger says it was written (its path, a ".restored" name a restore picks when the path
// is taken, or inside a directory put back under such a name): the row's content and owner.
// Faults go to the result.
std::vector<std::string> restoreBringsBack(const e2e::programSetup& p, const std::string& runDir,
                                           const std::string& scratch) {
  std::vector<std::string> problems;
  const std::string id = runDir.substr(runDir.rfind('/') + 1);
  const std::string manifest = runDir + "/manifest.tsv";
  if (!test::exists(manifest)) return problems;
  std::vector<manifestEntry> rows = parseManifest(test::readFile(manifest));
  e2e::procResult res = e2e::runProgram(p.args({"--restore", id}), p.env(), scratch);
  // A run killed before its first restorable row has nothing to restore, and says so.
  bool any = false;
  for (const manifestEntry& row : rows)
    any = any || row.Action == "moved" || row.Action == "moved-dir" || row.Action == "stripped";
  if (res.code != (any ? 0 : 1))
    problems.push_back("restore " + id + " exited " + std::to_string(res.code) + ": " + res.out +
                       res.err);
  std::map<std::string, std::string> written;
  if (test::exists(runDir + "/restored.tsv")) {
    std::istringstream in(test::readFile(runDir + "/restored.tsv"));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() >= 3 && f[0] == "restored")
        written.emplace(tsvUnescape(f[1]), tsvUnescape(f[2]));
    }
  }
  for (const manifestEntry& row : rows) {
    if (row.Action != "moved" && row.Action != "stripped") continue;
    bool back = false;
    std::vector<std::string> names = {row.Path, row.Path + ".restored"};
    for (int i = 1; i <= 3; i++) names.push_back(row.Path + ".restored." + std::to_string(i));
    if (auto it = written.find(row.Path); it != written.end()) names.push_back(it->second);
    for (const std::string& name : names) {
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      back = back || (e2e::fileDigest(name) == row.SHA && std::to_string(st.st_uid) == row.UID);
    }
    if (!back)
      problems.push_back(row.Path + ": " + row.Action + " in " + id +
                         ", not back with its content and owner after the restore");
  }
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

TEST(Crash, ClosedStdoutStopsNothingAndLosesNoRow) {
  test::tempDir dir;
  test::testUser a("kscpa"), b("kscpb");
  e2e::programSetup p(dir.path());
  json expect = e2e::makeHost("--out " + (dir / "host") + " --sites 3 --files-per-site 60" +
                                  " --samples --owners " + a.name() + "," + b.name() + " --seed 29",
                              dir / "expect.json");
  ASSERT_FALSE(expect.is_null());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int errFd = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(errFd, 0);
  std::vector<std::string> extra = {"-v"};
  for (const std::string& arg : e2e::hostArgs(expect)) extra.push_back(arg);
  pid_t pid = e2e::spawnProgram(p.args(extra), p.env(), fds[1], errFd);
  ::close(fds[1]);
  ::close(errFd);
  ASSERT_GT(pid, 0);

  // The reader goes away as soon as it has seen one row, as `| head -1` would.
  std::string seen, firstRow;
  char buf[4096];
  while (firstRow.empty()) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    for (size_t start = 0, end; (end = seen.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = seen.substr(start, end - start);
      if (line.find('\t') != std::string::npos) {
        firstRow = line;
        break;
      }
    }
  }
  ::close(fds[0]);
  const int code = e2e::waitCode(pid);
  ASSERT_FALSE(firstRow.empty()) << seen;

  const std::string log = test::unstamped(test::readFile(p.logFile()));
  auto summary = e2e::parseSummary(log);
  ASSERT_FALSE(summary.empty()) << "the run did not finish: exit " << code << "\n"
                                << test::readFile(dir / "stderr") << log;
  EXPECT_EQ(code, summary["errors"] == "0" ? 0 : 1) << log;
  EXPECT_EQ(summary["errors"], "0") << log;
  // The rows printed after the reader left still reach the log.
  auto rowLines = [](const std::string& text) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find('\t') != std::string::npos;
    return n;
  };
  EXPECT_NE(log.find(firstRow + "\n"), std::string::npos);
  EXPECT_GT(rowLines(log), rowLines(seen) + 20) << log;
  std::vector<std::string> lost = lostContent(expect, p.quarantine());
  EXPECT_TRUE(lost.empty()) << joined(lost);
}

// With strace at hand, every other trial runs the program slowed for 10 ms right after each
// unlinkat and ftruncate returns: a program that records a file only after removing or
// truncating it then loses it in a third of the kills, not in one of a thousand.
std::vector<std::string> slowedPrefix() {
  // -D makes strace the grandchild, so the started process is the program itself; with a
  // seccomp filter only the two calls stop the program.
  static const std::string flags =
      "-D -qq -o /dev/null -f --seccomp-bpf -e trace=unlinkat,ftruncate "
      "-e inject=unlinkat,ftruncate:delay_exit=10000 --";
  static const bool usable =
      std::system(("/usr/bin/strace " + flags + " /bin/true >/dev/null 2>&1").c_str()) == 0;
  if (!usable) return {};
  std::vector<std::string> prefix = {"/usr/bin/strace"};
  std::istringstream words(flags);
  for (std::string w; words >> w;) prefix.push_back(w);
  return prefix;
}

// Kills land anywhere in a run, drawn from a fixed seed; the trial number, seed and delay are
// printed so that a failing trial can be told apart and tried again.
TEST(Crash, SigkillAnywhereLosesNoContent) {
  constexpr uint32_t kSeed = 20240611;
  const int kTrials = longForm() ? 100 : 15;
  test::tempDir dir;
  test::testUser a("kscka"), b("ksckb");
  e2e::programSetup p(dir.path());
  const std::string host = dir / "host", pristine = dir / "pristine";
  json expect = e2e::makeHost("--out " + host + " --sites 3 --files-per-site 40 --samples" +
                                  " --owners " + a.name() + "," + b.name() + " --seed 23",
                              dir / "expect.json");
  ASSERT_FALSE(expect.is_null());
  ASSERT_EQ(std::system(("cp -a " + host + " " + pristine).c_str()), 0);
  std::vector<std::string> extra = {"-v"};
  for (const std::string& arg : e2e::hostArgs(expect)) extra.push_back(arg);
  const std::vector<std::string> plain = p.args(extra), env = p.env();
  std::vector<std::string> slowed = slowedPrefix(), slowedEnv = env;
  if (!slowed.empty()) slowed.insert(slowed.end(), plain.begin(), plain.end());
  // The leak checker of a sanitizer build cannot work in a traced process.
  slowedEnv.push_back("ASAN_OPTIONS=detect_leaks=0");
  auto restoreHost = [&] {
    std::string cmd =
        "rm -rf " + host + " " + p.quarantine() + " && cp -a " + pristine + " " + host;
    return std::system(cmd.c_str()) == 0;
  };

  // One whole run of each kind gives the span over which its kills are spread.
  auto wholeRun = [&](const std::vector<std::string>& args,
                      const std::vector<std::string>& runEnv) {
    auto t0 = std::chrono::steady_clock::now();
    e2e::procResult res = e2e::runProgram(args, runEnv, dir / "whole");
    EXPECT_EQ(res.code, 0) << res.out << res.err;
    EXPECT_FALSE(e2e::parseSummary(res.out).empty()) << res.out;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 t0);
  };
  auto plainSpan = wholeRun(plain, env);
  ASSERT_TRUE(restoreHost());
  auto slowedSpan = slowed.empty() ? plainSpan : wholeRun(slowed, slowedEnv);
  ASSERT_FALSE(HasFailure());

  std::mt19937 rng(kSeed);
  size_t losses = 0;
  std::cout << "[ crash    ] seed " << kSeed << ", " << kTrials << " trials; a whole run takes "
            << plainSpan.count() / 1000 << " ms"
            << (slowed.empty() ? " (no strace: no run is slowed)"
                               : ", slowed " + std::to_string(slowedSpan.count() / 1000) + " ms")
            << std::endl;
  for (int trial = 0; trial < kTrials; trial++) {
    const bool slow = trial % 2 == 1 && !slowed.empty();
    const int64_t delay =
        std::uniform_int_distribution<int64_t>(0, (slow ? slowedSpan : plainSpan).count())(rng);
    const std::string where = "trial " + std::to_string(trial) + " of seed " +
                              std::to_string(kSeed) + (slow ? " (slowed)" : "") +
                              ", killed after " + std::to_string(delay) + " us";
    SCOPED_TRACE(where);
    ASSERT_TRUE(restoreHost());
    int out = ::open((dir / "trial.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const auto t0 = std::chrono::steady_clock::now();
    const auto killAt = t0 + std::chrono::microseconds(delay);
    pid_t pid = e2e::spawnProgram(slow ? slowed : plain, slow ? slowedEnv : env, out, out);
    ::close(out);
    ASSERT_GT(pid, 0);
    int status = 0, code = -1;
    pid_t ended = 0;
    for (auto now = t0; now < killAt && (ended = ::waitpid(pid, &status, WNOHANG)) == 0;
         now = std::chrono::steady_clock::now())
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          killAt - now, std::chrono::milliseconds(1)));
    if (ended == pid) {
      code = e2e::exitCode(status);
      // Runs get faster when the disk is less busy: later kills are drawn within this one.
      (slow ? slowedSpan : plainSpan) = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - t0);
    } else {
      ::kill(pid, SIGKILL);
      code = e2e::waitCode(pid);
    }
    std::cout << "[ crash    ] " << where
              << (code == 128 + SIGKILL ? "" : ", but it ended first, exit " + std::to_string(code))
              << std::endl;
    if (code != 128 + SIGKILL) {
      // A run that beat the kill must have been a whole one, not one turned away.
      EXPECT_EQ(code, 0);
      EXPECT_FALSE(e2e::parseSummary(test::readFile(dir / "trial.out")).empty());
    }
    std::vector<std::string> lost = lostContent(expect, p.quarantine());
    EXPECT_TRUE(lost.empty()) << joined(lost);
    losses += lost.size();
    std::vector<std::string> unnoted = unnotedSamples(p.quarantine());
    EXPECT_TRUE(unnoted.empty()) << joined(unnoted);
    losses += unnoted.size();

    // The next run finishes over what the kill left, and restoring either run brings back
    // what it recorded.
    e2e::procResult next = e2e::runProgram(plain, env, dir / "next");
    EXPECT_TRUE(next.code == 0 || next.code == 1) << next.out << next.err;
    EXPECT_FALSE(e2e::parseSummary(next.out).empty()) << next.out << next.err;
    lost = lostContent(expect, p.quarantine());
    EXPECT_TRUE(lost.empty()) << "after the next run:\n" << joined(lost);
    for (const std::string& run : e2e::runDirs(p.quarantine())) {
      std::vector<std::string> missing = restoreBringsBack(p, run, dir / "restore");
      EXPECT_TRUE(missing.empty()) << joined(missing);
      losses += missing.size();
    }
  }
  std::cout << "[ crash    ] " << kTrials << " trials, " << losses << " losses" << std::endl;

  // A run after the last kill finishes the work over what that kill left.
  e2e::procResult after = e2e::runProgram(plain, env, dir / "after");
  auto summary = e2e::parseSummary(after.out);
  ASSERT_FALSE(summary.empty()) << after.out << after.err;
  EXPECT_TRUE(after.code == 0 || after.code == 1) << after.out;
  EXPECT_EQ(after.code, summary["errors"] == "0" ? 0 : 1);
  std::vector<std::string> lost = lostContent(expect, p.quarantine());
  EXPECT_TRUE(lost.empty()) << joined(lost);
  // Rewritten files are left to the invariant: a prepend line whose target an earlier, killed
  // run already took can stay (a missing target is judged by its name alone), and a kill
  // between truncating a file and writing its new content leaves it short.
  for (const json& item : expect["items"]) {
    if (item["after"] != "gone") continue;
    EXPECT_FALSE(test::exists(item["path"].get<std::string>()))
        << item["path"] << " (" << item["label"] << ")";
  }
}

}  // namespace
}  // namespace ks
