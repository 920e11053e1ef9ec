// The log rotation's signal against the built program: asked for at every moment of a run's
// start, it never kills the run (a process still starting would die of SIGUSR1), and it reaches
// no process but the run that holds the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/e2e.hpp"

namespace ks {
namespace {

TEST(Rotation, ReopenRequestsNeverKillARunAtAnyPointOfItsStart) {
  test::tempDir dir;
  e2e::programSetup p(dir.path());
  test::mkdirs(dir / "site");
  // The agent answers after a while, so the run holds the lock long enough to be signalled.
  test::writeFile(p.agentDir + "/delay.config", "1");
  const std::vector<std::string> run = p.args({"--dry-run", dir / "site"});
  const std::vector<std::string> reopen = {KS_BINARY, "--reopen-log", "--lock-file", dir / "lock"};
  // A process that only calls itself kestrel-scrubber: the old pattern match reached it.
  pid_t decoy = ::fork();
  if (decoy == 0) {
    ::execl("/bin/sleep", "kestrel-scrubber", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(decoy, 0);

  int signalled = 0;
  for (int start = 0; start < 12; start++) {
    SCOPED_TRACE("start " + std::to_string(start));
    int out = ::open((dir / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    // Requests begin at a different moment of each start, from before exec on.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = e2e::spawnProgram(run, p.env(), out, out);
    ::close(out);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(start * 7));
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
      e2e::procResult r = e2e::runProgram(reopen, {}, dir / "reopen");
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      if (r.out.find("asked run ") != std::string::npos) signalled++;
    }
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    const int code = e2e::exitCode(status);
    EXPECT_EQ(code, 0) << "the run ended with " << code << ":\n" << test::readFile(dir / "run.out");
  }
  // The requests did reach the runs once they were ready.
  EXPECT_GT(signalled, 0);
  // The decoy is still there.
  EXPECT_EQ(::waitpid(decoy, nullptr, WNOHANG), 0);
  ::kill(decoy, SIGKILL);
  ::waitpid(decoy, nullptr, 0);
}

}  // namespace
}  // namespace ks
