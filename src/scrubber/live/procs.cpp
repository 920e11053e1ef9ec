#include "scrubber/live/procs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <random>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

// status and stat are a few hundred bytes; anything far larger is not a process file.
constexpr int64_t procFileLimit = 64 << 10;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string procPath(const std::string& root, int64_t pid, const char* name) {
  return joinPath(joinPath(root, std::to_string(pid)), name);
}

// The argument vector as one line; false when it cannot be read.
bool readCmdline(filesystem& fs, const std::string& path, std::string& out) {
  auto [f, err] = fs.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (err) return false;
  auto [data, rerr] = readAll(*f, static_cast<size_t>(cmdlineReadLimit));
  (void)f->close();
  if (rerr) return false;
  std::replace(data.begin(), data.end(), '\0', ' ');
  out = std::string(trimSpace(data));
  return true;
}

void processRow(run& r, const char* act, const std::string& label) {
  manifestEntry e;
  e.Action = act;
  e.Reason = label;
  e.Path = "-";
  recordEntry(r, e);
}

error killOS(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return error::fromErrno(errno);
  return error();
}

std::pair<uniqueFd, error> pidfdOpenOS(int64_t pid) {
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return {uniqueFd(), error::fromErrno(errno)};
  return {uniqueFd(static_cast<int>(fd)), error()};
}

error pidfdKillOS(int pidfd) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0)
    return error::fromErrno(errno);
  return error();
}

void changedLine(run& r, int64_t pid) {
  vlogf(r, "  pid {} changed since enumeration (exited or reused), not killed", pid);
}

}  // namespace

namespace slots {
std::function<error(int64_t)> killProcess = killOS;
std::function<std::pair<uniqueFd, error>(int64_t)> pidfdOpen = pidfdOpenOS;
std::function<error(int)> pidfdKill = pidfdKillOS;
}  // namespace slots

bool isSCProcess(std::string_view cmdline) {
  auto f = fields(cmdline);
  if (f.size() < 2) return false;
  std::string_view prog = f[0];
  if (size_t slash = prog.rfind('/'); slash != std::string_view::npos)
    prog.remove_prefix(slash + 1);
  if (!RE2::PartialMatch(prog, sig().phpInterpreterRE)) return false;
  std::string rest;
  for (size_t i = 1; i < f.size(); i++) {
    if (i > 1) rest += ' ';
    rest.append(f[i]);
  }
  if (RE2::PartialMatch(rest, sig().procLoaderRE)) return true;
  return rest.find("--sc-cli") != std::string::npos && rest.find(".php") != std::string::npos;
}

int64_t procUID(filesystem& fs, const std::string& statusPath) {
  auto [text, err] = fs.readFile(statusPath, procFileLimit);
  if (err) return -1;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!startsWith(line, "Uid:")) continue;
    auto f = fields(line.substr(4));
    int64_t uid = 0;
    if (!f.empty() && parseInt64(f[0], uid)) return uid;
  }
  return -1;
}

std::string procStartTime(filesystem& fs, const std::string& statPath) {
  auto [text, err] = fs.readFile(statPath, procFileLimit);
  if (err) return "";
  // The command name in parentheses may hold spaces and ")" itself: only the last one ends it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return "";
  auto f = fields(std::string_view(text).substr(close + 1));
  if (f.size() < 20) return "";
  return std::string(f[19]);
}

std::vector<procInfo> listSCProcesses(filesystem& fs, const std::string& procRoot,
                                      const std::vector<int64_t>& exclude, listBound* bound) {
  std::vector<procInfo> out;
  auto [entries, err] = fs.readDir(procRoot);
  if (err) return out;
  std::vector<const dirEntry*> pids;
  for (const dirEntry& de : entries) {
    int64_t pid = 0;
    if (!parseInt64(de.name, pid) || pid <= 0 || pid > INT_MAX) continue;
    if (std::find(exclude.begin(), exclude.end(), pid) != exclude.end()) continue;
    pids.push_back(&de);
  }
  if (bound != nullptr && !pids.empty())
    std::rotate(pids.begin(), pids.begin() + static_cast<long>(bound->rotate % pids.size()),
                pids.end());
  for (size_t i = 0; i < pids.size(); ++i) {
    // Reading a process's files is what costs: thousands of look-alikes with huge argument
    // lists must not take the time of everything else.
    if (bound != nullptr && bound->stop && bound->stop()) {
      bound->left = pids.size() - i;
      break;
    }
    const dirEntry& de = *pids[i];
    int64_t pid = 0;
    (void)parseInt64(de.name, pid);
    if (de.type != 0) {
      if (!S_ISDIR(de.type)) continue;
    } else if (auto [fi, lerr] = fs.lstat(joinPath(procRoot, de.name)); lerr || !fi.isDir()) {
      continue;
    }
    procInfo p;
    p.PID = pid;
    // Kernel threads have an empty cmdline.
    if (!readCmdline(fs, procPath(procRoot, pid, "cmdline"), p.Cmdline) || p.Cmdline.empty())
      continue;
    if (!isSCProcess(p.Cmdline)) continue;
    p.CmdlineSHA = sha256Hex(p.Cmdline);
    if (p.Cmdline.size() > cmdlineKeep) {
      const size_t all = p.Cmdline.size();
      p.Cmdline.resize(cmdlineKeep);
      p.Cmdline += fmt::format(" [... {} bytes in all]", all);
      p.Cmdline.shrink_to_fit();
    }
    p.UID = procUID(fs, procPath(procRoot, pid, "status"));
    if (p.UID < 0) continue;
    p.Owner = slots::lookupUser(p.UID);
    p.StartTime = procStartTime(fs, procPath(procRoot, pid, "stat"));
    out.push_back(std::move(p));
  }
  return out;
}

bool sameProcess(filesystem& fs, const std::string& procRoot, const procInfo& p) {
  std::string cmdline;
  if (!readCmdline(fs, procPath(procRoot, p.PID, "cmdline"), cmdline) ||
      sha256Hex(cmdline) != p.CmdlineSHA)
    return false;
  if (procUID(fs, procPath(procRoot, p.PID, "status")) != p.UID) return false;
  // A start time unreadable at enumeration can prove nothing: such a process is never killed.
  std::string start = procStartTime(fs, procPath(procRoot, p.PID, "stat"));
  return !start.empty() && start == p.StartTime;
}

void cleanProcs(run& r) {
  logf(r, "== processes");
  const steadyPoint start = slots::steadyNow();
  // The listing gets a third of the bound the two live phases share; judging what it listed
  // re-reads the same files once, and the segments get at least the last third, so a flood of
  // processes can neither take the whole bound nor keep the segments from being judged.
  const duration limit = liveBound(r.opt.maxDuration);
  const std::optional<steadyPoint> end =
      limit.count() > 0 ? std::optional<steadyPoint>(addSat(start, limit / 3)) : std::nullopt;
  listBound bound;
  bound.rotate = std::random_device{}();
  bound.stop = [&] { return end && slots::steadyNow() >= *end; };
  const std::string procRoot = "/proc";
  std::vector<int64_t> self = {static_cast<int64_t>(::getpid()), static_cast<int64_t>(::getppid())};
  bool noPidfd = false;
  const std::vector<procInfo> found = listSCProcesses(*r.fs, procRoot, self, &bound);
  const size_t left = bound.left;
  for (const procInfo& p : found) {
    std::string label = fmt::format("pid {}: {}", p.PID, p.Cmdline);
    if (!skipUnlessCleanup(r, p.Owner, label, "SC process", false)) continue;
    if (!r.apply) {
      processRow(r, action::wouldKill, label);
      r.killed++;
      continue;
    }
    // The descriptor is taken before the re-identification: whatever the pid names later, the
    // signal can only reach the process that was checked.
    uniqueFd pidfd;
    if (!noPidfd) {
      auto [fd, err] = slots::pidfdOpen(p.PID);
      if (is(err, ENOSYS)) {
        noPidfd = true;
        vlogf(r,
              "  pidfd_open is not supported by this kernel: signalling by pid with kill(2), "
              "re-identified just before");
      } else if (is(err, ESRCH)) {
        changedLine(r, p.PID);
        continue;
      } else if (err) {
        fail(r, error::wrap(fmt::format("kill pid {}", p.PID), err));
        continue;
      } else {
        pidfd = std::move(fd);
      }
    }
    if (!sameProcess(*r.fs, procRoot, p)) {
      changedLine(r, p.PID);
      continue;
    }
    error kerr = pidfd ? slots::pidfdKill(pidfd.get()) : slots::killProcess(p.PID);
    if (kerr) {
      fail(r, error::wrap(fmt::format("kill pid {}", p.PID), kerr));
      continue;
    }
    processRow(r, action::killed, label);
    r.killed++;
  }
  if (left > 0)
    logf(r,
         "WARNING: the process and shared-memory phases' {} bound is spent: {} process(es) not "
         "judged, left for the next run",
         formatDuration(limit), left);
  // The process phase's time is its own, not the file scan's.
  const duration spent = std::chrono::duration_cast<duration>(slots::steadyNow() - start);
  r.live.spent = spent;
  extendBudget(r, spent);
}

}  // namespace ks
