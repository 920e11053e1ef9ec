// The driver's stages, messages, streams and exit codes through realMain.
#include "scrubber/run/driver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/path.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/phases.hpp"
#include "support/logtext.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

struct result {
  int code;
  std::string out, err;
};

struct driverFixture : ::testing::Test {
  test::tempDir dir;
  std::string q = dir / "quarantine";
  std::string agentDir = dir / "agent";
  test::fakeAgentDir agentHome{agentDir};
  std::string savedLogDir = logDirectory;

  void SetUp() override {
    ::unsetenv("KS_LOG_DIR");
    logDirectory = dir / "log";
    test::writeFile(agentDir + "/config.json",
                    R"({"MALWARE_SCANNING":{"default_action":"cleanup"},)"
                    R"("MALWARE_CLEANUP":{"keep_original_files_days":7},)"
                    R"("PERMISSIONS":{"user_override_malware_actions":false}})");
    test::mkdirs(dir / "site");
  }
  void TearDown() override { logDirectory = savedLogDir; }

  // The path options every run gets, so nothing outside the temporary directory is touched.
  std::vector<std::string> base() {
    return {"--quarantine",   q,
            "--lock-file",    dir / "lock",
            "--flags-file",   dir / "flags.json",
            "--disable-file", dir / "disabled",
            "--agent",        test::fakeAgentDir::program,
            "--tmp-dir",      dir / "tmp",
            "--no-hints",     "--no-procs",
            "--no-shm",       "--no-metrics"};
  }

  result runMain(std::vector<std::string> extra, bool withBase = true) {
    std::vector<std::string> args = withBase ? base() : std::vector<std::string>{};
    args.insert(args.end(), extra.begin(), extra.end());
    stringWriter out, err;
    int code = realMain(args, out, err);
    return {code, out.str(), err.str()};
  }
};

TEST_F(driverFixture, ParsingComesBeforeTheRootCheck) {
  slotGuard g(slots::geteuid, [] { return 1000u; });
  result r = runMain({"--bogus"}, false);
  EXPECT_EQ(r.code, 2);
  // One line and where to look, not the whole usage text.
  EXPECT_EQ(r.err,
            "kestrel-scrubber: flag provided but not defined: -bogus\n"
            "Try 'kestrel-scrubber --help'.\n");
  EXPECT_EQ(r.out, "");

  result r2 = runMain({dir / "site"});
  EXPECT_EQ(r2.code, 2);
  EXPECT_EQ(r2.err, "kestrel-scrubber: must run as root\n");
  EXPECT_FALSE(test::exists(dir / "log"));
}

TEST_F(driverFixture, HelpExitsZeroWithoutTouchingAnything) {
  slotGuard g(slots::geteuid, [] { return 1000u; });
  result r = runMain({"--help"}, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, usageText());
  EXPECT_EQ(r.err, "");

  result v = runMain({"--version"}, false);
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, std::string("kestrel-scrubber ") + KS_VERSION + "\n");
  EXPECT_EQ(v.err, "");
  EXPECT_FALSE(test::exists(dir / "log"));
}

// The careless admin's forgotten value: no run, and nothing made at "./--dry-run".
TEST_F(driverFixture, AForgottenValueIsNotTakenFromTheNextOption) {
  result r = runMain({"--quarantine", "--dry-run", dir / "site"}, false);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "kestrel-scrubber: option --quarantine needs a value\n"
            "Try 'kestrel-scrubber --help'.\n");
  EXPECT_FALSE(test::exists("--dry-run"));
  EXPECT_FALSE(test::exists(dir / "log"));
}

TEST_F(driverFixture, BaseDirMustBeADirectoryAndLinksAreResolved) {
  test::writeFile(dir / "afile", "x");
  result r = runMain({dir / "afile"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "kestrel-scrubber: BASEDIR not a directory: " + (dir / "afile") + "\n");
  EXPECT_FALSE(test::exists(dir / "log"));

  ASSERT_EQ(::symlink((dir / "site").c_str(), (dir / "link").c_str()), 0);
  result ok = runMain({"--dry-run", "-v", dir / "link"});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("== files: " + (dir / "site") + "\n"), std::string::npos) << ok.out;

  // One owner's document root turned into a file does not stop the other sites: it is left out
  // as a run error, counted among the roots the run did not reach.
  result some = runMain({"--dry-run", dir / "afile", dir / "link"});
  EXPECT_EQ(some.code, 1) << some.out << some.err;
  // Said once: the run's ERROR line, and its copy on standard error for cron's mail.
  EXPECT_EQ(some.err, "ERROR: BASEDIR not a directory, left out: \"" + (dir / "afile") + "\"\n");
  EXPECT_NE(
      some.out.find("ERROR: BASEDIR not a directory, left out: \"" + (dir / "afile") + "\"\n"),
      std::string::npos)
      << some.out;
  EXPECT_NE(some.out.find("== files: " + (dir / "site") + "\n"), std::string::npos) << some.out;
  EXPECT_NE(some.out.find("roots=1/2 "), std::string::npos) << some.out;
  EXPECT_EQ(some.out.find("were not reached within the budget"), std::string::npos) << some.out;
  const std::string log = test::readFile(dir / "log/kestrel-scrubber.log");
  const size_t at = log.find("BASEDIR not a directory");
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("BASEDIR not a directory", at + 1), std::string::npos) << log;

  // A user's document root that is a link to root's tree is left out, the rest still runs.
  test::testUser u("ksdrvbase");
  test::mkdirs(dir / "home", 0755);
  test::chownPath(dir / "home", u.uid(), u.gid());
  ASSERT_TRUE(test::asUser(u, [&] {
    return ::symlink((dir / "site").c_str(), (dir / "home/public_html").c_str()) == 0;
  }));
  result left = runMain({"--dry-run", dir / "home/public_html", dir / "link"});
  EXPECT_EQ(left.code, 1) << left.out << left.err;
  EXPECT_EQ(left.err, "ERROR: BASEDIR passes through a user's symbolic link, left out: \"" +
                          (dir / "home/public_html") + "\"\n");
  EXPECT_NE(left.out.find("ERROR: BASEDIR passes through a user's symbolic link, left out: \"" +
                          (dir / "home/public_html") + "\"\n"),
            std::string::npos)
      << left.out;
  EXPECT_NE(left.out.find("roots=1/2 "), std::string::npos) << left.out;

  // With no usable BASEDIR at all the command line is refused, as before anything runs.
  result none = runMain({"--dry-run", dir / "home/public_html"});
  EXPECT_EQ(none.code, 2) << none.out << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "kestrel-scrubber: BASEDIR passes through a user's symbolic link, left out: " +
                (dir / "home/public_html") + "\n");
}

// A relative BASEDIR needs the working directory; once that is gone it names no directory, not
// one under "/".
TEST_F(driverFixture, RelativeBaseDirWithoutAWorkingDirectoryIsRefused) {
  test::mkdirs(dir / "cwd/etc");
  std::string errFile = dir / "stderr";
  std::vector<std::string> args = base();
  args.insert(args.end(), {"--dry-run", "etc"});
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir((dir / "cwd").c_str()) != 0 || ::rmdir("etc") != 0 ||
        ::rmdir((dir / "cwd").c_str()) != 0)
      ::_exit(100);
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    stringWriter out;
    fdWriter err(fd);
    ::_exit(realMain(args, out, err));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(test::readFile(errFile), "kestrel-scrubber: BASEDIR not a directory: etc\n");
}

TEST_F(driverFixture, DisableFileStopsEverythingElse) {
  test::writeFile(dir / "disabled", "");
  result r = runMain({dir / "site"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "kestrel-scrubber: disabled by " + (dir / "disabled") + ", nothing done\n");
  EXPECT_FALSE(test::exists(dir / "lock"));
  EXPECT_FALSE(test::exists(q));
  // The line is in the log file too.
  EXPECT_EQ(test::logAsOutput(test::readFile(dir / "log/kestrel-scrubber.log")), r.out);
}

// The log read after the fact: every line stamped, each run between its first line (id, mode,
// start, arguments) and its last (end, elapsed time, exit code), and standard error's early
// lines in it too.
TEST_F(driverFixture, EveryLogLineIsStampedAndEachRunFramed) {
  const std::string id = "20260101-000000-1";
  test::writeFile(q + "/" + id + "/manifest.tsv", manifestHeader() + "\n", 0600);
  test::writeFile(dir / "afile", "x");
  const std::string log = dir / "log/kestrel-scrubber.log";
  struct tc {
    std::string mode;
    std::vector<std::string> args;
    int code;
    std::string err;  // standard error, also in the log after the first line
  };
  const std::vector<tc> cases = {
      {"apply", {dir / "site"}, 0, ""},
      {"dry run", {"--dry-run", "-v", dir / "site"}, 0, ""},
      // The run holds no row: the restore says so, and its log says it too.
      {"restore",
       {"--restore", id},
       1,
       "kestrel-scrubber: nothing to restore: no row of run " + id +
           " is a moved or stripped entry"},
      // A BASEDIR left out is one of the run's ERROR lines: in the log as standard output
      // showed it, and on standard error only as that line's copy.
      {"dry run", {"--dry-run", dir / "afile", dir / "site"}, 1, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.args.front());
    ::unlink(log.c_str());
    result r = runMain(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // Standard error as before: the driver's line, then the copies of the ERROR lines.
    EXPECT_EQ(r.err.substr(0, c.err.empty() ? 0 : c.err.size() + 1),
              c.err.empty() ? "" : c.err + "\n");
    const std::string text = test::readFile(log);
    for (const std::string& line : test::splitLines(text))
      EXPECT_GT(test::logStampLength(line), 0u) << line;
    std::vector<std::string> lines = test::unstampedLines(text);
    ASSERT_GE(lines.size(), 3u) << text;
    std::string quoted;
    std::vector<std::string> all = base();
    all.insert(all.end(), c.args.begin(), c.args.end());
    for (const std::string& a : all) quoted += (quoted.empty() ? "" : " ") + quote(a);
    const RE2 first("== run (\\d{8}-\\d{6}-\\d+): " + RE2::QuoteMeta(c.mode) +
                    ", started \\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}[+-]\\d\\d:\\d\\d, arguments: " +
                    RE2::QuoteMeta(quoted));
    std::string runID;
    EXPECT_TRUE(RE2::FullMatch(lines.front(), first, &runID)) << lines.front();
    const RE2 last("== run " + RE2::QuoteMeta(runID) +
                   ": ended \\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}[+-]\\d\\d:\\d\\d after \\S+, "
                   "exit code " +
                   std::to_string(c.code));
    EXPECT_TRUE(RE2::FullMatch(lines.back(), last)) << lines.back();
    // Between the two: standard error's early line, then what standard output showed.
    EXPECT_EQ(test::logAsOutput(text), (c.err.empty() ? "" : c.err + "\n") + r.out);
    if (c.mode == "apply") {
      EXPECT_TRUE(test::exists(q + "/" + runID + "/manifest.tsv"));
    }
  }
}

using test::lockHolder;

TEST_F(driverFixture, LockHeldByAnotherProcess) {
  std::string lock = dir / "lock";
  lockHolder holder(lock);
  ASSERT_TRUE(holder.held());
  result r = runMain({dir / "site"});
  holder.release();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "kestrel-scrubber: another run holds " + lock + ", exiting\n");
  // Standard output alone: the log file does not get the line.
  EXPECT_EQ(test::readFile(dir / "log/kestrel-scrubber.log").find("another run holds"),
            std::string::npos);
}

// The emergency stop and a long run in progress: looking at runs still works, a restore
// ignores the kill switch and waits for the lock within its bound, then says why it gave up.
TEST_F(driverFixture, InspectionAndRestoreWorkWhenCleaningCannot) {
  const std::string id = "20260101-000000-1";
  test::writeFile(q + "/" + id + "/manifest.tsv", manifestHeader() + "\n", 0600);
  test::writeFile(dir / "disabled", "");
  result list = runMain({"--list-runs"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  result show = runMain({"--show-run", id});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("run " + id), std::string::npos) << show.out;
  // The restore itself runs (and finds the run empty).
  const std::string empty = "kestrel-scrubber: nothing to restore: no row of run " + id +
                            " is a moved or stripped entry\n";
  result undo = runMain({"--restore", id});
  EXPECT_EQ(undo.out.find("disabled by"), std::string::npos) << undo.out;
  EXPECT_EQ(undo.err, empty);
  EXPECT_FALSE(test::exists(dir / "site/x"));  // and nothing was cleaned
  ASSERT_EQ(::unlink((dir / "disabled").c_str()), 0);

  lockHolder holder(dir / "lock");
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(runMain({"--list-runs"}).code, 0);
  EXPECT_EQ(runMain({"--show-run", id}).code, 0);
  auto saved = slots::restoreLockWait;
  slots::restoreLockWait = std::chrono::milliseconds(500);
  const auto t0 = std::chrono::steady_clock::now();
  result held = runMain({"--restore", id});
  const auto waited = std::chrono::steady_clock::now() - t0;
  slots::restoreLockWait = saved;
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err,
            "kestrel-scrubber: another run holds the lock: try again when it has ended\n");
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  // Released while a restore waits: the restore goes ahead.
  slots::restoreLockWait = std::chrono::seconds(20);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.release();
  });
  result after = runMain({"--restore", id});
  later.join();
  slots::restoreLockWait = saved;
  EXPECT_EQ(after.err, empty);
}

TEST_F(driverFixture, LockFileThatIsALinkIsRefused) {
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "lock").c_str()), 0);
  result r = runMain({dir / "site"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kestrel-scrubber: lock " + (dir / "lock") + ": open " + (dir / "lock") +
                       ": too many levels of symbolic links\n");
  EXPECT_FALSE(test::exists(dir / "elsewhere"));
}

TEST_F(driverFixture, UnreadableFlagFileMakesADryRun) {
  test::writeFile(dir / "flags.json", "{not json");
  result r = runMain({dir / "site"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("WARNING: parse " + (dir / "flags.json")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; treating this as a dry run because sc_cleanup_prevent could not be "
                       "read\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("DRY RUN (--dry-run given"), std::string::npos);
  EXPECT_NE(r.out.find(" (dry run)\n"), std::string::npos);
  EXPECT_FALSE(test::exists(q));
}

TEST_F(driverFixture, ApplyRunCreatesTheRunDirectoryAndManifest) {
  result r = runMain({dir / "site"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto [entries, err] = osFilesystem().readDir(q);
  ASSERT_FALSE(err);
  // The run directory, the scan cache (no verdict in it: the files are too new) and the scan
  // cursor the finished root left.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "scan-cache");
  EXPECT_EQ(entries[2].name, "scan-cursor");
  EXPECT_EQ(test::readFile(q + "/scan-cursor"), (dir / "site") + "\n");
  std::string runDir = q + "/" + entries[0].name;
  EXPECT_EQ(test::readFile(runDir + "/manifest.tsv"),
            "action\treason\tpath\tsha256\towner\tuid\tgid\tmode\tsize\tblob\n");
  struct stat st;
  ASSERT_EQ(::stat((runDir + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((runDir + "/manifest.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stages' lines, in order.
  std::vector<std::string> want = {
      "== quarantine truncation: removing runs older than 48h0m0s\n",
      "apply mode (the default; feature flag sc_cleanup_prevent is not set in " +
          (dir / "flags.json") + "), quarantine run dir " + runDir + "\n",
      "kestrelhub config: default_action=cleanup user_override_malware_actions=false\n",
      // Runs older than the truncation age are gone whatever the agent keeps: the line says so.
      "== quarantine retention: runs are kept for 48h0m0s (quarantine_max_age, shorter than the "
      "agent's keep_original_files_days=7)\n",
      "== files: " + (dir / "site") + "\n",
      "== database: not implemented (run with -v for the manual clean-up commands)\n",
      "== summary: roots=1/1 moved=0 moved-dirs=0 infected=0 stripped=0 restored=0 killed=0 shm=0 "
      "skipped-no-cleanup=0 skipped-no-space=0 skipped-lookalikes=0 purged-runs=0 mrs=0/0 "
      "rescan=0/0 surface=0/0 budget-exceeded=false interrupted=false exec-timeouts=0 errors=0 "
      "unentered=0 "
      "row-capped=0 excluded=0\n",
      "manifest: " + runDir + "/manifest.tsv\n",
  };
  size_t at = 0;
  for (const auto& line : want) {
    size_t p = r.out.find(line, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << line << "in:\n" << r.out;
    at = p + line.size();
  }
  EXPECT_EQ(test::logAsOutput(test::readFile(dir / "log/kestrel-scrubber.log")), r.out);
}

TEST_F(driverFixture, UnusableGateAndNoBaseDir) {
  ::unlink((agentDir + "/config.json").c_str());
  result r = runMain({"--no-files", "--no-procs", "--no-shm"}, true);
  // --no-hints without a BASEDIR is rejected before anything runs.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "kestrel-scrubber: a BASEDIR is required when --no-hints is given\n"
            "Try 'kestrel-scrubber --help'.\n");

  std::vector<std::string> args = base();
  args.erase(std::find(args.begin(), args.end(), "--no-hints"));  // hints on
  args.push_back("-v");
  stringWriter out, err;
  int code = realMain(args, out, err);
  EXPECT_EQ(code, 0) << out.str();
  const std::string s = out.str();
  EXPECT_NE(s.find("WARNING: cannot read kestrelhub-agent config: cleanup-enabled state "
                   "unknown, every owner is treated as not enabled\n"),
            std::string::npos);
  EXPECT_NE(s.find("== quarantine retention skipped: agent config unavailable, "
                   "keep_original_files_days unknown\n"),
            std::string::npos);
  EXPECT_NE(s.find("no BASEDIR given and no RS hints: file scan has nothing to do\n"),
            std::string::npos);
  // -v prints the database note's manual commands with a single percent sign.
  EXPECT_NE(s.find("    wp option list --search='sc_%' --field=option_name | xargs -n1 wp "
                   "option delete\n"),
            std::string::npos);
}

// --show-run goes before --list-runs, and both before --restore; none of them cleans.
TEST_F(driverFixture, InspectionModesTakeTurnsAndNeverClean) {
  test::mkdirs(q + "/20260101-000000-1");
  test::writeFile(q + "/20260101-000000-1/manifest.tsv", "header\n");
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--show-run", "../x", "--list-runs"}, 2, "", "kestrel-scrubber: invalid run id \"../x\"\n"},
      {{"--show-run", "20260101-000000-1", "--list-runs"},
       0,
       "run 20260101-000000-1: 0 manifest rows\n",
       ""},
      {{"--list-runs", "--restore", "../bad"},
       0,
       "20260101-000000-1\tmoved_files=0\tmoved_dirs=0\tstripped=0\tinfected=0\tkilled=0\tshm=0"
       "\trestored=0\trefused=0\n",
       ""},
      {{"--restore", "../bad"}, 1, "", "kestrel-scrubber: invalid run id \"../bad\"\n"},
      {{"--restore", "20260101-000000-1"},
       1,
       "",
       "kestrel-scrubber: nothing to restore: no row of run 20260101-000000-1 is a moved or "
       "stripped entry\n"},
      {{"--restore", "20260101-000000-2"},
       2,
       "",
       "kestrel-scrubber: no run 20260101-000000-2 in " + q + " (see --list-runs)\n"},
      {{"--show-run", "20260101-000000-2"},
       2,
       "",
       "kestrel-scrubber: no run 20260101-000000-2 in " + q + " (see --list-runs)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(dir / "site");
    result r = runMain(args);
    EXPECT_EQ(r.code, c.code) << args[0];
    EXPECT_EQ(r.out, c.out) << args[0];
    EXPECT_EQ(r.err, c.err) << args[0];
  }
}

// A retention age that cannot be read keeps every run: falling back to a default could purge
// for good what the admin meant to keep for 30 days. Dry runs alike.
TEST_F(driverFixture, UnreadableTruncationAgeTruncatesNothing) {
  test::writeFile(dir / "flags.json",
                  R"({"params":{"sc_cleanup_workaround":["quarantine_max_age=30d"]}})");
  test::mkdirs(q + "/20200101-000000-1/files");
  for (const char* mode : {"--dry-run", "-v"}) {
    result r = runMain({mode, dir / "site"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("WARNING: feature-flag param quarantine_max_age=\"30d\": not a duration "
                         "of zero or more (hours, for example \"720h\" for 30 days): no quarantine "
                         "truncation in this run\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("== quarantine truncation skipped: quarantine_max_age could not be read"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(test::exists(q + "/20200101-000000-1")) << mode;
  }
}

// Two runs in one second with the same pid (each the first process of a fresh PID namespace)
// would share a run id: the second gets its own directory, and the first one's manifest is
// never opened again.
TEST_F(driverFixture, RunDirectoryIsNeverSharedWithAnEarlierRun) {
  const timePoint t = std::chrono::system_clock::now();
  slotGuard g(slots::now, [t] { return t; });
  const std::string id = makeRunID(t, static_cast<int>(::getpid()));
  test::writeFile(q + "/" + id + "/manifest.tsv", "the earlier run's rows\n", 0600);
  test::writeFile(q + "/" + id + "1/manifest.tsv", "and another's\n", 0600);
  result r = runMain({dir / "site"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(test::readFile(q + "/" + id + "/manifest.tsv"), "the earlier run's rows\n");
  EXPECT_EQ(test::readFile(q + "/" + id + "1/manifest.tsv"), "and another's\n");
  EXPECT_TRUE(startsWith(test::readFile(q + "/" + id + "2/manifest.tsv"), "action\treason\t"));
  EXPECT_NE(r.out.find("quarantine run dir " + q + "/" + id + "2"), std::string::npos) << r.out;
}

// --reopen-log signals only the lock's holder, only when it is this program and blocks the
// signal: a process that would die of it (a run still starting, anything else holding the
// lock) is left alone.
TEST_F(driverFixture, ReopenLogSignalsOnlyAReadyLockHolder) {
  const std::string lock = dir / "lock";
  EXPECT_EQ(runMain({"--reopen-log", "--lock-file", lock}, false).code, 0) << "no lock file";
  test::writeFile(lock, "12345\n", 0600);
  result free = runMain({"--reopen-log", "--lock-file", lock}, false);
  EXPECT_EQ(free.code, 0);
  EXPECT_NE(free.out.find("no run holds " + lock), std::string::npos) << free.out;

  // A holder of the lock that records its pid; `ready` blocks SIGUSR1 first and exits 42 when
  // it gets it, the other would be killed by it.
  auto holder = [&](bool ready) {
    int ready_pipe[2];
    EXPECT_EQ(::pipe(ready_pipe), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      ::sigprocmask(ready ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
      lockResult l = lockRun(lock);
      if (!l.acquired) ::_exit(3);
      (void)!::write(ready_pipe[1], "x", 1);
      if (ready) {
        // As the program waits for it: through a signalfd, the signal staying blocked (a
        // sigtimedwait would unblock it while it waits).
        int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
        struct pollfd pfd = {sfd, POLLIN, 0};
        ::_exit(sfd >= 0 && ::poll(&pfd, 1, 10000) == 1 ? 42 : 4);
      }
      ::sleep(3);
      ::_exit(5);
    }
    ::close(ready_pipe[1]);
    char c;
    EXPECT_EQ(::read(ready_pipe[0], &c, 1), 1);
    ::close(ready_pipe[0]);
    return pid;
  };
  auto exitOf = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };

  pid_t notReady = holder(false);
  result skipped = runMain({"--reopen-log", "--lock-file", lock}, false);
  EXPECT_EQ(skipped.code, 0);
  EXPECT_NE(skipped.out.find("is not a run of this program ready for the signal, no signal sent"),
            std::string::npos)
      << skipped.out;
  EXPECT_EQ(exitOf(notReady), 5) << "the holder that does not block the signal was sent it";

  pid_t ready = holder(true);
  result sent = runMain({"--reopen-log", "--lock-file", lock}, false);
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_NE(sent.out.find(fmt::format("asked run {} to reopen its log", ready)), std::string::npos)
      << sent.out;
  EXPECT_EQ(exitOf(ready), 42);

  // A lock file another account could have written is no source of pids for root.
  test::writeFile(lock, "1\n", 0600);
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  result foreign = runMain({"--reopen-log", "--lock-file", lock}, false);
  EXPECT_EQ(foreign.code, 1);
  EXPECT_NE(foreign.err.find("not a lock file of root's, no signal sent"), std::string::npos);
}

TEST_F(driverFixture, TuningBudgetAndTruncationAge) {
  test::writeFile(dir / "flags.json", R"({"params":{"sc_cleanup_workaround":["max_duration=45m",)"
                                      R"("quarantine_max_age=0"]}})");
  // An old run of the quarantine, removed by quarantine_max_age=0 even in a dry run.
  test::mkdirs(q + "/20200101-000000-1/files");
  result r = runMain({"--dry-run", dir / "site"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("== quarantine truncation: quarantine_max_age=0, removing every previous "
                       "run\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("purged-runs=1 "), std::string::npos) << r.out;
  EXPECT_FALSE(test::exists(q + "/20200101-000000-1"));
}

TEST_F(driverFixture, DryRunSkipsRetentionAndTheManifestLine) {
  result r = runMain({"--dry-run", dir / "site"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("DRY RUN (--dry-run given, or feature flag 'sc_cleanup_prevent' is set in " +
                       (dir / "flags.json") +
                       "): none of this host's files will be changed (the "
                       "quarantine is still truncated, see above). Quarantine would be " +
                       q + "/"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("== quarantine retention"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("manifest: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" errors=0 unentered=0 row-capped=0 excluded=0 (dry run)\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(test::exists(q));
}

// The tuned budget applies only when --max-duration was not given; a 1ns budget is spent before
// the scan looks at anything.
TEST_F(driverFixture, TunedBudgetUnlessTheCommandLineSetsOne) {
  test::writeFile(dir / "flags.json",
                  R"({"params":{"sc_cleanup_workaround":["max_duration=1ns"]}})");
  const std::string warning =
      "WARNING: the file scan's 1ns share of the 1ns budget is spent (the rest is the hand-off "
      "reserve), stopping the scan; the remaining roots go to the next run\n";
  result tuned = runMain({"--dry-run", dir / "site"});
  EXPECT_EQ(tuned.code, 0);
  EXPECT_NE(tuned.out.find(warning), std::string::npos) << tuned.out;
  EXPECT_NE(tuned.out.find(" budget-exceeded=true "), std::string::npos) << tuned.out;

  result given = runMain({"--dry-run", "--max-duration", "20m", dir / "site"});
  EXPECT_EQ(given.code, 0);
  EXPECT_EQ(given.out.find("WARNING: the file scan"), std::string::npos) << given.out;
  EXPECT_NE(given.out.find(" budget-exceeded=false "), std::string::npos) << given.out;
}

// exec_timeout is the deadline of the gate's calls, and a cut-off call counts in the summary.
TEST_F(driverFixture, TunedExecTimeoutCutsTheGateCallOff) {
  test::writeFile(dir / "flags.json",
                  R"({"params":{"sc_cleanup_workaround":["exec_timeout=300ms"]}})");
  test::writeFile(agentDir + "/delay.config", "5");
  const std::string agent = test::fakeAgentDir::program;
  result r = runMain({"--dry-run", dir / "site"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("WARNING: " + agent + " config show cut off (" + agent +
                       " timed out after 300ms: context deadline exceeded): cleanup is skipped "
                       "for every owner\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARNING: cannot read kestrelhub-agent config"), std::string::npos);
  EXPECT_NE(r.out.find(" exec-timeouts=1 errors=0 unentered=0 row-capped=0 excluded=0 (dry run)\n"),
            std::string::npos)
      << r.out;
}

TEST_F(driverFixture, LockAndRunDirectoryFailuresExitOne) {
  {
    slotGuard g(slots::flockFn, [](int, int) {
      errno = ENOLCK;
      return -1;
    });
    result r = runMain({dir / "site"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kestrel-scrubber: lock " + (dir / "lock") + ": no locks available\n");
    EXPECT_EQ(r.out, "");
  }
  // A quarantine root that is a file: the run directory cannot be made.
  test::writeFile(q, "not a directory");
  result r = runMain({dir / "site"});
  EXPECT_EQ(r.code, 1);
  // The truncation's ERROR line comes first, copied from the run's output.
  const std::string head = "ERROR: quarantine " + q + " cannot be read, nothing purged: open " + q +
                           ": not a directory\nkestrel-scrubber: cannot create " + q + "/";
  const std::string tail = ": mkdir " + q + ": not a directory\n";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  EXPECT_EQ(r.out.find("== summary"), std::string::npos) << r.out;
}

// A manifest whose header cannot be written is a manifest that cannot be created. The write
// fails for real: a child with no room to grow any file (pipes are not files).
TEST_F(driverFixture, ManifestHeaderThatCannotBeWrittenExitsOne) {
  std::vector<std::string> args = base();
  args.push_back(dir / "site");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    struct rlimit none = {0, 0};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &none) != 0)
      ::_exit(100);
    stringWriter out, err;
    int code = realMain(args, out, err);
    std::string text = (out.str().find("== summary") != std::string::npos ? "S" : "-") + err.str();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(code);
  }
  ::close(report[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  const std::string head = "-kestrel-scrubber: cannot create manifest: write " + q + "/";
  const std::string tail = "/manifest.tsv: file too large\n";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

// A log that cannot be opened costs the run its log, nothing else: one line says so.
TEST_F(driverFixture, WithoutALogFileTheRunPrintsToStandardOutputAlone) {
  test::writeFile(dir / "notadir", "");
  logDirectory = dir / "notadir/log";
  result r = runMain({"--dry-run", dir / "site"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "kestrel-scrubber: log " + (dir / "notadir/log") +
                       "/kestrel-scrubber.log: mkdir " + (dir / "notadir") +
                       ": not a directory, continuing without a log file\n");
  EXPECT_NE(r.out.find("== summary: "), std::string::npos) << r.out;
}

// The splay delay comes before the lock; --list-runs and --restore skip it, --show-run does not.
TEST_F(driverFixture, SplayIsSkippedForInspectionAndRestore) {
  struct {
    std::vector<std::string> args;
    bool sleeps;
    int code;
  } cases[] = {
      {{"--list-runs"}, false, 0},
      {{"--restore", "20260101-000000-1"}, false, 2},  // no such run
      {{"--show-run", "20260101-000000-1", "--list-runs"}, false, 2},
      {{"--show-run", "20260101-000000-1"}, false, 2},  // no such run, and no wait to say so
      {{"--dry-run"}, true, 0},                         // a clean-up run spreads the load
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    std::vector<std::string> args = base();
    args.insert(args.end(), {"--splay", "10000h"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir / "site");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      stringWriter out, err;
      ::_exit(realMain(args, out, err));
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 300 && done == 0; i++) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) ::usleep(10000);
    }
    if (c.sleeps) {
      EXPECT_EQ(done, 0) << "did not sleep";
    } else {
      EXPECT_EQ(done, pid) << "slept";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code);
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// Remote requests are announced and their runs kept from every purge.
TEST_F(driverFixture, RemoteRestoreRequestsAreAnnouncedAndSpared) {
  test::writeFile(dir / "flags.json",
                  R"({"flags":["sc_cleanup_restore"],"params":{)"
                  R"("sc_cleanup_restore":["20200101-000000-1:/srv/a.php","bad id"],)"
                  R"("sc_cleanup_workaround":["quarantine_max_age=0"]}})");
  test::mkdirs(q + "/20200101-000000-1/files");
  test::mkdirs(q + "/20200101-000000-2/files");
  result r = runMain({"-v", dir / "site"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("== remote restore requests (feature flag sc_cleanup_restore): 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  nothing left to restore\n"), std::string::npos);
  EXPECT_NE(r.out.find("== quarantine retention: runs are kept until the next run "
                       "(quarantine_max_age, shorter than the agent's "
                       "keep_original_files_days=7)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" purged-runs=1 "), std::string::npos) << r.out;
  EXPECT_TRUE(test::exists(q + "/20200101-000000-1"));
  EXPECT_FALSE(test::exists(q + "/20200101-000000-2"));
}

TEST(Execute, RemoteRequestsNameTheirRunsAsRequested) {
  test::tempDir dir;
  test::testRun tr{dir.path(), false};
  tr.r.opt.hints = tr.r.opt.files = tr.r.opt.procs = tr.r.opt.shm = false;
  tr.r.restore.restoreReqs = {{"20200101-000000-1", ""}, {"20200101-000000-2", "/srv/a.php"}};
  EXPECT_EQ(execute(tr.r), 0);
  EXPECT_EQ(tr.r.requestedRuns, (std::set<std::string>{"20200101-000000-1", "20200101-000000-2"}));
}

TEST(RunID, Layout) {
  // The id is the local time: POSIX zone strings need no zone files on the machine.
  const timePoint midDecember{std::chrono::seconds(1797329700)};  // 2026-12-15 10:15:00 UTC
  const timePoint newYearsEve{std::chrono::seconds(1798747200)};  // 2026-12-31 20:00:00 UTC
  struct {
    const char* tz;
    timePoint t;
    int pid;
    const char* id;
  } cases[] = {
      {"UTC", midDecember, 4242, "20261215-101500-4242"},
      {"UTC", newYearsEve + std::chrono::milliseconds(999), 7, "20261231-200000-7"},
      {"XST-5:30", midDecember, 4242, "20261215-154500-4242"},
      {"XST-5:30", newYearsEve, 4242, "20270101-013000-4242"},
      {"XST+5", midDecember, 123456, "20261215-051500-123456"},
  };
  for (const auto& c : cases) {
    test::tzGuard tz(c.tz);
    EXPECT_EQ(makeRunID(c.t, c.pid), c.id) << c.tz;
  }
}

}  // namespace
}  // namespace ks
