#include "logger/logger.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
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

std::string generationName(const std::string& path, timePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "-%Y%m%d-%H%M%S", &lt);
  return path + buf;
}

void rotateLog(filesystem& fs, const std::string& path, timePoint now) {
  auto [fi, err] = fs.lstat(path);
  if (err || !fi.isRegular() || fi.size <= logRotateSize) return;
  // The generation gets the name logrotate gives its own, so its retention decides when it
  // goes; a name already taken (two rotations in one second) leaves the log as it is rather
  // than replacing a generation.
  const std::string gen = generationName(path, now);
  if (auto [gi, gerr] = fs.lstat(gen); !gerr) return;
  (void)fs.rename(path, gen);
}

namespace {

// The group of the log where the system has one for logs (Debian's adm), else root's.
gid_t logGroup() {
  struct group gr, *res = nullptr;
  char buf[4096];
  if (::getgrnam_r(logGroupName, &gr, buf, sizeof buf, &res) == 0 && res != nullptr)
    return res->gr_gid;
  return 0;
}

// An existing log wider than the house modes, or of another group, is brought back to them:
// the rows of every owner are in it.
void tightenLog(int fd, gid_t gid) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 07777) != logFileMode) (void)::fchmod(fd, logFileMode);
  if (st.st_uid != 0 || st.st_gid != gid) (void)::fchown(fd, 0, gid);
}

}  // namespace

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

void logFile::reopenIfMoved() {
  if (!st_ || st_->closed) return;
  struct stat held, named;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (!st_->fd || ::fstat(st_->fd.get(), &held) != 0) return;
  }
  if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino)
    return;
  // A failure leaves the old handle on: the lines are in the moved file.
  (void)reopenPath(*st_, path_);
}

int logFile::reopenPath(state& st, const std::string& path) {
  int nfd = ::open(path.c_str(), logOpenFlags, logFileMode);
  if (nfd < 0) return errno;
  tightenLog(nfd, logGroup());
  // The old handle is closed after the lock is released.
  uniqueFd old;
  std::lock_guard<std::mutex> l(st.mu);
  old = std::move(st.fd);
  st.fd.reset(nfd);
  return 0;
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
      if (int e = reopenPath(*st, path))
        errOut.write(fmt::format("logfile reopen failed '{}': {}\n", path,
                                 pathError("open", path, e).text()));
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
  const gid_t gid = logGroup();
  const bool existed = !fs.lstat(dir).second;
  if (error err = fs.mkdirAll(dir, logDirMode)) return {nullptr, err};
  // A directory made here is the log's own: its group may read it, nobody else.
  if (!existed) {
    (void)fs.chmod(dir, logDirMode);
    (void)::lchown(dir.c_str(), 0, gid);
  }
  std::string path = joinPath(dir, name + ".log");
  int fd = ::open(path.c_str(), logOpenFlags, logFileMode);
  if (fd < 0) return {nullptr, pathError("open", path, errno)};
  tightenLog(fd, gid);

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

std::string logTime(timePoint t) {
  const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(sys);
  // Before 1970 the remainder is negative: whole seconds are floored, the milliseconds count up.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count() % 1000;
  if (ms < 0) {
    ms += 1000;
    tt -= 1;
  }
  struct tm lt;
  localtime_r(&tt, &lt);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &lt);
  std::strftime(zone, sizeof zone, "%z", &lt);
  std::string z = zone;
  if (z.size() == 5) z.insert(3, ":");
  return fmt::format("{}.{:03d}{}", date, static_cast<int>(ms), z);
}

stampedLog::stampedLog(writer& file, std::function<timePoint()> clock)
    : file_(file), clock_(std::move(clock)) {}

std::string stampedLog::stamp(timePoint at) {
  // A run with -v writes a line per entry: the date, time and zone are formatted once a second,
  // the milliseconds into that text.
  const auto sec = std::chrono::floor<std::chrono::seconds>(at);
  if (!stampSecond_ || *stampSecond_ != sec) {
    stampSecond_ = sec;
    stampText_ = logTime(sec) + " ";
  }
  std::string s = stampText_;
  const size_t dot = s.find('.');
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - sec).count();
  if (dot != std::string::npos && dot + 3 < s.size()) {
    s[dot + 1] = static_cast<char>('0' + ms / 100);
    s[dot + 2] = static_cast<char>('0' + ms / 10 % 10);
    s[dot + 3] = static_cast<char>('0' + ms % 10);
  }
  return s;
}

void stampedLog::stampedTo(std::string& into, std::string_view bytes, timePoint at) {
  std::string stamped;
  while (!bytes.empty()) {
    if (atLineStart_) {
      if (stamped.empty()) stamped = stamp(at);
      into += stamped;
    }
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
    into.append(part);
    atLineStart_ = nl != std::string_view::npos;
    bytes.remove_prefix(part.size());
  }
}

void stampedLog::write(std::string_view bytes) {
  std::lock_guard<std::mutex> l(mu_);
  const timePoint now = clock_();
  if (!started_) {
    stampedTo(held_, bytes, now);
    return;
  }
  std::string out;
  stampedTo(out, bytes, now);
  file_.write(out);
}

void stampedLog::start(std::string_view first, timePoint at) {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) return;
  started_ = true;
  std::string out = stamp(at);
  out.append(first);
  out += '\n';
  out += held_;
  held_.clear();
  file_.write(out);
}

void stampedLog::logOnly(std::string_view line, timePoint at) {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  // A line of its own, even after a write that left one open.
  if (!atLineStart_) out += '\n';
  atLineStart_ = true;
  stampedTo(out, line, at);
  if (!atLineStart_) out += '\n';
  atLineStart_ = true;
  if (started_)
    file_.write(out);
  else
    held_ += out;
}

void structuredLog(std::string_view level, std::string_view msg,
                   const std::vector<std::pair<std::string, std::string>>& fields) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : fields) obj[k] = v;
  std::string line =
      fmt::format("{}\t{}\t{}\t{}\n", logTime(std::chrono::system_clock::now()), toUpper(level),
                  msg, obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  fdWriter(STDERR_FILENO).write(line);
}

}  // namespace ks
