#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/writer.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/run/driver.hpp"

int main(int argc, char** argv) {
  // SIGUSR1 is for the log reopen task alone: block it before any thread starts, so every
  // thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader of our output that goes away (`| head`) must not kill the run between moving a
  // file and recording it: a failed write is dropped output, nothing more.
  signal(SIGPIPE, SIG_IGN);

  // Walks keep a bounded number of directories open, but the agent, the store and the log all
  // hold descriptors too: take what the hard limit allows.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      ks::fdWriter(STDERR_FILENO)
          .write(std::string(ks::programName) +
                 ": WARNING: cannot raise the open-file limit: " + ks::errnoText(errno) + "\n");
  }

  // Every pattern is compiled before any phase runs; one that does not compile stops here.
  (void)ks::sig();

  std::vector<std::string> args(argv + 1, argv + argc);
  ks::fdWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  int code = ks::realMain(args, out, err);
  ks::slots::osExit(code);
  return code;
}
