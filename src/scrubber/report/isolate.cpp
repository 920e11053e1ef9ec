#include "scrubber/report/isolate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "base/fd.hpp"

namespace ks {

namespace {

// Exit statuses of the child that are its own, not the work's.
constexpr int exitNoBound = 120;  // the memory bound or the identity could not be set
constexpr int exitThrew = 121;    // the work threw (std::bad_alloc at the memory bound)

// The child's address space in bytes, from /proc/self/statm (its first field, in pages).
bool addressSpace(uint64_t& bytes) {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* end = nullptr;
  unsigned long long pages = std::strtoull(buf, &end, 10);
  if (end == buf) return false;
  bytes = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return true;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Every descriptor but `keep`, which ends up as descriptor 3; the standard three read and write
// /dev/null, so that nothing of the child reaches the run's output (or cron's mail).
bool closeInherited(int keep) {
  if (keep != 3 && ::dup2(keep, 3) != 3) return false;
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(null, fd) != fd) return false;
  if (null > 3) ::close(null);
  if (::close_range(4, ~0U, 0) == 0) return true;
  for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  return true;
}

[[noreturn]] void child(int out, const std::function<error()>& work,
                        const isolationBounds& bounds) {
  // Nothing of the parent's must run here: not its terminate handler (it reports to the
  // service), not its exit handlers, not its buffered output.
  std::set_terminate([] { ::_exit(exitThrew); });
  ::signal(SIGPIPE, SIG_IGN);
  if (!closeInherited(out)) ::_exit(exitNoBound);
  out = 3;
  uint64_t have = 0;
  if (!addressSpace(have)) ::_exit(exitNoBound);
  rlimit lim{have + bounds.memory, have + bounds.memory};
  if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(exitNoBound);
  if (bounds.uid != 0 &&
      (::setgroups(0, nullptr) != 0 || ::setgid(bounds.gid) != 0 || ::setuid(bounds.uid) != 0))
    ::_exit(exitNoBound);
  std::string result;
  try {
    error err = work();
    result = err ? "E" + err.text() : "K";
  } catch (...) {
    ::_exit(exitThrew);
  }
  if (result.size() > isolatedResultMax) result.resize(isolatedResultMax);
  writeAll(out, result);
  ::_exit(0);
}

}  // namespace

error runIsolated(const std::string& what, const std::function<error()>& work,
                  isolationBounds bounds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error::sys("pipe for " + what, errno);
  uniqueFd rd(fds[0]), wr(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return error::sys("fork " + what, errno);
  if (pid == 0) {
    rd.reset();
    child(wr.get(), work, bounds);
  }
  wr.reset();

  // The real clock, not the run's clock slot: this bounds a real process.
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(bounds.timeout);
  auto leftMs = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return ms.count() > 0 ? static_cast<int>(std::min<int64_t>(ms.count(), 1000)) : 0;
  };
  std::string got;
  bool timedOut = false;
  for (;;) {
    int ms = leftMs();
    if (ms == 0) {
      timedOut = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline is checked above
    char buf[1024];
    ssize_t r = ::read(rd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the child closed its end: it is ending
    got.append(buf, static_cast<size_t>(
                        std::min(static_cast<size_t>(r), isolatedResultMax + 1 - got.size())));
    if (got.size() > isolatedResultMax) break;
  }
  rd.reset();

  int status = 0;
  bool reaped = false;
  while (!timedOut) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) return error::sys(fmt::format("wait for {}", what), errno);
    if (leftMs() == 0) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut)
    return error::make(fmt::format("{} did not finish within {} and was killed", what,
                                   formatDuration(bounds.timeout)));
  if (WIFSIGNALED(status))
    return error::make(fmt::format("{} was ended by signal {} ({})", what, WTERMSIG(status),
                                   ::strsignal(WTERMSIG(status))));
  if (WIFEXITED(status) && WEXITSTATUS(status) == exitThrew)
    return error::make(fmt::format("{} failed: out of memory or an unexpected exception", what));
  if (WIFEXITED(status) && WEXITSTATUS(status) == exitNoBound)
    return error::make(fmt::format("{} could not be given its bounds and identity", what));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return error::make(fmt::format("{} exited with status {}", what, WEXITSTATUS(status)));
  if (got == "K") return error();
  if (got.size() > 1 && got[0] == 'E' && got.size() <= isolatedResultMax)
    return error::make(got.substr(1));
  return error::make(fmt::format("{} ended without a result", what));
}

}  // namespace ks
