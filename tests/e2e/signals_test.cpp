// The built program stopped by its administrator: Ctrl-C on a terminal, SIGTERM from a service
// manager, twice in haste; and its status line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/text.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

// The program on a terminal of its own (standard input and error; standard output to
// `outPath`), as an administrator starts it by hand. What it writes to the terminal is
// collected until it ends.
struct onTerminal {
  pid_t pid = -1;
  int master = -1;
  std::thread reader;
  std::string seen;
  std::mutex mu;

  onTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& outPath) {
    struct winsize ws {};
    ws.ws_col = 200;
    ws.ws_row = 50;
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, 1) < 0) ::_exit(127);
      std::vector<std::string> all = args, envAll = env;
      envAll.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
      std::vector<char*> argv, envp;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envAll) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid > 0)
      reader = std::thread([this] {
        char buf[4096];
        for (;;) {
          ssize_t n = ::read(master, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;  // EIO once the last holder of the terminal is gone
          std::lock_guard<std::mutex> l(mu);
          seen.append(buf, static_cast<size_t>(n));
        }
      });
  }
  ~onTerminal() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (reader.joinable()) reader.join();
    if (master >= 0) ::close(master);
  }
  // Ctrl-C typed at the terminal: the line discipline signals the foreground process group.
  void ctrlC() { (void)!::write(master, "\x03", 1); }
  int wait() {
    int code = e2e::waitCode(pid);
    pid = -1;
    if (reader.joinable()) reader.join();
    return code;
  }
};

// The fields of /proc/PID/stat after the command name: state, ppid, pgrp, ...
std::vector<std::string> statFields(const std::string& pid) {
  std::string stat = test::readFile("/proc/" + pid + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> f;
  std::istringstream in(stat.substr(close + 1));
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

std::vector<std::string> pids() {
  std::vector<std::string> out;
  auto [entries, err] = osFilesystem().readDir("/proc");
  for (const auto& e : entries)
    if (!e.name.empty() && std::isdigit(static_cast<unsigned char>(e.name[0])) != 0)
      out.push_back(e.name);
  return out;
}

// The process group of the program's agent child (the child's own pid), or 0.
int agentGroup(pid_t program) {
  for (const std::string& p : pids()) {
    auto f = statFields(p);
    if (f.size() > 2 && f[1] == std::to_string(program)) return std::stoi(p);
  }
  return 0;
}

// The processes left in a group, zombies aside.
std::vector<std::string> groupMembers(int pgrp) {
  std::vector<std::string> out;
  for (const std::string& p : pids()) {
    auto f = statFields(p);
    if (f.size() > 2 && f[2] == std::to_string(pgrp) && f[0] != "Z") out.push_back(p);
  }
  return out;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = steadyClock::now() + limit;
  while (!cond()) {
    if (steadyClock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct signalsFixture : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup p{dir.path()};
  e2e::json expect;

  void SetUp() override {
    test::writeFile(p.agentDir + "/config.json",
                    R"({"MALWARE_SCANNING":{"default_action":"cleanup",)"
                    R"("sends_file_for_analysis":true},)"
                    R"("MALWARE_CLEANUP":{"keep_original_files_days":14}})");
    expect = e2e::makeHost("--out " + dir.path() + "/host --tmp " + dir.path() +
                               "/host/tmp --sites 3 --files-per-site 30 --samples --seed 11",
                           dir.path() + "/expect.json");
    ASSERT_FALSE(expect.is_null());
  }
};

// Stopped while the agent works on its request: the agent's whole group ends, the rows written
// so far each have their blob, the summary and the interrupted line are there, and the exit
// code tells which signal it was, within 5 seconds of the signal. A second signal (the
// impatient administrator) is the same request.
TEST_F(signalsFixture, AStoppedRunWindsDownWithinFiveSeconds) {
  struct tc {
    std::string name;
    bool terminal;  // typed at the terminal, else kill(2) as a service manager does
    int sig;
    int times;
    bool dryRun;
    std::string slowVerb;  // the agent call the run is in when it is stopped
    int code;
  };
  const std::vector<tc> cases = {
      {"Ctrl-C during the sample hand-off", true, SIGINT, 1, false, "send", 130},
      {"SIGTERM twice during the sample hand-off", false, SIGTERM, 2, false, "send", 143},
      {"Ctrl-C twice during a dry run's agent config", true, SIGINT, 2, true, "config", 130},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((p.agentDir + "/invocations.log").c_str());
    for (const char* v : {"send", "config"}) ::unlink((p.agentDir + "/delay." + v).c_str());
    test::writeFile(p.agentDir + "/delay." + c.slowVerb, "60");
    std::vector<std::string> extra = e2e::hostArgs(expect);
    if (c.dryRun) extra.insert(extra.begin(), "--dry-run");
    const std::string outPath = dir / "stopped.out";
    onTerminal t(p.args(extra), p.env(), outPath);
    ASSERT_GT(t.pid, 0);
    const std::string call = c.slowVerb == "send" ? "malware\tsend" : "config\tshow";
    ASSERT_TRUE(waitFor(
        [&] {
          return test::readFile(p.agentDir + "/invocations.log").find(call) != std::string::npos;
        },
        60s));
    int group = 0;
    ASSERT_TRUE(waitFor([&] { return (group = agentGroup(t.pid)) != 0; }, 5s));
    std::this_thread::sleep_for(200ms);  // into its sleep
    const auto signalled = steadyClock::now();
    for (int i = 0; i < c.times; ++i) {
      if (c.terminal)
        t.ctrlC();
      else
        ::kill(t.pid, c.sig);
      std::this_thread::sleep_for(150ms);
    }
    const int code = t.wait();
    const auto took = steadyClock::now() - signalled;
    const std::string out = test::readFile(outPath);
    EXPECT_EQ(code, c.code) << out << t.seen;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(groupMembers(group).empty()) << "the agent's group is still alive";

    auto summary = e2e::parseSummary(out);
    ASSERT_FALSE(summary.empty()) << out;
    EXPECT_EQ(summary["budget-exceeded"], "false") << out;
    EXPECT_EQ(summary["interrupted"], "true") << out;
    EXPECT_EQ(count(out, "interrupted by "), 1u) << out;
    EXPECT_EQ(count(out, "interrupted: "), 1u) << out;
    const std::string log = test::readFile(p.logFile());
    EXPECT_TRUE(test::unstampedLines(log).back().ends_with(", exit code " + std::to_string(c.code)))
        << log;

    std::vector<std::string> runs = e2e::runDirs(p.quarantine());
    if (c.dryRun) {
      EXPECT_NE(out.find("\ninterrupted: dry run, nothing changed\n"), std::string::npos) << out;
      EXPECT_TRUE(runs.empty());
      continue;
    }
    std::string runID, undoID, rows;
    ASSERT_TRUE(RE2::PartialMatch(
        out,
        R"(\ninterrupted: (\d+) row\(s\) recorded in run (\S+) \(undo with --restore (\S+)\)\n)",
        &rows, &runID, &undoID))
        << out;
    EXPECT_EQ(undoID, runID);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].ends_with("/" + runID));
    // Rows came before the stop, and every one that says a file was moved names its blob.
    std::vector<std::string> lines = test::splitLines(test::readFile(runs[0] + "/manifest.tsv"));
    ASSERT_GT(lines.size(), 1u);
    EXPECT_EQ(std::to_string(lines.size() - 1), rows);
    int moved = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::vector<std::string_view> f = splitTabs(lines[i]);
      ASSERT_EQ(f.size(), 10u) << lines[i];
      if (f[0] != "moved") continue;
      ++moved;
      // An empty file needs no blob to be made again.
      if (f[9] == "-")
        EXPECT_EQ(f[8], "0") << lines[i];
      else
        EXPECT_EQ(e2e::fileDigest(std::string(f[9])), std::string(f[3])) << lines[i];
      EXPECT_FALSE(test::exists(tsvUnescape(f[2]))) << lines[i];
    }
    EXPECT_GT(moved, 0);
    // Not every root was reached: the next run goes on with them.
    EXPECT_NE(summary["roots"], "3/3") << out;
    // The samples the stop kept from the agent wait for the next run.
    EXPECT_TRUE(test::exists(p.quarantine() + "/mrs-pending.tsv"));
    std::filesystem::remove_all(p.quarantine());
  }
}

// Ctrl-C at a restore that waits for another run's lock: it ends at once, says how to finish and
// has put nothing back; run again once the lock is free, it puts back every file.
TEST_F(signalsFixture, AStoppedRestoreLosesNothing) {
  e2e::procResult applied = p.scrub(e2e::hostArgs(expect));
  std::vector<std::string> runs = e2e::runDirs(p.quarantine());
  ASSERT_EQ(runs.size(), 1u) << applied.out << applied.err;
  const std::string runID = runs[0].substr(runs[0].rfind('/') + 1);
  std::vector<std::pair<std::string, std::string>> moved;  // path, digest
  std::vector<std::string> lines = test::splitLines(test::readFile(runs[0] + "/manifest.tsv"));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = splitTabs(lines[i]);
    ASSERT_EQ(f.size(), 10u) << lines[i];
    if (f[0] == "moved" && f[9] != "-") moved.emplace_back(tsvUnescape(f[2]), std::string(f[3]));
  }
  ASSERT_FALSE(moved.empty()) << applied.out;

  {
    test::lockHolder other(p.dir + "/lock");
    ASSERT_TRUE(other.held());
    const std::string outPath = dir / "restore.out";
    onTerminal t(p.args({"--restore", runID}), p.env(), outPath);
    ASSERT_GT(t.pid, 0);
    // The run's first log line is written before it looks at the lock.
    ASSERT_TRUE(waitFor(
        [&] {
          return test::readFile(p.logFile()).find(": restore, started ") != std::string::npos;
        },
        30s));
    std::this_thread::sleep_for(300ms);  // into its wait
    const auto signalled = steadyClock::now();
    t.ctrlC();
    const int code = t.wait();
    EXPECT_LT(steadyClock::now() - signalled, 5s);
    const std::string out = test::readFile(outPath);
    EXPECT_EQ(code, 130) << out << t.seen;
    EXPECT_NE(out.find("interrupted: the restore of run " + runID + " stopped, --restore " + runID +
                       " again restores the rest\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(t.seen.find("another run holds the lock"), std::string::npos) << t.seen;
    for (const auto& [path, digest] : moved) EXPECT_FALSE(test::exists(path)) << path;
  }

  e2e::procResult again = p.scrub({"--restore", runID});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  for (const auto& [path, digest] : moved) EXPECT_EQ(e2e::fileDigest(path), digest) << path;
}

// On a terminal, a status line on standard error while the files are walked; cleared at the
// end, with the copied warnings readable, and never in the log, on standard output, on a
// standard error that is not a terminal, or with -v.
TEST_F(signalsFixture, TheStatusLineIsOnTheTerminalAlone) {
  const std::string outPath = dir / "tty.out";
  onTerminal t(p.args(e2e::hostArgs(expect)), p.env(), outPath);
  ASSERT_GT(t.pid, 0);
  ASSERT_EQ(t.wait(), 0) << test::readFile(outPath) << t.seen;
  const std::string tty = t.seen;
  // Redrawn at most four times a second, so a quick phase may never be shown: any of them.
  EXPECT_TRUE(RE2::PartialMatch(
      tty,
      R"(\r(files [123]/3 \S+|temp scan \S+|hand-off): [\d,]+ walked, \d+ SC, 0m\d\ds\x1b\[K)"))
      << tty;
  const size_t lastDraw = tty.rfind(" walked, ");
  const size_t lastClear = tty.rfind("\r\x1b[K");
  ASSERT_NE(lastDraw, std::string::npos);
  ASSERT_NE(lastClear, std::string::npos);
  EXPECT_GT(lastClear, lastDraw) << tty;
  // Every warning copied to the terminal starts a line of its own.
  for (size_t at = tty.find("WARNING: "); at != std::string::npos;
       at = tty.find("WARNING: ", at + 1))
    EXPECT_TRUE(at == 0 || tty[at - 1] == '\n' || tty.compare(at - 3, 3, "\x1b[K") == 0)
        << tty.substr(at > 40 ? at - 40 : 0, 80);
  EXPECT_GT(count(tty, "WARNING: "), 0u) << tty;
  const std::string out = test::readFile(outPath);
  EXPECT_EQ(out.find(" walked, "), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(test::readFile(p.logFile()).find(" walked, "), std::string::npos);

  // Standard error to a file (cron): no status line.
  std::filesystem::remove_all(p.quarantine());
  e2e::procResult plain = p.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_EQ(plain.err.find(" walked, "), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos) << plain.err;

  // -v prints every step: no status line over it.
  std::filesystem::remove_all(p.quarantine());
  std::vector<std::string> verbose = e2e::hostArgs(expect);
  verbose.insert(verbose.begin(), "-v");
  onTerminal tv(p.args(verbose), p.env(), dir / "verbose.out");
  ASSERT_EQ(tv.wait(), 0);
  EXPECT_EQ(tv.seen.find(" walked, "), std::string::npos) << tv.seen;
}

}  // namespace
}  // namespace ks
