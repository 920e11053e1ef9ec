#include "scrubber/live/procs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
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

TEST(isSCProcess, classifiesArgumentVectors) {
  struct testCase {
    const char* cmdline;
    bool want;
  } cases[] = {
      {"php /home/u/public_html/wp-content/.sc_0a1b2c3d/run.php", true},
      {"/usr/bin/php8.1 -d display_errors=0 worker.php --sc-cli", true},
      {"php --sc-cli", false},  // no ".php"
      {"php", false},
      {"", false},
      {"lsphp /x/wp-content/.gr_0123456789abcdef.php", true},
      {"/opt/php74-cli /x/.g_0a1b2c3d.php", true},
      // What argv[0] says is no longer the test: the executable tells an interpreter.
      {"httpd /x/.sc_0a1b2c3d/run.php", true},
      {"/x/.sc_0a1b2c3d/run.php", true},  // the script as the program's own name
      {"php-fpm: pool www", false},
      {"php-fpm: master process (/etc/php/8.2/fpm/php-fpm.conf)", false},
      // The loader pattern itself: lower-case hex, a directory below it, enough digits.
      {"php /x/.sc_0A1B2C3D/run.php", false},
      {"php /x/.sc_0a1b2c3d", false},
      {"php /x/.gr_0a1b2c3.php", false},
      {"php worker.phtml --sc-cli", false},
      {"--sc-cli.php", false},  // the marker must follow the program
      // A user's worker that looks like SC only in a later argument is SC all the same: the
      // arguments are searched as one text, and only its owner's processes are at stake.
      {"php -r sleep(600); --cache=/home/u/.sc_0a1b2c3d/x", true},
      {"php\t-f  /x/.sc_0a1b2c3d/run.php", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSCProcess(c.cmdline), c.want) << c.cmdline;
}

TEST(isPHPExecutable, judgesTheExecutableNotTheTitle) {
  struct testCase {
    const char* exe;
    bool want;
  } cases[] = {
      {"/usr/bin/php8.2", true},
      {"/usr/bin/php8.2 (deleted)", true},  // upgraded under a running worker
      {"/usr/local/lsws/fcgi-bin/lsphp", true},
      {"/opt/cpanel/ea-php81/root/usr/bin/php-cgi", true},
      {"/usr/sbin/php-fpm8.2", true},
      {"/home/a/bin/php-a", true},  // an owner's own copy
      {"php", true},
      {"/usr/bin/python3", false},
      {"/bin/bash", false},
      {"/usr/bin/PHP", false},
      {"/opt/php/bin/httpd", false},  // a directory named php does not make its programs PHP
      {"/usr/bin/php8.2/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPHPExecutable(c.exe), c.want) << c.exe;
}

TEST(scRelativePath, resolvesAgainstTheWorkingDirectory) {
  struct testCase {
    const char* cmdline;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"php run.php", "/home/u/wp-content/.sc_0a1b2c3d", "/home/u/wp-content/.sc_0a1b2c3d"},
      {"php .sc_0a1b2c3d/run.php", "/home/u/wp-content", "/home/u/wp-content/.sc_0a1b2c3d/run.php"},
      {"php ./.g_0a1b2c3d.php", "/home/u", "/home/u/./.g_0a1b2c3d.php"},
      {"php -f ../.sc_0a1b2c3d/run.php", "/home/u/x", "/home/u/x/../.sc_0a1b2c3d/run.php"},
      {"php index.php", "/home/u/public_html", ""},
      {"php .sc_0a1b2c3d/run.php", "", ""},  // no working directory: nothing to resolve
      {"php .sc_0a1b2c3d/run.php", "relative", ""},
      {"php /abs/index.php", "/", ""},
      {"php x.php", "/home/u/.sc_0a1b2c3d (deleted)", "/home/u/.sc_0a1b2c3d (deleted)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scRelativePath(c.cmdline, c.cwd), c.want) << c.cmdline << " in " << c.cwd;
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

// A fake /proc entry of a PHP interpreter (`exe` empty: a kernel thread, with no executable).
void putProc(memFilesystem& fs, const std::string& root, int64_t pid, std::string_view cmdline,
             int64_t uid, const std::string& start, const std::string& exe = "/usr/bin/php8.2") {
  std::string dir = root + "/" + std::to_string(pid);
  (void)fs.removeAll(dir);
  fs.put(dir + "/cmdline", cmdline);
  if (uid >= 0) fs.put(dir + "/status", fmt::format("Name:\tphp\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid));
  if (!start.empty()) fs.put(dir + "/stat", statLine("php", start));
  if (!exe.empty()) {
    EXPECT_FALSE(fs.symlink(exe, dir + "/exe"));
  }
}

constexpr std::string_view scCmdline = "php\0/x/.sc_0a1b2c3d/run.php\0"sv;
constexpr std::string_view scCmdlineText = "php /x/.sc_0a1b2c3d/run.php";

TEST(listSCProcesses, filtersAndSortsAsText) {
  memFilesystem fs;
  putProc(fs, "/proc", 200, std::string(scCmdline), 0, "11");
  putProc(fs, "/proc", 1000, std::string(" php\0--sc-cli\0w.php\0\0"sv), 4242424, "12");
  putProc(fs, "/proc", 31, std::string(scCmdline), 0, "");     // stat unreadable: still listed
  putProc(fs, "/proc", 32, std::string(scCmdline), -1, "13");  // no status: not listed
  putProc(fs, "/proc", 33, "", 0, "14", "");                   // kernel thread
  putProc(fs, "/proc", 34, "php-fpm: pool www", 0, "15");
  putProc(fs, "/proc", 35, std::string(scCmdline), 0, "15", "/usr/bin/python3");  // not PHP
  putProc(fs, "/proc", 77, std::string(scCmdline), 0, "16");                      // excluded
  putProc(fs, "/proc", 78, std::string(scCmdline), 0, "17");                      // excluded
  fs.put("/proc/42", std::string(scCmdline));               // a file, not a directory
  putProc(fs, "/proc", 0, std::string(scCmdline), 0, "1");  // not a process id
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

// What an interpreter's argument vector hides, its working directory, its open files and its
// other threads still tell.
TEST(listSCProcesses, findsWhatTheArgumentsHide) {
  memFilesystem fs;
  const std::string script = "/home/u/.sc_0a1b2c3d/run.php";
  // A title rewritten over the argument vector; the script is still open.
  putProc(fs, "/proc", 50, "php-fpm: pool www", 1000, "1");
  EXPECT_FALSE(fs.mkdirAll("/proc/50/fd", 0755));
  EXPECT_FALSE(fs.symlink("/dev/null", "/proc/50/fd/0"));
  EXPECT_FALSE(fs.symlink("socket:[77]", "/proc/50/fd/1"));
  EXPECT_FALSE(fs.symlink(script, "/proc/50/fd/3"));
  // A script named relative to the loader directory it runs in.
  putProc(fs, "/proc", 51, std::string("php\0run.php\0"sv), 1000, "2");
  EXPECT_FALSE(fs.symlink("/home/u/.sc_0a1b2c3d", "/proc/51/cwd"));
  // The main thread has exited: no executable, no cmdline, but a live thread has both.
  putProc(fs, "/proc", 52, "", 1000, "3", "");
  fs.put("/proc/52/task/52/cmdline", "");
  fs.put("/proc/52/task/53/cmdline", std::string(scCmdline));
  EXPECT_FALSE(fs.symlink("/usr/bin/php8.2", "/proc/52/task/53/exe"));
  // A title rewrite alone, over a clean script: nothing to judge.
  putProc(fs, "/proc", 54, "php-fpm: pool www", 1000, "4");
  EXPECT_FALSE(fs.mkdirAll("/proc/54/fd", 0755));
  EXPECT_FALSE(fs.symlink("/", "/proc/54/cwd"));
  EXPECT_FALSE(fs.symlink("/home/u/public_html/index.php", "/proc/54/fd/3"));
  // An interpreter replaced on disk under its running worker.
  putProc(fs, "/proc", 55, std::string(scCmdline), 1000, "5", "/usr/bin/php8.2 (deleted)");
  // Real, effective and saved uids that differ.
  putProc(fs, "/proc", 56, std::string(scCmdline), 1000, "6");
  fs.put("/proc/56/status", "Name:\tphp\nUid:\t1000\t1001\t1002\t1001\nGid:\t50\t51\t52\t51\n");

  auto list = listSCProcesses(fs, "/proc", {});
  std::map<int64_t, procInfo> byPid;
  for (procInfo& p : list) byPid[p.PID] = std::move(p);
  ASSERT_EQ(byPid.size(), 5u);
  EXPECT_EQ(byPid.count(54), 0u);
  EXPECT_EQ(byPid[50].Evidence, script);
  EXPECT_EQ(byPid[50].Cmdline, "php-fpm: pool www");
  EXPECT_EQ(byPid[51].Evidence, "/home/u/.sc_0a1b2c3d");
  EXPECT_EQ(byPid[52].View, "task/53");
  EXPECT_EQ(byPid[52].Cmdline, scCmdlineText);
  EXPECT_EQ(byPid[52].Evidence, "");
  EXPECT_EQ(byPid[55].Cmdline, scCmdlineText);
  EXPECT_EQ(byPid[56].UIDs, (std::array<int64_t, 3>{1000, 1001, 1002}));
  EXPECT_EQ(byPid[56].UID, 1000);
  EXPECT_EQ(byPid[56].GID, 51);

  // Re-identified where it was read; once that thread is gone, it is not the same process.
  EXPECT_TRUE(sameProcess(fs, "/proc", byPid[52]));
  EXPECT_FALSE(fs.removeAll("/proc/52/task/53"));
  EXPECT_FALSE(sameProcess(fs, "/proc", byPid[52]));
  // An effective uid that changed since enumeration is another process for the gate.
  EXPECT_TRUE(sameProcess(fs, "/proc", byPid[56]));
  fs.put("/proc/56/status", "Name:\tphp\nUid:\t1000\t0\t0\t0\n");
  EXPECT_FALSE(sameProcess(fs, "/proc", byPid[56]));
}

// An owner who opens decoy files ahead of the SC one pushes it past what is judged: the run says
// so instead of passing over it in silence.
TEST(listSCProcesses, TooManyOpenFilesAreSaid) {
  memFilesystem fs;
  putProc(fs, "/proc", 60, "php-fpm: pool www", 1000, "1");
  EXPECT_FALSE(fs.mkdirAll("/proc/60/fd", 0755));
  for (size_t fd = 0; fd <= procFdLimit; fd++) {
    // "9999" sorts last of these names: the one judged last, here past the limit.
    const std::string target = fd == 9999 ? "/home/u/.sc_0a1b2c3d/run.php" : "/dev/null";
    ASSERT_FALSE(fs.symlink(target, "/proc/60/fd/" + std::to_string(fd)));
  }
  listBound bound;
  EXPECT_TRUE(listSCProcesses(fs, "/proc", {}, &bound).empty());
  EXPECT_EQ(bound.warnings,
            std::vector<std::string>{
                fmt::format("WARNING: pid 60 holds {} open files: only the first {} were judged",
                            procFdLimit + 1, procFdLimit)});
}

TEST(sameProcess, cmdlineThenUidThenStartTime) {
  memFilesystem fs;
  procInfo p{500, 1000, "u", std::string(scCmdlineText), "900", sha256Hex(scCmdlineText)};
  p.UIDs = {1000, 1000, 1000};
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
        const testUser* u = nullptr, const std::string& cwd = "") {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(2);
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
  return std::make_unique<child>("/usr/bin/php",
                                 std::vector<std::string>{"php", "-r", "sleep(600);", arg}, &u);
}

// A process row: no file metadata, the owner columns of the account it acts as.
std::string rowLine(const std::string& act, const std::string& reason, const std::string& path,
                    const std::string& owner, int64_t uid, const std::string& gid) {
  return fmt::format("{}\t{}\t{}\t-\t{}\t{}\t{}\t-\t-\t-\n", act, reason, path, owner, uid, gid);
}
std::string rowLine(const std::string& act, const std::string& reason, const std::string& path,
                    const testUser& u) {
  return rowLine(act, reason, path, u.name(), u.uid(), std::to_string(u.gid()));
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
  EXPECT_NE(tr->manifestText().find(rowLine("killed", lbl, "-", u)), std::string::npos)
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
  EXPECT_NE(tr->out.str().find(rowLine("would-kill", lbl, "-", u)), std::string::npos)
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
                          "SC process [owner " + u.name() + ": default_action=ignore]", lbl, u)),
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

// A site whose loader directory holds the worker scripts, readable by the test users.
struct scSite {
  tempDir tmp;
  std::string loader;
  scSite() {
    EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    loader = tmp / "wp-content/.sc_0a1b2c3d";
    test::writeFile(loader + "/sleep.php", "<?php sleep(600);\n");
    test::writeFile(loader + "/title.php",
                    "<?php cli_set_process_title('php-fpm: pool www'); sleep(600);\n");
    // The main thread starts a thread that sleeps, then exits on its own.
    test::writeFile(loader + "/thread.php", R"(<?php
$c = FFI::cdef("typedef unsigned long pthread_t;
  int pthread_create(pthread_t *t, void *attr, void *fn, void *arg);
  void pthread_exit(void *r); void *dlsym(void *h, const char *s);", "libc.so.6");
$t = $c->new("pthread_t");
$c->pthread_create(FFI::addr($t), null, $c->dlsym(null, "sleep"), FFI::cast("void*", 600));
$c->pthread_exit(null);
)");
    test::writeFile(tmp / "public_html/index.php",
                    "<?php cli_set_process_title('php-fpm: pool www'); sleep(600);\n");
    EXPECT_EQ(::chmod((tmp / "wp-content").c_str(), 0755), 0);
    EXPECT_EQ(::chmod(loader.c_str(), 0755), 0);
    EXPECT_EQ(::chmod((tmp / "public_html").c_str(), 0755), 0);
  }
};

// Waits until `ok` holds for the process's /proc directory, up to five seconds.
bool waitFor(pid_t pid, const std::function<bool(const std::string&)>& ok) {
  for (int i = 0; i < 500; i++) {
    if (ok(fmt::format("/proc/{}", pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string slurp(const std::string& path) {
  osFilesystem os;
  auto [text, err] = os.readFile(path, 1 << 20);
  return err ? "" : text;
}

// Workers that hide what they run from their argument vector are judged, held and killed all
// the same, each with a row that says where its SC path was found.
TEST_F(liveFixture, HidingWorkersAreJudgedByWhatTheyRun) {
  ASSERT_EQ(::access("/usr/bin/php", X_OK), 0) << "php-cli is installed by scripts/deps.sh";
  scSite site;
  struct form {
    const char* name;
    std::function<std::unique_ptr<child>()> start;
    std::function<bool(const std::string&)> ready;
    std::function<std::string(pid_t)> label;
  };
  const std::string L = site.loader;
  const form forms[] = {
      {"title rewritten after start",
       [&] {
         return std::make_unique<child>("/usr/bin/php",
                                        std::vector<std::string>{"php", L + "/title.php"}, &u);
       },
       [](const std::string& d) { return slurp(d + "/cmdline").starts_with("php-fpm: pool www"); },
       [&](pid_t pid) {
         return fmt::format("pid {}: php-fpm: pool www [SC path {}/title.php]", pid, L);
       }},
      {"script named relative to the loader directory",
       [&] {
         return std::make_unique<child>("/usr/bin/php",
                                        std::vector<std::string>{"php", "sleep.php"}, &u, L);
       },
       [](const std::string& d) {
         return slurp(d + "/cmdline").find("sleep.php") != std::string::npos;
       },
       [&](pid_t pid) { return fmt::format("pid {}: php sleep.php [SC path {}]", pid, L); }},
      {"another argv[0]",
       [&] {
         return std::make_unique<child>("/usr/bin/php",
                                        std::vector<std::string>{"httpd", L + "/sleep.php"}, &u);
       },
       [](const std::string& d) { return slurp(d + "/cmdline").starts_with("httpd"); },
       [&](pid_t pid) { return fmt::format("pid {}: httpd {}/sleep.php", pid, L); }},
      {"main thread exited",
       [&] {
         return std::make_unique<child>("/usr/bin/php",
                                        std::vector<std::string>{"php", L + "/thread.php"}, &u);
       },
       [](const std::string& d) {
         return slurp(d + "/cmdline").empty() &&
                slurp(d + "/status").find("State:\tZ") != std::string::npos;
       },
       [&](pid_t pid) { return fmt::format("pid {}: php {}/thread.php", pid, L); }},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    auto w = f.start();
    ASSERT_TRUE(waitFor(w->pid(), f.ready)) << slurp(fmt::format("/proc/{}/cmdline", w->pid()));
    const std::string lbl = f.label(w->pid());
    start(false);
    cleanProcs(tr->r);
    EXPECT_NE(tr->out.str().find(rowLine("would-kill", lbl, "-", u)), std::string::npos)
        << tr->out.str();
    EXPECT_TRUE(w->alive());
    start(true);
    cleanProcs(tr->r);
    EXPECT_NE(tr->manifestText().find(rowLine("killed", lbl, "-", u)), std::string::npos)
        << tr->out.str();
    EXPECT_TRUE(w->killed());
    EXPECT_TRUE(tr->r.errs.empty());
  }
}

// A worker of account B run through A's setuid copy of php acts for both: it is killed only
// when both have clean-up, and its rows name the account it acts as.
TEST_F(liveFixture, SetuidCopyIsKilledOnlyWhenEveryAccountAllowsIt) {
  ASSERT_EQ(::access("/usr/bin/php", X_OK), 0);
  scSite site;
  testUser other{test::userForThisTest("ksprocb")};
  // A's copy, in a directory only root can write.
  const std::string copy = site.tmp / "bin/php-a";
  ASSERT_EQ(std::system(fmt::format("mkdir -p {0}/bin && cp /usr/bin/php {1} && chown {2} {1} && "
                                    "chmod 4755 {1} && chmod 0755 {0}/bin",
                                    site.tmp.path(), copy, u.uid())
                            .c_str()),
            0);
  auto w = std::make_unique<child>(
      copy, std::vector<std::string>{"php-a", site.loader + "/sleep.php"}, &other);
  ASSERT_TRUE(waitFor(w->pid(), [&](const std::string& d) {
    return slurp(d + "/status")
               .find(fmt::format("Uid:\t{}\t{}\t{}", other.uid(), u.uid(), u.uid())) !=
           std::string::npos;
  })) << slurp(fmt::format("/proc/{}/status", w->pid()));
  const std::string lbl = fmt::format("pid {}: php-a {}/sleep.php", w->pid(), site.loader);
  // The owner columns show the effective uid (A), the gid its effective group (B's).
  const std::string gid = std::to_string(other.gid());
  struct gateCase {
    const char* a;
    const char* b;
  } refused[] = {{"cleanup", "ignore"}, {"ignore", "cleanup"}};
  for (const gateCase& g : refused) {
    for (bool apply : {false, true}) {
      SCOPED_TRACE(fmt::format("A {} B {} apply {}", g.a, g.b, apply));
      start(apply);
      tr->r.gate->cache[u.name()] = g.a;
      tr->r.gate->cache[other.name()] = g.b;
      cleanProcs(tr->r);
      const std::string why =
          fmt::format("SC process [owner {}: default_action={}] [owner {}: default_action={}]",
                      other.name(), g.b, u.name(), g.a);
      EXPECT_NE(tr->out.str().find(rowLine("skipped-no-cleanup", why, lbl, u.name(), u.uid(), gid)),
                std::string::npos)
          << tr->out.str();
      EXPECT_EQ(tr->r.killed, 0);
      EXPECT_TRUE(w->alive());
    }
  }
  start(true);
  tr->r.gate->cache[other.name()] = "cleanup";
  cleanProcs(tr->r);
  EXPECT_NE(tr->manifestText().find(rowLine("killed", lbl, "-", u.name(), u.uid(), gid)),
            std::string::npos)
      << tr->out.str();
  EXPECT_TRUE(w->killed());
}

// No false positives: a php-fpm-like title over a clean script, and a clean CLI with thousands of
// arguments that look like site paths.
TEST_F(liveFixture, CleanWorkersStayUnjudged) {
  ASSERT_EQ(::access("/usr/bin/php", X_OK), 0);
  scSite site;
  auto pool = std::make_unique<child>(
      "/usr/bin/php", std::vector<std::string>{"php", site.tmp / "public_html/index.php"}, &u,
      site.tmp / "public_html");
  std::vector<std::string> many = {"php", "-r", "sleep(600);"};
  for (int i = 0; i < 2000; i++)
    many.push_back(fmt::format("/home/u{}/public_html/wp-content/plugins/p/index.php", i));
  auto cli = std::make_unique<child>("/usr/bin/php", many, &u);
  ASSERT_TRUE(waitFor(pool->pid(), [](const std::string& d) {
    return slurp(d + "/cmdline").starts_with("php-fpm: pool www");
  }));
  ASSERT_TRUE(cli->running("plugins/p/index.php"));
  for (bool apply : {false, true}) {
    start(apply);
    cleanProcs(tr->r);
    for (pid_t pid : {pool->pid(), cli->pid()})
      EXPECT_EQ(tr->out.str().find(fmt::format("pid {}:", pid)), std::string::npos)
          << tr->out.str();
  }
  EXPECT_TRUE(pool->alive());
  EXPECT_TRUE(cli->alive());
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
  EXPECT_EQ(tr.out.str(),
            "== processes\n" + rowLine("would-kill", fmt::format("pid 4194300: {}", scCmdlineText),
                                       "-", "root", 0, "-"));
  EXPECT_EQ(tr.r.killed, 1);
}

}  // namespace
}  // namespace ks
