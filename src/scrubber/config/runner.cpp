#include "scrubber/config/runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "base/fd.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"

extern char** environ;

namespace ks {

namespace slots {
std::function<commandResult(duration, const std::string&, const std::vector<std::string>&)>
    runCommand = runCommandOS;
}  // namespace slots

namespace {

using steadyClock = std::chrono::steady_clock;

// Function-local so that other translation units may build these errors during their own
// static initialisation.
const error& errDeadlineExceeded() {
  static const error e = error::sentinel("context deadline exceeded");
  return e;
}
const error& errPipeWait() {
  static const error e = error::sentinel("i/o timeout");
  return e;
}

error startError(const std::string& command, int errnum) {
  if (command.find('/') == std::string::npos) {
    if (errnum == ENOENT)
      return error::make(
          fmt::format("exec: {}: executable file not found in $PATH", quote(command)));
    return error::sys(fmt::format("exec: {}", quote(command)), errnum);
  }
  return error::sys(fmt::format("fork/exec {}", command), errnum);
}

error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return error::make(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* d = sigdescr_np(sig);
    std::string text = d != nullptr ? toLower(d) : fmt::format("signal {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return error::make("signal: " + text);
  }
  return error::make(fmt::format("wait status {}", status));
}

// The child's side of the spawn: null input, both output pipes, its own process group, and
// the signal state a fresh program expects (the parent blocks SIGUSR1 on every thread).
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  int prepare(int outFd, int errFd) {
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (rc != 0) return rc;
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGUSR1);
    rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &def);
    if (rc == 0)
      rc = posix_spawnattr_setflags(
          &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }
};

// Milliseconds until `wake` for poll(2), rounded up so that a wake-up is never early.
int pollTimeout(steadyClock::time_point now, steadyClock::time_point wake) {
  if (wake == steadyClock::time_point::max()) return -1;
  if (wake <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

error deadlineError(const std::string& command, duration deadline) {
  return error::wrap(fmt::format("{} timed out after {}", command, formatDuration(deadline)),
                     errDeadlineExceeded());
}

error pipeOpenError(const std::string& command) {
  return error::wrap(fmt::format("{} exited but left its output pipe open past {}", command,
                                 formatDuration(execWaitDelay)),
                     errPipeWait());
}

error stoppedError(const std::string& command) {
  return error::wrap(fmt::format("{} ended: the run was interrupted", command), errStopped());
}

bool timedOut(const error& err) {
  return is(err, errDeadlineExceeded()) || is(err, errPipeWait());
}

commandResult runCommandOS(duration deadline, const std::string& command,
                           const std::vector<std::string>& args) {
  commandResult res;
  const auto start = steadyClock::now();
  if (deadline <= duration::zero()) {
    res.err = deadlineError(command, deadline);
    return res;
  }
  // A run that is winding down starts no new command.
  if (stopRequested()) {
    res.err = stoppedError(command);
    return res;
  }
  const auto deadlineAt = deadline >= steadyClock::time_point::max() - start
                              ? steadyClock::time_point::max()
                              : start + std::chrono::duration_cast<steadyClock::duration>(deadline);

  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    res.err = error::wrap(fmt::format("start {}", command), error::sys("pipe", errno));
    return res;
  }
  uniqueFd outR(outp[0]), outW(outp[1]);
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    res.err = error::wrap(fmt::format("start {}", command), error::sys("pipe", errno));
    return res;
  }
  uniqueFd errR(errp[0]), errW(errp[1]);
  // Only our ends are non-blocking: the child writes to ordinary blocking pipes.
  ::fcntl(outR.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errR.get(), F_SETFL, O_NONBLOCK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  {
    spawnSetup setup;
    int rc = setup.prepare(outW.get(), errW.get());
    if (rc != 0) {
      res.err = error::wrap(fmt::format("start {}", command), error::fromErrno(rc));
      return res;
    }
    rc = ::posix_spawnp(&pid, command.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) {
      res.err = startError(command, rc);
      return res;
    }
  }
  outW.reset();
  errW.reset();
  // A process descriptor lets poll(2) see the exit; without one, poll ticks and asks waitpid.
  uniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool exited = false, groupKilled = false, overflow = false;
  // The stop request: the group is asked to end (SIGTERM) and killed after the grace.
  std::optional<steadyClock::time_point> stopKillAt;
  bool stopKilled = false;
  const int stopFd = stopEventFd();
  int status = 0;
  error waitErr;
  std::optional<steadyClock::time_point> waitUntil;  // end of the output-pipe wait
  auto reap = [&](int flags) {
    for (;;) {
      pid_t w = ::waitpid(pid, &status, flags);
      if (w == pid) break;
      if (w == 0) return;
      if (errno == EINTR) continue;
      waitErr = error::sys("wait", errno);
      break;
    }
    exited = true;
    pidFd.reset();
  };
  auto startWait = [&](steadyClock::time_point now) {
    if (!waitUntil) waitUntil = now + execWaitDelay;
  };

  char buf[65536];
  for (;;) {
    auto now = steadyClock::now();
    if (!exited && !groupKilled && now >= deadlineAt) {
      ::kill(-pid, SIGKILL);
      groupKilled = true;
      startWait(now);
    }
    if (!stopKillAt && stopRequested()) {
      ::kill(-pid, SIGTERM);
      stopKillAt = now + execStopGrace;
      // Past the grace nothing of the command is waited for: neither its output nor a member
      // of its group that keeps the pipe open.
      waitUntil = std::min(waitUntil.value_or(steadyClock::time_point::max()),
                           *stopKillAt + execStopAfterKill);
    }
    if (stopKillAt && !stopKilled) {
      // The leader may end at once while others of its group hold on: the group is what ends.
      const bool groupGone = exited && ::kill(-pid, 0) != 0 && errno == ESRCH;
      if (groupGone) break;
      if (now >= *stopKillAt) {
        ::kill(-pid, SIGKILL);
        stopKilled = true;
      }
    }
    if (exited && !outR && !stopKillAt) break;
    if (exited && !outR && stopKilled) break;
    if (waitUntil && now >= *waitUntil) break;

    auto wake = steadyClock::time_point::max();
    if (!exited && !groupKilled) wake = deadlineAt;
    if (waitUntil) wake = std::min(wake, *waitUntil);
    if (stopKillAt && !stopKilled) wake = std::min(wake, *stopKillAt);
    int timeout = pollTimeout(now, wake);
    if (!exited && !pidFd) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    // Watching for the group's end after the leader's: a short tick.
    if (stopKillAt && !stopKilled && exited) timeout = timeout < 0 ? 20 : std::min(timeout, 20);

    pollfd fds[4];
    int n = 0, outIdx = -1, errIdx = -1, pidIdx = -1;
    if (outR) outIdx = n, fds[n++] = {outR.get(), POLLIN, 0};
    if (errR) errIdx = n, fds[n++] = {errR.get(), POLLIN, 0};
    if (!exited && pidFd) pidIdx = n, fds[n++] = {pidFd.get(), POLLIN, 0};
    if (stopFd >= 0 && !stopKillAt) fds[n++] = {stopFd, POLLIN, 0};
    int rc = ::poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Without poll nothing can be watched: end the command now rather than spin.
      waitErr = error::sys("poll", errno);
      if (!exited) ::kill(-pid, SIGKILL);
      break;
    }

    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      for (;;) {
        // At the cap, one more byte tells a full answer from a runaway writer.
        size_t room = maxCommandOutput - res.output.size();
        ssize_t got = ::read(outR.get(), buf, room == 0 ? 1 : std::min(sizeof buf, room));
        if (got > 0 && room == 0) {
          overflow = true;
          outR.reset();
          if (!exited) ::kill(-pid, SIGKILL);
          startWait(steadyClock::now());
          break;
        }
        if (got > 0) {
          res.output.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        outR.reset();  // end of file, or an error that ends the capture alike
        break;
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) {
      for (;;) {
        ssize_t got = ::read(errR.get(), buf, sizeof buf);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        errR.reset();
        break;
      }
    }
    if (!exited && (pidIdx < 0 || fds[pidIdx].revents != 0)) {
      reap(WNOHANG);
      if (exited) startWait(steadyClock::now());
    }
  }

  const bool pipeOpen = outR.valid() && !waitErr;
  outR.reset();
  errR.reset();
  if (stopKillAt && !stopKilled) ::kill(-pid, SIGKILL);
  if (!exited) {
    ::kill(pid, SIGKILL);
    reap(0);
  }

  error own = waitErr ? waitErr : exitError(status);
  bool failed = own || pipeOpen || overflow;
  if (stopKillAt) {
    // Whatever the command did meanwhile, its answer is not the one it would have given.
    res.err = stoppedError(command);
  } else if (failed && steadyClock::now() >= deadlineAt) {
    res.err = deadlineError(command, deadline);
  } else if (overflow) {
    // Checked before the exit status, which only reports the kill that the overflow caused.
    res.err = error::make(fmt::format("{} printed more than {} bytes", command, maxCommandOutput));
  } else if (own) {
    res.err = own;
  } else if (pipeOpen) {
    res.err = pipeOpenError(command);
  }
  return res;
}

}  // namespace ks
