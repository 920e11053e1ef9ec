#include "logger/logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/path.hpp"
#include "base/text.hpp"

namespace ks {

namespace {

// Append-only, never through a planted link, never inherited by a child.
constexpr int logOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

void rotateLog(filesystem& fs, const std::string& path) {
  auto [fi, err] = fs.lstat(path);
  if (err || fi.size <= logRotateSize) return;
  std::string old = path + ".1";
  (void)fs.remove(old);
  (void)fs.rename(path, old);
}

struct logFile::state {
  std::mutex mu;
  uniqueFd fd;
  uniqueFd stopEvent;
  uniqueFd sigFd;
  std::thread task;
  bool closed = false;
};

logFile::~logFile() {
  close();
}

void logFile::write(std::string_view bytes) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (!st_->fd) return;
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(st_->fd.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a failed log write never stops the run
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void logFile::close() {
  if (!st_ || st_->closed) return;
  st_->closed = true;
  if (st_->task.joinable()) {
    uint64_t one = 1;
    (void)!::write(st_->stopEvent.get(), &one, sizeof one);
    st_->task.join();
  }
  std::lock_guard<std::mutex> l(st_->mu);
  st_->fd.reset();
}

// Waits for SIGUSR1 (blocked in every thread, so the signalfd receives it) and reopens the
// log file; the stop event wakes it at close.
error logFile::startReopenTask(const std::shared_ptr<state>& st, const std::string& path,
                               writer& errOut) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) return error::sys("signalfd", errno);
  st->sigFd.reset(sfd);
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return error::sys("eventfd", errno);
  st->stopEvent.reset(efd);
  auto loop = [st, path, &errOut] {
    for (;;) {
      struct pollfd pfd[2] = {{st->stopEvent.get(), POLLIN, 0}, {st->sigFd.get(), POLLIN, 0}};
      int n = ::poll(pfd, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pfd[0].revents != 0) break;
      if (pfd[1].revents == 0) continue;
      struct signalfd_siginfo si;
      while (::read(st->sigFd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      }
      int nfd = ::open(path.c_str(), logOpenFlags, 0644);
      if (nfd < 0) {
        errOut.write(fmt::format("logfile reopen failed '{}': {}\n", path,
                                 pathError("open", path, errno).text()));
        continue;
      }
      uniqueFd old;
      {
        std::lock_guard<std::mutex> l(st->mu);
        old = std::move(st->fd);
        st->fd.reset(nfd);
      }
    }
  };
  // The system may refuse a thread (EAGAIN under a process or memory limit): that is a value
  // here, not an exception that would end the run.
  try {
    st->task = std::thread(std::move(loop));
  } catch (const std::system_error& e) {
    return error::sys("start the reopen task", e.code().value());
  } catch (const std::exception& e) {
    return error::wrap("start the reopen task", error::make(e.what()));
  }
  return error();
}

std::pair<std::unique_ptr<logFile>, error> OpenLog(const std::string& dir, const std::string& name,
                                                   writer& errOut) {
  osFilesystem fs;
  if (error err = fs.mkdirAll(dir, 0755)) return {nullptr, err};
  std::string path = joinPath(dir, name + ".log");
  int fd = ::open(path.c_str(), logOpenFlags, 0644);
  if (fd < 0) return {nullptr, pathError("open", path, errno)};

  auto lf = std::unique_ptr<logFile>(new logFile());
  lf->st_ = std::make_shared<logFile::state>();
  lf->path_ = path;
  auto st = lf->st_;
  st->fd.reset(fd);

  // Without the reopen task the run still logs: an outside rotation then merely leaves the
  // rest of this run in the moved file. Its descriptors are closed rather than kept idle.
  if (error terr = logFile::startReopenTask(st, path, errOut)) {
    st->sigFd.reset();
    st->stopEvent.reset();
    errOut.write(
        fmt::format("WARNING: {} will not be reopened on SIGUSR1: {}\n", path, terr.text()));
  }
  return {std::move(lf), error()};
}

void structuredLog(std::string_view level, std::string_view msg,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  struct tm lt;
  localtime_r(&tt, &lt);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &lt);
  std::strftime(zone, sizeof zone, "%z", &lt);
  std::string z = zone;
  if (z.size() == 5) z.insert(3, ":");
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : fields) obj[k] = v;
  std::string line = fmt::format(
      "{}.{:03d}{}\t{}\t{}\t{}\n", date, static_cast<int>(ms.count()), z, toUpper(level), msg,
      obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  fdWriter(STDERR_FILENO).write(line);
}

}  // namespace ks
