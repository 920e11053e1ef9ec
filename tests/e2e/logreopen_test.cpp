// The built program's log file after an outside rotation: moved aside, SIGUSR1, new file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/logtext.hpp"
#include "support/testutil.hpp"

extern char** environ;

namespace ks {
namespace {

TEST(LogReopen, NextLinesGoToANewFileAfterSigusr1) {
  test::tempDir dir;
  test::mkdirs(dir / "site");
  // The agent takes two seconds over its configuration: the run is between its first lines
  // (truncation) and the rest while the log is moved aside.
  test::writeFile(dir / "agent/config.json",
                  R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  test::writeFile(dir / "agent/delay.config", "2");

  std::string agentEnv = "KS_FAKE_AGENT_DIR=" + (dir / "agent");
  std::string logEnv = "KS_LOG_DIR=" + (dir / "log");
  std::vector<std::string> args = {KS_BINARY,        "--agent",        test::fakeAgentDir::program,
                                   "--quarantine",   dir / "q",        "--lock-file",
                                   dir / "lock",     "--flags-file",   dir / "flags.json",
                                   "--disable-file", dir / "disabled", "--tmp-dir",
                                   dir / "tmp",      "--no-hints",     "--no-metrics",
                                   dir / "site"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = {agentEnv.data(), logEnv.data(),
                             const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, KS_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  std::string log = dir / "log/kestrel-scrubber.log";
  bool started = false;
  for (int i = 0; i < 500 && !started; i++) {
    started = test::readFile(log).find("== quarantine truncation") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started);
  ASSERT_EQ(::rename(log.c_str(), (log + ".moved").c_str()), 0);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << test::readFile(dir / "stdout") << test::readFile(dir / "stderr");

  std::string moved = test::readFile(log + ".moved");
  std::string fresh = test::readFile(log);
  EXPECT_NE(moved.find("== quarantine truncation"), std::string::npos);
  EXPECT_EQ(moved.find("== summary:"), std::string::npos) << moved;
  EXPECT_NE(fresh.find("apply mode"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("== summary:"), std::string::npos);
  // Together the two files hold exactly what the run printed, and the run's first line is in
  // the file it started, its last in the new one.
  EXPECT_EQ(test::logAsOutput(moved) + test::logAsOutput(fresh), test::readFile(dir / "stdout"));
  EXPECT_TRUE(test::isRunFrameLine(test::unstampedLines(moved).front())) << moved;
  EXPECT_TRUE(test::isRunFrameLine(test::unstampedLines(fresh).back())) << fresh;
}

}  // namespace
}  // namespace ks
