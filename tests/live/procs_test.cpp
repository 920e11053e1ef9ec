#include "scrubber/live/procs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "base/digest.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::memFilesystem;
using test::tempDir;
using test::testRun;
using test::testUser;
using namespace std::literals;

const std::string loaderArg = "/home/ksprocs/public_html/wp-content/.sc_0a1b2c3d/run.php";

TEST(isSCProcess, classifiesCommandLines) {
  struct testCase {
    const char* cmdline;
    bool want;
  } cases[] = {
      {"php /home/u/public_html/wp-content/.sc_0a1b2c3d/run.php", true},
      {"/usr/bin/php8.1 -d display_errors=0 worker.php --sc-cli", true},
      {"php --sc-cli", false},  // no ".php"
      {"php", false},
      {"php /x/.sc_0a1b2c3d/run.php", true},
      {"lsphp /x/wp-content/.gr_0123456789abcdef.php", true},
      {"/opt/php74-cli /x/.g_0a1b2c3d.php", true},
      {"php8.2-fpm /x/.sc_0a1b2c3d/run.php", true},
      // PHP-FPM pools: the program field carries the colon, or the version sits after -fpm.
      {"php-fpm: pool www", false},
      {"php-fpm: master process (/etc/php/8.2/fpm/php-fpm.conf)", false},
      {"php-fpm8.2 /x/.sc_0a1b2c3d/run.php", false},
      {"PHP /x/.sc_0a1b2c3d/run.php", false},
      // Not a PHP program, whatever its arguments say.
      {"python3 /tmp/x.py /home/u/.sc_0a1b2c3d/run.php", false},
      {"bash -c php /x/.sc_0a1b2c3d/run.php", false},
      {"/usr/bin/php-wrapper /x/.sc_0a1b2c3d/run.php", false},
      // The loader pattern itself: lower-case hex, a directory below it, enough digits.
      {"php /x/.sc_0A1B2C3D/run.php", false},
      {"php /x/.sc_0a1b2c3d", false},
      {"php /x/.gr_0a1b2c3.php", false},
      {"php worker.phtml --sc-cli", false},
      // A user's worker that looks like SC only in a later argument is SC all the same: the
      // arguments are searched as one text, and only its owner's processes are at stake.
      {"php -r sleep(600); --cache=/home/u/.sc_0a1b2c3d/x", true},
      {"php\t-f  /x/.sc_0a1b2c3d/run.php", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSCProcess(c.cmdline), c.want) << c.cmdline;
}

// A stat line with `comm` as the command name and `start` as field 22.
std::string statLine(const std::string& comm, const std::string& start, int extra = 30) {
  std::string s = "4242 (" + comm + ") S";
  for (int i = 4; i < 22; i++) s += " " + std::to_string(i);
  s += " " + start;
  for (int i = 23; i < 23 + extra; i++) s += " " + std::to_string(i);
  return s + "\n";
}

TEST(procStartTime, countsFromTheLastParenthesis) {
  memFilesystem fs;
  struct testCase {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", statLine("php", "987654"), "987654"},
      {"spaces", statLine("my php worker", "987654"), "987654"},
      {"parentheses", statLine("a) 1 2 3 (b", "987654"), "987654"},
      {"fake tail", statLine("x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 111 (", "987654"),
       "987654"},
      {"field 22 is last", statLine("php", "55", 0), "55"},
      {"too few fields", "4242 (php) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n", ""},
      {"no parenthesis", "4242 php S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n", ""},
  };
  for (const auto& c : cases) {
    fs.put("/p/stat", c.text);
    EXPECT_EQ(procStartTime(fs, "/p/stat"), c.want) << c.name;
  }
  EXPECT_EQ(procStartTime(fs, "/p/missing"), "");

  osFilesystem os;
  std::string self = procStartTime(os, fmt::format("/proc/{}/stat", ::getpid()));
  int64_t ticks = 0;
  EXPECT_TRUE(parseInt64(self, ticks) && ticks > 0) << self;
}

TEST(procUID, firstUidLineThatParses) {
  memFilesystem fs;
  struct testCase {
    const char* text;
    int64_t want;
  } cases[] = {
      {"Name:\tphp\nUid:\t1001\t1002\t1003\t1004\nGid:\t5\n", 1001},
      {"Uid:\tx\t1\nUid: 7 8\n", 7},
      {"Name:\tphp\nGid:\t5\n", -1},
      {"Uid:\n", -1},
      {"XUid:\t9\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    fs.put("/p/status", c.text);
    EXPECT_EQ(procUID(fs, "/p/status"), c.want) << c.text;
  }
  EXPECT_EQ(procUID(fs, "/p/missing"), -1);
  osFilesystem os;
  EXPECT_EQ(procUID(os, fmt::format("/proc/{}/status", ::getpid())),
            static_cast<int64_t>(::getuid()));
}

// A fake /proc entry.
void putProc(memFilesystem& fs, const std::string& root, int64_t pid, std::string_view cmdline,
             int64_t uid, const std::string& start) {
  std::string dir = root + "/" + std::to_string(pid);
  fs.put(dir + "/cmdline", cmdline);
  if (uid >= 0) fs.put(dir + "/status", fmt::format("Name:\tphp\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid));
  if (!start.empty()) fs.put(dir + "/stat", statLine("php", start));
}

constexpr std::string_view scCmdline = "php\0/x/.sc_0a1b2c3d/run.php\0"sv;
constexpr std::string_view scCmdlineText = "php /x/.sc_0a1b2c3d/run.php";

TEST(listSCProcesses, filtersAndSortsAsText) {
  memFilesystem fs;
  putProc(fs, "/proc", 200, std::string(scCmdline), 0, "11");
  putProc(fs, "/proc", 1000, std::string(" php\0--sc-cli\0w.php\0\0"sv), 4242424, "12");
  putProc(fs, "/proc", 31, std::string(scCmdline), 0, "");     // stat unreadable: still listed
  putProc(fs, "/proc", 32, std::string(scCmdline), -1, "13");  // no status: not listed
  putProc(fs, "/proc", 33, "", 0, "14");                       // kernel thread
  putProc(fs, "/proc", 34, "php-fpm: pool www", 0, "15");
  putProc(fs, "/proc", 77, std::string(scCmdline), 0, "16");  // excluded
  putProc(fs, "/proc", 78, std::string(scCmdline), 0, "17");  // excluded
  fs.put("/proc/42", std::string(scCmdline));                 // a file, not a directory
  putProc(fs, "/proc", 0, std::string(scCmdline), 0, "1");    // not a process id
  fs.put("/proc/self/cmdline", std::string(scCmdline));
  fs.put("/proc/12x/cmdline", std::string(scCmdline));

  auto list = listSCProcesses(fs, "/proc", {77, 78});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].PID, 1000);
  EXPECT_EQ(list[0].Cmdline, "php --sc-cli w.php");
  EXPECT_EQ(list[0].UID, 4242424);
  EXPECT_EQ(list[0].Owner, "4242424");
  EXPECT_EQ(list[0].StartTime, "12");
  EXPECT_EQ(list[1].PID, 200);
  EXPECT_EQ(list[1].Owner, "root");
  EXPECT_EQ(list[1].Cmdline, scCmdlineText);
  EXPECT_EQ(list[2].PID, 31);
  EXPECT_EQ(list[2].StartTime, "");

  EXPECT_TRUE(listSCProcesses(fs, "/nowhere", {}).empty());
}

// A bounded listing starts at the rotated entry, wraps round, and counts what it never looked at.
TEST(listSCProcesses, BoundRotatesAndCountsWhatItLeft) {
  memFilesystem fs;
  for (int pid : {11, 12, 13, 14, 15}) putProc(fs, "/proc", pid, std::string(scCmdline), 0, "1");
  auto pidsOf = [](const std::vector<procInfo>& list) {
    std::vector<int64_t> out;
    for (const procInfo& p : list) out.push_back(p.PID);
    return out;
  };
  listBound all;
  all.rotate = 7;  // 7 mod 5: from the third on
  EXPECT_EQ(pidsOf(listSCProcesses(fs, "/proc", {}, &all)),
            (std::vector<int64_t>{13, 14, 15, 11, 12}));
  EXPECT_EQ(all.left, 0u);
  listBound cut;
  cut.rotate = 2;
  int looks = 0;
  cut.stop = [&] { return ++looks > 2; };
  EXPECT_EQ(pidsOf(listSCProcesses(fs, "/proc", {}, &cut)), (std::vector<int64_t>{13, 14}));
  EXPECT_EQ(cut.left, 3u);
}

// An owner's SC process with 6 MiB of arguments (forked as often as it likes): each one's
// record and row keep the start of its cmdline, not all of it, and it is still told apart
// from a process with other arguments.
TEST(listSCProcesses, LongArgumentVectorsAreKeptShort) {
  memFilesystem fs;
  const std::string padding(6 << 20, '\xff');
  putProc(fs, "/proc", 300, std::string(scCmdline) + padding + '\0', 1000, "20");
  auto list = listSCProcesses(fs, "/proc", {});
  ASSERT_EQ(list.size(), 1u);
  const std::string whole = std::string(scCmdlineText) + " " + padding;
  EXPECT_EQ(list[0].Cmdline, whole.substr(0, cmdlineKeep) + " [... " +
                                 std::to_string(whole.size()) + " bytes in all]");
  EXPECT_TRUE(sameProcess(fs, "/proc", list[0]));
  putProc(fs, "/proc", 300, std::string(scCmdline) + padding + "x" + '\0', 1000, "20");
  EXPECT_FALSE(sameProcess(fs, "/proc", list[0])) << "a different tail went unnoticed";
}

TEST(sameProcess, cmdlineThenUidThenStartTime) {
  memFilesystem fs;
  procInfo p{500, 1000, "u", std::string(scCmdlineText), "900", sha256Hex(scCmdlineText)};
  struct testCase {
    const char* name;
    std::string cmdline;
    int64_t uid;
    std::string start;
    std::string enumerated;
    bool want;
  } cases[] = {
      {"unchanged", std::string(scCmdline), 1000, "900", "900", true},
      {"other cmdline", std::string("php\0/x/.sc_0a1b2c3d/other.php\0"sv), 1000, "900", "900",
       false},
      {"other uid", std::string(scCmdline), 1001, "900", "900", false},
      {"restarted", std::string(scCmdline), 1000, "901", "900", false},
      {"start unreadable now", std::string(scCmdline), 1000, "", "900", false},
      {"start unreadable at enumeration", std::string(scCmdline), 1000, "", "", false},
  };
  for (const auto& c : cases) {
    (void)fs.removeAll("/proc");
    putProc(fs, "/proc", 500, c.cmdline, c.uid, c.start);
    p.StartTime = c.enumerated;
    EXPECT_EQ(sameProcess(fs, "/proc", p), c.want) << c.name;
  }
  (void)fs.removeAll("/proc");
  EXPECT_FALSE(sameProcess(fs, "/proc", p));  // exited
}

// A real child process, killed and reaped at scope exit whatever the test did to it.
class child {
 public:
  // Runs `argv` (argv[0] is what the program sees as its name) as `u`, or as root.
  child(const std::string& program, const std::vector<std::string>& argv,
        const testUser* u = nullptr) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (u != nullptr &&
          (::setgroups(0, nullptr) != 0 || ::setgid(u->gid()) != 0 || ::setuid(u->uid()) != 0))
        _exit(2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(program.c_str(), args.data());
      _exit(127);
    }
  }
  // A forked copy of this process that only sleeps.
  child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  pid_t pid() const { return pid_; }

  // Waits until the program runs with a cmdline that holds `part`.
  bool running(std::string_view part) const {
    osFilesystem os;
    for (int i = 0; i < 500; i++) {
      auto [text, err] = os.readFile(fmt::format("/proc/{}/cmdline", pid_), 1 << 20);
      if (!err && text.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits up to five seconds for the process to end; true when SIGKILL ended it.
  bool killed() {
    for (int i = 0; i < 500 && !reaped_; i++) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        killedBy9_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return killedBy9_;
  }
  bool alive() {
    int status = 0;
    return !reaped_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool killedBy9_ = false;
};

// An SC-looking PHP worker of the test user: the loader directory in its arguments.
std::unique_ptr<child> scWorker(const testUser& u, const std::string& tag) {
  std::string arg = loaderArg + "?" + tag;
  if (::access("/usr/bin/php", X_OK) == 0)
    return std::make_unique<child>("/usr/bin/php",
                                   std::vector<std::string>{"php", "-r", "sleep(600);", arg}, &u);
  return std::make_unique<child>(
      "/bin/sh", std::vector<std::string>{"php", "-c", "while :; do sleep 1; done", arg}, &u);
}

std::string rowLine(const std::string& act, const std::string& reason, const std::string& path) {
  return act + "\t" + reason + "\t" + path + "\t-\t-\t-\t-\t-\t-\t-\n";
}

// Real processes in the real /proc. Only the test user's processes are enabled for clean-up:
// any SC-looking process of someone else on this host gets a refusal row, never a signal.
struct liveFixture : ::testing::Test {
  testUser u{test::userForThisTest("ksprocs")};
  tempDir tmp;
  std::unique_ptr<testRun> tr;

  void start(bool apply) {
    tr = std::make_unique<testRun>(tmp.path(), apply);
    tr->r.opt.verbose = true;
    tr->r.gate->globalAction = "ignore";
    tr->r.gate->cache[u.name()] = "cleanup";
  }
};

TEST_F(liveFixture, applyKillsThroughThePidfd) {
  auto w = scWorker(u, "a");
  ASSERT_TRUE(w->running(loaderArg));
  start(true);
  int byPidfd = 0, byPid = 0;
  auto realPidfdKill = slots::pidfdKill;
  slotGuard g1(slots::pidfdKill, [&](int fd) {
    byPidfd++;
    return realPidfdKill(fd);
  });
  slotGuard g2(slots::killProcess, [&](int64_t) {
    byPid++;
    return error::make("kill(2) must not be used");
  });
  cleanProcs(tr->r);
  EXPECT_TRUE(w->killed());
  EXPECT_EQ(byPidfd, 1);
  EXPECT_EQ(byPid, 0);
  EXPECT_EQ(tr->r.killed, 1);
  EXPECT_TRUE(tr->r.errs.empty());
  std::string lbl = fmt::format("pid {}: php -r sleep(600); {}?a", w->pid(), loaderArg);
  EXPECT_NE(tr->manifestText().find(rowLine("killed", lbl, "-")), std::string::npos)
      << tr->manifestText();
  EXPECT_TRUE(startsWith(tr->out.str(), "== processes\n"));
}

TEST_F(liveFixture, dryRunLeavesTheWorkerRunning) {
  auto w = scWorker(u, "b");
  ASSERT_TRUE(w->running(loaderArg));
  start(false);
  slotGuard g1(slots::pidfdOpen, [](int64_t) -> std::pair<uniqueFd, error> {
    ADD_FAILURE() << "a dry run holds no process";
    return {uniqueFd(), error::fromErrno(EPERM)};
  });
  cleanProcs(tr->r);
  EXPECT_EQ(tr->r.killed, 1);
  std::string lbl = fmt::format("pid {}: php -r sleep(600); {}?b", w->pid(), loaderArg);
  EXPECT_NE(tr->out.str().find(rowLine("would-kill", lbl, "-")), std::string::npos)
      << tr->out.str();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(w->alive());
}

TEST_F(liveFixture, ownerWithoutCleanupIsNeverSignalled) {
  auto w = scWorker(u, "c");
  ASSERT_TRUE(w->running(loaderArg));
  for (bool apply : {false, true}) {
    start(apply);
    tr->r.gate->cache[u.name()] = "ignore";
    slotGuard g(slots::pidfdOpen, [](int64_t) -> std::pair<uniqueFd, error> {
      ADD_FAILURE() << "a refused owner's process is not held";
      return {uniqueFd(), error::fromErrno(EPERM)};
    });
    cleanProcs(tr->r);
    std::string lbl = fmt::format("pid {}: php -r sleep(600); {}?c", w->pid(), loaderArg);
    EXPECT_NE(tr->out.str().find(
                  rowLine("skipped-no-cleanup",
                          "SC process [owner " + u.name() + ": default_action=ignore]", lbl)),
              std::string::npos)
        << tr->out.str();
    EXPECT_GE(tr->r.noClean, 1);
    EXPECT_EQ(tr->r.killed, 0);
    EXPECT_TRUE(w->alive());
  }
}

TEST_F(liveFixture, withoutPidfdFallsBackToKillAndSaysSoOnce) {
  auto w1 = scWorker(u, "d1");
  auto w2 = scWorker(u, "d2");
  ASSERT_TRUE(w1->running(loaderArg));
  ASSERT_TRUE(w2->running(loaderArg));
  start(true);
  int opens = 0;
  std::vector<int64_t> killedPids;
  auto realKill = slots::killProcess;
  slotGuard g1(slots::pidfdOpen, [&](int64_t) -> std::pair<uniqueFd, error> {
    opens++;
    return {uniqueFd(), error::fromErrno(ENOSYS)};
  });
  slotGuard g2(slots::killProcess, [&](int64_t pid) {
    killedPids.push_back(pid);
    return realKill(pid);
  });
  cleanProcs(tr->r);
  EXPECT_TRUE(w1->killed());
  EXPECT_TRUE(w2->killed());
  EXPECT_EQ(opens, 1);  // not asked again once the kernel said it cannot
  EXPECT_EQ(killedPids.size(), 2u);
  EXPECT_EQ(tr->r.killed, 2);
  std::string out = tr->out.str();
  const std::string note = "  pidfd_open is not supported by this kernel";
  size_t at = out.find(note);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(note, at + 1), std::string::npos);
}

TEST_F(liveFixture, failedKillIsARunErrorWithoutRow) {
  auto w = scWorker(u, "e");
  ASSERT_TRUE(w->running(loaderArg));
  start(true);
  slotGuard g(slots::pidfdKill, [](int) { return error::fromErrno(EPERM); });
  cleanProcs(tr->r);
  ASSERT_EQ(tr->r.errs.size(), 1u);
  EXPECT_EQ(tr->r.errs[0].text(), fmt::format("kill pid {}: operation not permitted", w->pid()));
  EXPECT_NE(
      tr->out.str().find(fmt::format("ERROR: kill pid {}: operation not permitted\n", w->pid())),
      std::string::npos);
  EXPECT_EQ(tr->manifestText().find("killed\t"), std::string::npos);
  EXPECT_EQ(tr->r.killed, 0);
  EXPECT_TRUE(w->alive());
}

// The pid is held, then found restarted (its start time moved on): the process behind the
// held descriptor is left alone.
TEST(cleanProcs, restartedPidIsNotKilled) {
  tempDir tmp;
  testRun tr(tmp.path(), true);
  tr.r.opt.verbose = true;
  child c;
  auto mem = std::make_shared<memFilesystem>();
  putProc(*mem, "/proc", c.pid(), std::string(scCmdline), 0, "100");
  tr.r.fs = mem;
  auto realOpen = slots::pidfdOpen;
  int opened = 0;
  slotGuard g(slots::pidfdOpen, [&](int64_t pid) {
    auto res = realOpen(pid);
    opened += res.second ? 0 : 1;
    mem->put(fmt::format("/proc/{}/stat", pid), statLine("php", "101"));
    return res;
  });
  cleanProcs(tr.r);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(tr.r.killed, 0);
  EXPECT_TRUE(tr.r.errs.empty());
  EXPECT_NE(tr.out.str().find(fmt::format(
                "  pid {} changed since enumeration (exited or reused), not killed\n", c.pid())),
            std::string::npos)
      << tr.out.str();
  EXPECT_EQ(tr.manifestText(), manifestHeader() + "\n");
  EXPECT_TRUE(c.alive());
}

// A flood of look-alike processes costs the process listing a third of the live phases' bound (a
// tenth of the budget, at least 10 s), says what it left, and does not shorten the file scan.
TEST(cleanProcs, FloodStopsAtTheBoundAndKeepsTheFileScanShare) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  auto mem = std::make_shared<memFilesystem>();
  for (int pid = 5000; pid < 5020; ++pid)
    putProc(*mem, "/proc", pid, std::string(scCmdline), 0, "1");
  tr.r.fs = mem;
  tr.r.opt.maxDuration = std::chrono::seconds(30);
  const steadyPoint start = slots::steadyNow();
  tr.r.deadline = start + std::chrono::seconds(30);
  tr.r.scanDeadline = start + std::chrono::seconds(22);
  int ticks = 0;
  // Each look at the clock is a second of work.
  slotGuard clock(slots::steadyNow, [&] { return start + std::chrono::seconds(ticks++); });
  cleanProcs(tr.r);
  EXPECT_GT(tr.r.killed, 0);
  EXPECT_LT(tr.r.killed, 20);
  EXPECT_NE(
      tr.out.str().find("WARNING: the process and shared-memory phases' 10s bound is spent: " +
                        std::to_string(20 - tr.r.killed) +
                        " process(es) not judged, left for the next run\n"),
      std::string::npos)
      << tr.out.str();
  EXPECT_GE(tr.r.live.spent, std::chrono::seconds(3));
  EXPECT_LT(tr.r.live.spent, std::chrono::seconds(10));
  EXPECT_EQ(*tr.r.scanDeadline, start + std::chrono::seconds(22) + tr.r.live.spent);
  EXPECT_EQ(*tr.r.deadline, start + std::chrono::seconds(30) + tr.r.live.spent);
}

TEST(cleanProcs, neverListsItselfOrItsParent) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  auto mem = std::make_shared<memFilesystem>();
  putProc(*mem, "/proc", ::getpid(), std::string(scCmdline), 0, "1");
  putProc(*mem, "/proc", ::getppid(), std::string(scCmdline), 0, "2");
  putProc(*mem, "/proc", 4194300, std::string(scCmdline), 0, "3");
  tr.r.fs = mem;
  tr.r.opt.verbose = true;
  cleanProcs(tr.r);
  EXPECT_EQ(
      tr.out.str(),
      "== processes\n" + rowLine("would-kill", fmt::format("pid 4194300: {}", scCmdlineText), "-"));
  EXPECT_EQ(tr.r.killed, 1);
}

}  // namespace
}  // namespace ks
