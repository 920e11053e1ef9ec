/*
 * Tests the command runner and the cleanup gate built on it. runCommandOS runs generated bash
 * scripts to check output capture, argument passing, failure messages, deadlines, stop requests
 * and the output cap. parseAgentConfig decodes the agent's JSON. gateTest drives loadGate, enabled
 * and ownerAction through a fake agent: each test writes files into the agent directory
 * (config.json, users/<owner>.json, exit.*, delay.*, hold.config) and reads back invocations.log,
 * which holds one line per call. runAgentTest checks which agent runAgent picks and how it counts
 * calls that are cut off. Many tests finish by checking that no descriptor or child process was
 * left behind.
 */
#include "scrubber/config/gate.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/slots.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

using test::fakeAgent;

// Every child of this process has been reaped.
void expectNoChildren() {
  // errno is cleared first so that a leftover ECHILD from an earlier call cannot make the check
  // pass.
  errno = 0;
  // With pid -1 and WNOHANG, waitpid fails with ECHILD only when no child exists at all. A running
  // child would give 0 and an unreaped zombie would give its pid.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool processGone(pid_t pid) {
  // Signal 0 only tests whether the pid exists, so a failure means the process is already fully
  // gone.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = test::readFile(fmt::format("/proc/{}/stat", pid));
  // The command name in /proc/<pid>/stat is in parentheses and may itself contain ')' or blanks,
  // so the last ')' is used. The state letter follows one blank after it, e.g. "812 (sleep) Z 1
  // ..." compares equal to ") Z".
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
}

// Returns -1 when the file is empty or not a number, for example when the script never wrote it.
// Callers assert a positive pid before using it.
pid_t readPid(const std::string& path) {
  int64_t pid = 0;
  if (!parseInt64(trimSpace(test::readFile(path)), pid)) return -1;
  return static_cast<pid_t>(pid);
}

double secondsSince(steadyClock::time_point t) {
  return std::chrono::duration<double>(steadyClock::now() - t).count();
}

class runnerTest : public ::testing::Test {
 protected:
  // Writes an executable bash script into the temporary directory and returns its path, which the
  // tests pass as the command.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir / name;
    test::writeFile(path, "#!/bin/bash\n" + body, 0755);
    return path;
  }
  test::tempDir dir;
};

TEST_F(runnerTest, capturesOutputExactlyWhileDrainingStandardError) {
  // Two mebibytes on standard error before the output: a runner that does not drain it
  // concurrently leaves the child blocked until the deadline.
  std::string cmd = script("out.sh",
                           "head -c 2097152 /dev/zero >&2\n"
                           "printf 'line one\\n\\0bin\\xff\\n'\n"
                           "head -c 300000 /dev/zero | tr '\\0' x\n"
                           "printf 'end'\n");
  // Baseline count, so that any pipe end the runner fails to close shows up as a difference at the
  // end.
  int fdsBefore = test::openDescriptors();
  auto start = steadyClock::now();
  commandResult res = runCommandOS(10s, cmd, {});
  // Well under the 10s deadline, so a child stalled on a full standard error pipe would fail here
  // rather than pass late.
  EXPECT_LT(secondsSince(start), 5.0);
  ASSERT_TRUE(res.err.ok()) << res.err.text();
  // The explicit length 15 is needed because the literal contains a NUL; without it the string
  // would stop after "line one\n". The count is 9 for "line one\n", 1 for the NUL, 3 for "bin", 1
  // for \xff and 1 for "\n".
  std::string want = std::string("line one\n\0bin\xff\n", 15) + std::string(300000, 'x') + "end";
  // Compared as a whole but never printed: a failure would dump 300 kB.
  EXPECT_EQ(res.output.size(), want.size());
  EXPECT_TRUE(res.output == want);
  EXPECT_EQ(test::openDescriptors(), fdsBefore);
  expectNoChildren();
}

TEST_F(runnerTest, childHasNullInputOwnGroupArgumentsAndNoBlockedSignals) {
  // Arguments with blanks stay whole; the script's process group is its own process id.
  std::string cmd = script("env.sh",
                           "printf '%s|' \"$@\"; echo\n"
                           "read -r line; echo \"read=$? line=$line\"\n"
                           "read -r _ _ _ _ pgrp _ </proc/$$/stat\n"
                           "[ \"$pgrp\" = \"$$\" ] && echo own-group\n"
                           "grep '^SigBlk:' /proc/self/status\n");
  // The empty argument must arrive as its own argument, so it prints as the "||" in the expected
  // head.
  commandResult res = runCommandOS(10s, cmd, {"a b", "", "--c"});
  ASSERT_TRUE(res.err.ok()) << res.err.text();
  // "read=1" with an empty line shows that standard input is at end of file at once. A child
  // reading an inherited terminal or pipe would block or read data instead.
  std::string head = "a b||--c|\nread=1 line=\nown-group\nSigBlk:\t";
  ASSERT_TRUE(startsWith(res.output, head)) << res.output;
  // This process blocks SIGUSR1 for its log reopen task; a child must not inherit that.
  uint64_t blocked = std::stoull(res.output.substr(head.size()), nullptr, 16);
  EXPECT_EQ(blocked & (uint64_t{1} << (SIGUSR1 - 1)), 0u) << res.output;
}

TEST_F(runnerTest, looksUpCommandWithoutSlashOnPath) {
  // The command has no slash, so the runner must search PATH for it.
  commandResult res = runCommandOS(10s, "sh", {"-c", "echo found"});
  ASSERT_TRUE(res.err.ok()) << res.err.text();
  EXPECT_EQ(res.output, "found\n");
}

TEST_F(runnerTest, reportsTheCommandsOwnFailures) {
  struct tc {
    std::string name;
    std::string command;  // empty: a script with `body`
    std::string body;
    std::string want;
    std::string output;
  };
  // The exit-status case keeps the output printed before the failure, and the signal cases name
  // the signal. The last two fail before anything runs, with different texts for a failed PATH
  // lookup and a missing explicit path.
  std::vector<tc> cases = {
      {"exit status", "", "echo partial\nexit 3\n", "exit status 3", "partial\n"},
      {"killed by a signal", "", "kill -KILL $$\n", "signal: killed", ""},
      {"terminated by a signal", "", "kill -TERM $$\n", "signal: terminated", ""},
      {"not on the search path", "ks-no-such-command", "",
       "exec: \"ks-no-such-command\": executable file not found in $PATH", ""},
      {"missing path", dir / "absent/cmd", "",
       "fork/exec " + (dir / "absent/cmd") + ": no such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty command means the case's body is written as a script.
    std::string cmd = c.command.empty() ? script("fail.sh", c.body) : c.command;
    int fdsBefore = test::openDescriptors();
    commandResult res = runCommandOS(10s, cmd, {});
    EXPECT_EQ(res.err.text(), c.want);
    EXPECT_FALSE(timedOut(res.err));
    EXPECT_EQ(res.output, c.output);
    EXPECT_EQ(test::openDescriptors(), fdsBefore);
    expectNoChildren();
  }
}

TEST_F(runnerTest, deadlineKillsTheWholeProcessGroup) {
  std::string pidFile = dir / "grandchild.pid";
  // The background sleep is a grandchild in the script's process group. Its pid is saved so the
  // test can check that the group kill reached it too.
  std::string cmd =
      script("sleeper.sh", "sleep 30 &\necho $! >" + pidFile + "\necho started\nsleep 30\n");
  auto start = steadyClock::now();
  commandResult res = runCommandOS(300ms, cmd, {});
  double took = secondsSince(start);
  // The lower bound shows the deadline is not cut short; the upper bound shows the kill did not
  // wait for either sleep 30.
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(res.err.text(), cmd + " timed out after 300ms: context deadline exceeded");
  EXPECT_TRUE(timedOut(res.err));
  // Output printed before the kill is still returned along with the timeout error.
  EXPECT_EQ(res.output, "started\n");
  pid_t grandchild = readPid(pidFile);
  ASSERT_GT(grandchild, 0);
  // The group's SIGKILL reached the grandchild too; give the kernel a moment to finish it.
  for (int i = 0; i < 100 && !processGone(grandchild); ++i) ::usleep(10000);
  EXPECT_TRUE(processGone(grandchild));
  expectNoChildren();
}

// Ctrl-C while the agent runs: its whole group ends (SIGTERM, then SIGKILL for whoever ignores
// that) within the grace, and no further command is started.
TEST_F(runnerTest, aStopRequestEndsTheWholeGroupWithinTheGrace) {
  // A false result means the handlers were installed. They stay in place through the loop and are
  // reset to the defaults at the end.
  ASSERT_FALSE(installStopHandlers());
  struct tc {
    std::string name;
    std::string body;
    double atLeast;  // seconds after the request
  };
  // In the second case both the script and its background subshell ignore SIGTERM, so only the
  // later SIGKILL ends them. The 0.9s lower bound shows that the runner waits after SIGTERM
  // instead of sending SIGKILL at once.
  std::vector<tc> cases = {
      {"ends on SIGTERM", "sleep 30 &\necho $! >PID\necho started\nsleep 30\n", 0.0},
      {"ignores SIGTERM",
       "trap '' TERM\n(trap '' TERM; sleep 30) &\necho $! >PID\necho started\n"
       "while :; do sleep 0.1; done\n",
       0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the stop state of the previous case; otherwise this case's runCommandOS would be
    // refused at once as stopped.
    resetStop();
    // The old pid file is removed just below so the ctrlC thread waits for this case's script
    // instead of firing on the previous case's file.
    std::string pidFile = dir / "member.pid";
    ::unlink(pidFile.c_str());
    std::string body = c.body;
    // Replaces the PID placeholder, which appears once in each body, with the real file path.
    body.replace(body.find("PID"), 3, pidFile);
    std::string cmd = script("stopped.sh", body);
    // Waits up to 5s (500 × 10ms) for the script to write its pid, then 100ms more so the script
    // reaches its sleep, then signals this process as Ctrl-C would.
    std::thread ctrlC([&] {
      for (int i = 0; i < 500 && !test::exists(pidFile); ++i) ::usleep(10000);
      ::usleep(100000);
      ::kill(::getpid(), SIGINT);
    });
    auto start = steadyClock::now();
    commandResult res = runCommandOS(60s, cmd, {});
    // Joined before the checks so the thread, which captures locals by reference, cannot outlive
    // them.
    ctrlC.join();
    const double took = secondsSince(start);
    EXPECT_TRUE(is(res.err, errStopped())) << res.err.text();
    EXPECT_FALSE(timedOut(res.err));
    EXPECT_EQ(res.err.text(), cmd + " ended: the run was interrupted: interrupted");
    EXPECT_LT(took, 4.0);
    EXPECT_GE(took, c.atLeast);
    // The background member's pid shows whether the stop reached the whole group and not just the
    // script.
    pid_t member = readPid(pidFile);
    ASSERT_GT(member, 0);
    for (int i = 0; i < 100 && !processGone(member); ++i) ::usleep(10000);
    EXPECT_TRUE(processGone(member));
    expectNoChildren();
    // The stop state records which signal caused it.
    EXPECT_EQ(stopSignal(), SIGINT);
    // Once stopping, nothing new is started.
    std::string marker = dir / "ran";
    // After a stop the runner refuses new commands. The missing marker proves the script was never
    // started, not merely that its result was discarded.
    commandResult next = runCommandOS(10s, script("touch.sh", "touch " + marker + "\n"), {});
    EXPECT_TRUE(is(next.err, errStopped()));
    EXPECT_FALSE(test::exists(marker));
  }
  // Restores the stop state and the default signal actions so later tests in this process are
  // unaffected.
  resetStop();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

// Durations print as hours, minutes and seconds: 5 minutes becomes "5m0s", and 0 becomes "0s" as
// in the next test.
TEST_F(runnerTest, deadlineErrorUsesTheDurationPrintForm) {
  EXPECT_EQ(deadlineError("kestrelhub-agent", 5min).text(),
            "kestrelhub-agent timed out after 5m0s: context deadline exceeded");
  EXPECT_TRUE(timedOut(deadlineError("a", 1s)));
  // timedOut still sees the timeout through a wrap, and a pipe-open error counts as a timeout.
  EXPECT_TRUE(timedOut(error::wrap("shield list", pipeOpenError("a"))));
  // An error that only carries the same text is not a timeout, so detection depends on how the
  // error was made, not on its message.
  EXPECT_FALSE(timedOut(error::make("context deadline exceeded")));
  EXPECT_FALSE(timedOut(error()));
}

// A zero deadline is reported as a timeout at once, and the script is never started.
TEST_F(runnerTest, nonPositiveDeadlineStartsNothing) {
  std::string marker = dir / "ran";
  std::string cmd = script("touch.sh", "touch " + marker + "\n");
  commandResult res = runCommandOS(0s, cmd, {});
  EXPECT_EQ(res.err.text(), cmd + " timed out after 0s: context deadline exceeded");
  EXPECT_FALSE(test::exists(marker));
}

// The background subshell sends its standard output to /dev/null, so it holds only the inherited
// standard error. The runner must return once standard output closes instead of waiting for that
// holder.
TEST_F(runnerTest, backgroundHolderOfStandardErrorOnlyDoesNotDelay) {
  std::string pidFile = dir / "holder.pid";
  std::string cmd =
      script("errhold.sh", "(sleep 30 >/dev/null) &\necho $! >" + pidFile + "\necho done\n");
  auto start = steadyClock::now();
  commandResult res = runCommandOS(10s, cmd, {});
  EXPECT_LT(secondsSince(start), 2.0);
  EXPECT_TRUE(res.err.ok()) << res.err.text();
  EXPECT_EQ(res.output, "done\n");
  // The runner leaves this holder running, so the test kills it to stop a stray sleep 30.
  if (pid_t holder = readPid(pidFile); holder > 0) ::kill(holder, SIGKILL);
}

TEST_F(runnerTest, outputUpToTheCapIsKeptAndMoreIsAFailure) {
  // Exactly 64 MiB, which equals maxCommandOutput, is accepted in full.
  std::string exact = script("exact.sh", "dd if=/dev/zero bs=1M count=64 status=none\n");
  commandResult res = runCommandOS(20s, exact, {});
  EXPECT_TRUE(res.err.ok()) << res.err.text();
  EXPECT_EQ(res.output.size(), maxCommandOutput);

  // At 70 MiB the output exceeds the 67108864-byte cap. That is a failure of its own kind, not a
  // timeout, and the first 67108864 bytes are still kept.
  std::string flood = script("flood.sh", "dd if=/dev/zero bs=1M count=70 status=none\n");
  res = runCommandOS(20s, flood, {});
  EXPECT_EQ(res.err.text(), flood + " printed more than 67108864 bytes");
  EXPECT_FALSE(timedOut(res.err));
  EXPECT_EQ(res.output.size(), maxCommandOutput);
  expectNoChildren();
}

// Each case decodes one JSON text. Failures must carry the "decode agent config: " prefix and
// leave no partial result.
TEST(parseAgentConfigTest, decodesKnownKeysAndRejectsWrongTypes) {
  struct tc {
    std::string name;
    std::string json;
    bool fails;
    agentConfigResult want;
  };
  // keepDays of -3 is kept as written: the parser does no range checks, and replacing non-positive
  // values with defaults is left to the gate.
  agentConfigResult full;
  full.defaultAction = "cleanup";
  full.sendsFiles = true;
  full.maxUpload = 5000;
  full.maxScan = 2048;
  full.keepDays = -3;
  full.userOverride = true;
  // The "over 64 bits" value is 2^63, one more than the largest signed 64-bit integer. Lowercase
  // section names are not matched, so they decode to nothing rather than failing.
  std::vector<tc> cases = {
      {"every key, action lowered, other keys ignored",
       R"({"MALWARE_SCANNING":{"default_action":"CleanUP","sends_file_for_analysis":true,
           "max_mrs_upload_file":5000,"max_signature_size_to_scan":2048,"extra":[1]},
           "MALWARE_CLEANUP":{"keep_original_files_days":-3},
           "PERMISSIONS":{"user_override_malware_actions":true},"OTHER":{"x":1}})",
       false, full},
      {"empty object", "{}", false, {}},
      {"nulls leave zero values",
       R"({"MALWARE_SCANNING":{"default_action":null},"PERMISSIONS":null})",
       false,
       {}},
      {"keys are matched exactly",
       R"({"malware_scanning":{"default_action":"cleanup"}})",
       false,
       {}},
      {"not JSON", "default_action=cleanup", true, {}},
      {"trailing text", R"({} {})", true, {}},
      {"top level array", "[]", true, {}},
      {"section not an object", R"({"MALWARE_SCANNING":"cleanup"})", true, {}},
      {"action not text", R"({"MALWARE_SCANNING":{"default_action":1}})", true, {}},
      {"flag not bool", R"({"MALWARE_SCANNING":{"sends_file_for_analysis":"true"}})", true, {}},
      {"size a fraction", R"({"MALWARE_SCANNING":{"max_mrs_upload_file":1.5}})", true, {}},
      {"size over 64 bits",
       R"({"MALWARE_SCANNING":{"max_mrs_upload_file":9223372036854775808}})",
       true,
       {}},
      {"days as text", R"({"MALWARE_CLEANUP":{"keep_original_files_days":"14"}})", true, {}},
      {"override as number", R"({"PERMISSIONS":{"user_override_malware_actions":1}})", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentConfigResult got = parseAgentConfig(c.json);
    // The error converts to true exactly when decoding failed.
    EXPECT_EQ(static_cast<bool>(got.err), c.fails) << got.err.text();
    if (c.fails) {
      EXPECT_TRUE(startsWith(got.err.text(), "decode agent config: ")) << got.err.text();
      // Even when some keys decoded before the bad one, a failure leaves the action empty.
      EXPECT_EQ(got.defaultAction, "");
      continue;
    }
    EXPECT_EQ(got.defaultAction, c.want.defaultAction);
    EXPECT_EQ(got.sendsFiles, c.want.sendsFiles);
    EXPECT_EQ(got.maxUpload, c.want.maxUpload);
    EXPECT_EQ(got.maxScan, c.want.maxScan);
    EXPECT_EQ(got.keepDays, c.want.keepDays);
    EXPECT_EQ(got.userOverride, c.want.userOverride);
  }
}

// The fake agent behind a wrapper that names its directory, so that no test changes the
// environment of this process.
class gateTest : public ::testing::Test {
 protected:
  // The wrapper sets the fake agent's directory only in the agent's own environment and passes
  // every argument through with exec, so the gate's agent path is the wrapper.
  gateTest() {
    test::mkdirs(dir / "agent/users");
    agent = dir / "kestrelhub-agent";
    test::writeFile(
        agent,
        "#!/bin/sh\nKS_FAKE_AGENT_DIR=" + (dir / "agent") + " exec " + fakeAgent + " \"$@\"\n",
        0755);
  }
  void put(const std::string& rel, const std::string& content) {
    test::writeFile(dir / ("agent/" + rel), content);
  }
  // Splits the log into lines. A final newline adds no empty entry, and an empty log gives an
  // empty vector. Arguments within a line are joined by tabs, e.g. "config\tshow\t--user\talice".
  std::vector<std::string> invocations() {
    std::vector<std::string> lines;
    std::string log = test::readFile(dir / "agent/invocations.log");
    for (size_t pos = 0; pos < log.size();) {
      size_t nl = log.find('\n', pos);
      if (nl == std::string::npos) nl = log.size();
      lines.push_back(log.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }
  // Each warning line is collected in warnings, and each call that was cut off adds one to
  // timeouts.
  cleanupGate load(duration timeout = 10s) {
    return loadGate(
        agent, timeout, [this](const std::string& l) { warnings.push_back(l); },
        [this] { ++timeouts; });
  }

  test::tempDir dir;
  std::string agent;
  std::vector<std::string> warnings;
  int timeouts = 0;
};

TEST_F(gateTest, loadTakesSettingsAndKeepsDefaultsForNonPositiveValues) {
  struct tc {
    std::string name;
    std::string config;  // empty: no config.json
    std::string exitCode;
    bool ok;
    std::string action;
    int64_t keepDays, maxUpload, maxScan;
    bool sendsFiles;
  };
  // %A%, %U%, %S% and %K% are placeholders that the config lambda fills with each case's values.
  std::string section = R"({"MALWARE_SCANNING":{"default_action":"%A%",
      "sends_file_for_analysis":true,"max_mrs_upload_file":%U%,"max_signature_size_to_scan":%S%},
      "MALWARE_CLEANUP":{"keep_original_files_days":%K%}})";
  auto config = [&](std::string a, std::string u, std::string s, std::string k) {
    std::string out = section;
    // Each placeholder occurs once in section, so one find and replace per placeholder is enough.
    for (auto [from, to] : {std::pair{"%A%", a}, {"%U%", u}, {"%S%", s}, {"%K%", k}})
      out.replace(out.find(from), std::string(from).size(), to);
    return out;
  };
  // These, together with 14 keep days, are the defaults the gate keeps when a value is missing,
  // zero or negative.
  const int64_t mib100 = 104857600, mib1 = 1048576;
  // Each non-positive field falls back to its own default. An unusable gate keeps every default,
  // has an empty action and has sendsFiles false, even when the agent printed valid JSON but
  // exited with status 1.
  std::vector<tc> cases = {
      {"Cleanup is lowered", config("Cleanup", "5000", "2048", "30"), "", true, "cleanup", 30, 5000,
       2048, true},
      {"zero keeps every default", config("report", "0", "0", "0"), "", true, "report", 14, mib100,
       mib1, true},
      {"negative keeps every default", config("cleanup", "-1", "-5", "-3"), "", true, "cleanup", 14,
       mib100, mib1, true},
      {"empty action: unusable", config("", "5000", "2048", "30"), "", false, "", 14, mib100, mib1,
       false},
      {"printed but exit status 1: unusable", config("cleanup", "5000", "2048", "30"), "1", false,
       "", 14, mib100, mib1, false},
      {"no configuration: unusable", "", "", false, "", 14, mib100, mib1, false},
      {"not JSON: unusable", "cleanup", "", false, "", 14, mib100, mib1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "agent/config.json").c_str());
    ::unlink((dir / "agent/exit.config").c_str());
    // The files were removed just above, so a case with an empty field leaves that file absent
    // instead of inheriting the previous case's.
    if (!c.config.empty()) put("config.json", c.config);
    if (!c.exitCode.empty()) put("exit.config", c.exitCode);
    cleanupGate g = load();
    EXPECT_EQ(g.ok, c.ok);
    EXPECT_EQ(g.globalAction, c.action);
    EXPECT_EQ(g.keepDays, c.keepDays);
    EXPECT_EQ(g.maxUpload, c.maxUpload);
    EXPECT_EQ(g.maxScan, c.maxScan);
    EXPECT_EQ(g.sendsFiles, c.sendsFiles);
    // minUpload is 0 in every case, whatever the configuration says.
    EXPECT_EQ(g.minUpload, 0);
    EXPECT_EQ(g.agent, agent);
  }
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(timeouts, 0);
}

// alice's "CLEANUP" enables her once lowered. bob's empty action and carol's failing call (no
// file) both leave the owner not enabled.
TEST_F(gateTest, ownerOverridesAreAskedOncePerOwnerEvenAfterFailure) {
  put("config.json", R"({"MALWARE_SCANNING":{"default_action":"report"},
                         "PERMISSIONS":{"user_override_malware_actions":true}})");
  put("users/alice.json", R"({"MALWARE_SCANNING":{"default_action":"CLEANUP"}})");
  put("users/bob.json", R"({"MALWARE_SCANNING":{"default_action":""}})");
  cleanupGate g = load();
  ASSERT_TRUE(g.ok);
  EXPECT_TRUE(g.userOverride);
  // The second round must be answered from the gate's cache, which the invocation log below
  // confirms with a single call per owner.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(enabled(g, "alice"));
    // An empty answer and a failing call (no file for carol) never fall back to "report".
    EXPECT_EQ(ownerAction(g, "bob"), "unknown");
    EXPECT_FALSE(enabled(g, "carol"));
  }
  // The server-wide call comes first, then one call per owner in the order they were first asked,
  // with none repeated in round two.
  EXPECT_EQ(invocations(),
            (std::vector<std::string>{"config\tshow", "config\tshow\t--user\talice",
                                      "config\tshow\t--user\tbob", "config\tshow\t--user\tcarol"}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(timeouts, 0);
}

// The server-wide and the per-owner configuration read odd bytes alike: as U+FFFD, so that
// one in a key the gate ignores leaves it usable, one in the action spoils only the action, and
// only output that is no JSON at all is refused.
TEST_F(gateTest, bytesThatAreNotUTF8) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct tc {
    std::string name;
    std::string config;
    bool ok;             // the gate or the owner's answer is usable
    std::string action;  // the server-wide action, or the owner's
  };
  const std::vector<tc> cases = {
      {"in an ignored key and value",
       "{\"MALWARE_SCANNING\":{\"default_action\":\"cleanup\",\"note\xff\":\"\xfe\"},"
       "\"OTHER\xc0\":1}",
       true, "cleanup"},
      {"in the action", "{\"MALWARE_SCANNING\":{\"default_action\":\"clean\xffup\"}}", true,
       "clean" + fffd + "up"},
      {"not JSON at all", "\xff{", false, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server-wide: the gate's own configuration.
    ::unlink((dir / "agent/users/alice.json").c_str());
    put("config.json", c.config);
    cleanupGate global = load();
    EXPECT_EQ(global.ok, c.ok);
    // An unusable gate has no action, so "unknown" stands in for the comparison, matching what
    // ownerAction reports.
    EXPECT_EQ(global.ok ? global.globalAction : "unknown", c.action);
    // Only the exact action "cleanup" enables an owner, so the replaced byte disables alice.
    EXPECT_EQ(enabled(global, "alice"), c.action == "cleanup");
    // Per owner: the same bytes as alice's own configuration.
    put("config.json", R"({"MALWARE_SCANNING":{"default_action":"report"},
                           "PERMISSIONS":{"user_override_malware_actions":true}})");
    put("users/alice.json", c.config);
    cleanupGate perOwner = load();
    // The server configuration is valid, so the gate is usable and alice's own bytes are the only
    // thing that varies.
    ASSERT_TRUE(perOwner.ok);
    EXPECT_EQ(ownerAction(perOwner, "alice"), c.action);
    EXPECT_EQ(enabled(perOwner, "alice"), c.action == "cleanup");
  }
  EXPECT_TRUE(warnings.empty());
}

// Without user_override_malware_actions, alice's own "report" file is never read. Every owner gets
// the server's "cleanup", and only one call is made.
TEST_F(gateTest, withoutOverridesEveryOwnerGetsTheServerAction) {
  put("config.json", R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  put("users/alice.json", R"({"MALWARE_SCANNING":{"default_action":"report"}})");
  cleanupGate g = load();
  EXPECT_TRUE(enabled(g, "alice"));
  EXPECT_TRUE(enabled(g, "bob"));
  EXPECT_EQ(invocations(), std::vector<std::string>{"config\tshow"});
}

// exit.config makes config show fail. The gate is unusable, and no per-owner call is made even
// though the configuration allows overrides.
TEST_F(gateTest, unusableGateEnablesNobodyAndAsksNothingMore) {
  put("exit.config", "1");
  put("config.json", R"({"MALWARE_SCANNING":{"default_action":"cleanup"},
                         "PERMISSIONS":{"user_override_malware_actions":true}})");
  put("users/alice.json", R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  cleanupGate g = load();
  EXPECT_FALSE(g.ok);
  EXPECT_FALSE(enabled(g, "alice"));
  EXPECT_EQ(ownerAction(g, "alice"), "unknown");
  EXPECT_TRUE(g.cache.empty());
  EXPECT_EQ(invocations(), std::vector<std::string>{"config\tshow"});
  EXPECT_TRUE(warnings.empty());
}

// delay.config makes config show run past the 300ms timeout. The gate counts it once, warns once
// and becomes unusable.
TEST_F(gateTest, configShowCutOffWarnsAndCounts) {
  put("config.json", R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  put("delay.config", "30");
  auto start = steadyClock::now();
  cleanupGate g = load(300ms);
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "WARNING: " + agent + " config show cut off (" + agent +
                          " timed out after 300ms: context deadline exceeded): cleanup is "
                          "skipped for every owner"});
  EXPECT_FALSE(enabled(g, "alice"));
  expectNoChildren();
}

// Only the per-owner call is delayed. The second enabled call is answered from the cache, so
// timeouts stays at 1 and there are only two invocations.
TEST_F(gateTest, ownerCallCutOffWarnsOnceAndLeavesOwnerUnknown) {
  put("config.json", R"({"MALWARE_SCANNING":{"default_action":"cleanup"},
                         "PERMISSIONS":{"user_override_malware_actions":true}})");
  put("users/alice.json", R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  put("delay.config-user", "30");
  cleanupGate g = load(300ms);
  ASSERT_TRUE(g.ok);
  EXPECT_FALSE(enabled(g, "alice"));
  EXPECT_FALSE(enabled(g, "alice"));
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "WARNING: " + agent + " config show --user alice cut off (" + agent +
                          " timed out after 300ms: context deadline exceeded): alice is treated "
                          "as not enabled"});
  EXPECT_EQ(invocations().size(), 2u);
}

// The one slow case: the agent answers and exits, but a process it left behind holds the
// output pipe, so the runner gives up after its five-second wait.
TEST_F(gateTest, agentLeavingItsOutputPipeOpenIsCutOff) {
  put("config.json", R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  // The run takes between 4.9s and 8s. That shows the runner gave up at its own 5s wait without
  // waiting for the process left holding the pipe.
  put("hold.config", "8");
  commandResult seen;
  // For this scope the guard replaces slots::runCommand with a wrapper that calls the real runner
  // and keeps its result. This lets the runner's own error and output be checked while the gate
  // still receives them.
  slotGuard spy(slots::runCommand,
                [&](duration d, const std::string& c, const std::vector<std::string>& a) {
                  seen = runCommandOS(d, c, a);
                  return seen;
                });
  auto start = steadyClock::now();
  cleanupGate g = load(60s);
  double took = secondsSince(start);
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ(seen.err.text(), agent + " exited but left its output pipe open past 5s: i/o timeout");
  EXPECT_TRUE(timedOut(seen.err));
  // The full output arrived before the wait, yet the gate refuses it because of the error that
  // came with it.
  EXPECT_EQ(seen.output, R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "WARNING: " + agent + " config show cut off (" + agent +
                          " exited but left its output pipe open past 5s: i/o timeout): cleanup "
                          "is skipped for every owner"});
  expectNoChildren();
}

class runAgentTest : public gateTest {
 protected:
  // The 300ms exec timeout makes the delayed call cut off quickly, and out receives the run's
  // warnings.
  runAgentTest() {
    r.out = &out;
    r.config.execTimeout = 300ms;
  }
  run r;
  stringWriter out;
};

// With a gate whose agent is set, runAgent uses that agent. The first call would fail if it used
// the absent option path.
TEST_F(runAgentTest, usesTheGatesAgentOverTheOption) {
  r.opt.agent = dir / "absent-agent";
  r.gate = std::make_unique<cleanupGate>();
  r.gate->agent = agent;
  commandResult res = runAgent(r, {"malware", "rescan", "--files", "/srv/a b.php"});
  EXPECT_TRUE(res.err.ok()) << res.err.text();
  EXPECT_EQ(invocations(), std::vector<std::string>{"malware\trescan\t--files\t/srv/a b.php"});

  // A gate without an agent, or no gate at all, leaves the option's command.
  r.opt.agent = agent;
  r.gate->agent.clear();
  EXPECT_TRUE(runAgent(r, {"malware", "rescan", "--files", "/x"}).err.ok());
  r.gate.reset();
  EXPECT_TRUE(runAgent(r, {"malware", "rescan", "--files", "/y"}).err.ok());
  // All three calls reached the fake agent, so the option's command was used once the gate's agent
  // was cleared or the gate removed.
  EXPECT_EQ(invocations().size(), 3u);
  EXPECT_EQ(out.str(), "");
}

TEST_F(runAgentTest, countsAndReportsCallsCutOff) {
  r.opt.agent = agent;
  put("delay.send", "30");
  // delay.send makes this call stall past the 300ms timeout.
  commandResult res = runAgent(r, {"malware", "send", "files", "--files", "/b"});
  EXPECT_TRUE(timedOut(res.err));
  EXPECT_EQ(r.execTimeouts, 1);
  // The warning names the agent and only the first argument, "malware", followed by the runner's
  // error.
  EXPECT_EQ(out.str(), "WARNING: " + agent + " malware cut off: " + agent +
                           " timed out after 300ms: context deadline exceeded\n");

  // A plain failure is the caller's to handle: not counted, nothing printed.
  out.clear();
  put("exit.rescan", "1");
  res = runAgent(r, {"malware", "rescan", "--files", "/c"});
  EXPECT_EQ(res.err.text(), "exit status 1");
  EXPECT_EQ(r.execTimeouts, 1);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace ks
