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

// A process row: its owner columns name the account it acts as (the effective uid).
manifestEntry processEntry(const procInfo& p, const char* act) {
  manifestEntry e;
  e.Action = act;
  e.Owner = slots::lookupUser(p.UIDs[1]);
  e.UID = std::to_string(p.UIDs[1]);
  if (p.GID >= 0) e.GID = std::to_string(p.GID);
  return e;
}

void processRow(run& r, const procInfo& p, const char* act, const std::string& label) {
  manifestEntry e = processEntry(p, act);
  e.Reason = label;
  e.Path = "-";
  recordEntry(r, e);
}

// Whether the administrator excluded what the process runs: the SC path found outside its
// arguments, or any absolute path among them.
bool scriptExcluded(const run& r, const procInfo& p) {
  const auto& ex = r.config.excludes;
  if (!ex || ex->empty()) return false;
  auto covered = [&](std::string_view path) {
    if (path.ends_with(" (deleted)")) path.remove_suffix(std::string_view(" (deleted)").size());
    return ex->covers(path);
  };
  if (!p.Evidence.empty()) return covered(p.Evidence);
  for (std::string_view f : fields(p.Cmdline))
    if (f.starts_with('/') && covered(f)) return true;
  return false;
}

// A process acts for every account among its real, effective and saved uids: it is killed only
// when clean-up is enabled for each of them. Otherwise one refusal row names them all.
bool cleanupEnabledForAll(run& r, const procInfo& p, const std::string& label) {
  std::vector<int64_t> seen;
  std::string refusals;
  bool all = true;
  for (int64_t uid : p.UIDs) {
    if (std::find(seen.begin(), seen.end(), uid) != seen.end()) continue;
    seen.push_back(uid);
    const std::string owner = uid == p.UID ? p.Owner : slots::lookupUser(uid);
    std::string act = "unknown";
    if (r.gate && r.gate->ok) act = ownerAction(*r.gate, owner);
    if (act != "cleanup") all = false;
    refusals += fmt::format(" [owner {}: default_action={}]", owner, act);
  }
  if (all) return true;
  manifestEntry e = processEntry(p, action::skippedNoCleanup);
  e.Reason = "SC process" + refusals;
  e.Path = label;
  recordEntry(r, e);
  r.noClean++;
  return false;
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

bool isPHPExecutable(std::string_view exe) {
  if (exe.ends_with(" (deleted)")) exe.remove_suffix(std::string_view(" (deleted)").size());
  std::string_view base = exe;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  return base.starts_with("php") || RE2::PartialMatch(base, sig().phpInterpreterRE);
}

bool isSCProcess(std::string_view cmdline) {
  auto f = fields(cmdline);
  if (f.empty()) return false;
  std::string all;
  for (size_t i = 0; i < f.size(); i++) {
    if (i > 0) all += ' ';
    all.append(f[i]);
  }
  if (RE2::PartialMatch(all, sig().procLoaderRE)) return true;
  std::string rest = f.size() < 2 ? std::string() : all.substr(f[0].size() + 1);
  return rest.find("--sc-cli") != std::string::npos && rest.find(".php") != std::string::npos;
}

bool isSCPath(std::string_view path, bool isDir) {
  if (path.ends_with(" (deleted)")) path.remove_suffix(std::string_view(" (deleted)").size());
  if (!isDir) return RE2::PartialMatch(path, sig().procLoaderRE);
  // A directory is judged as if a file sat in it: the loader directory ends with its "/".
  std::string dir(path);
  if (!dir.ends_with('/')) dir += '/';
  return RE2::PartialMatch(dir, sig().procLoaderRE);
}

std::string scRelativePath(std::string_view cmdline, std::string_view cwd) {
  if (cwd.empty() || cwd[0] != '/') return "";
  if (isSCPath(cwd, true)) return std::string(cwd);
  std::string base(cwd);
  if (!base.ends_with('/')) base += '/';
  for (std::string_view arg : fields(cmdline)) {
    if (arg[0] == '/') continue;
    std::string path = base + std::string(arg);
    if (isSCPath(path, false)) return path;
  }
  return "";
}

std::optional<std::array<int64_t, 3>> procIDs(filesystem& fs, const std::string& statusPath,
                                              std::string_view key) {
  auto [text, err] = fs.readFile(statusPath, procFileLimit);
  if (err) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!startsWith(line, key)) continue;
    auto f = fields(line.substr(key.size()));
    std::array<int64_t, 3> ids{};
    if (f.empty() || !parseInt64(f[0], ids[0]) || ids[0] < 0) continue;
    // A kernel that names only the real id leaves the others equal to it.
    for (size_t i = 1; i < 3; i++)
      if (f.size() <= i || !parseInt64(f[i], ids[i]) || ids[i] < 0) ids[i] = ids[0];
    return ids;
  }
  return std::nullopt;
}

int64_t procUID(filesystem& fs, const std::string& statusPath) {
  auto ids = procIDs(fs, statusPath, "Uid:");
  return ids ? (*ids)[0] : -1;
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

namespace {

std::string viewPath(const std::string& procRoot, int64_t pid, const std::string& view,
                     const char* name) {
  std::string dir = joinPath(procRoot, std::to_string(pid));
  if (!view.empty()) dir = joinPath(dir, view);
  return joinPath(dir, name);
}

// The threads of a process, at most procTaskLimit of them, the main thread left out.
std::vector<std::string> otherThreads(filesystem& fs, const std::string& procRoot, int64_t pid) {
  std::vector<std::string> out;
  auto [entries, err] = fs.readDir(joinPath(joinPath(procRoot, std::to_string(pid)), "task"));
  if (err) return out;
  const std::string self = std::to_string(pid);
  for (const dirEntry& de : entries) {
    int64_t tid = 0;
    if (de.name == self || !parseInt64(de.name, tid) || tid <= 0) continue;
    out.push_back("task/" + de.name);
    if (out.size() == procTaskLimit) break;
  }
  return out;
}

// The first open file of the process that lies in a loader directory; a process holding more
// files than are judged is named in `warnings`.
std::string scOpenFile(filesystem& fs, const std::string& procRoot, const procInfo& p,
                       std::vector<std::string>* warnings) {
  const std::string dir = viewPath(procRoot, p.PID, p.View, "fd");
  auto [entries, err] = fs.readDir(dir);
  if (err) return "";
  size_t judged = 0;
  for (const dirEntry& de : entries) {
    if (judged == procFdLimit) {
      if (warnings != nullptr)
        warnings->push_back(
            fmt::format("WARNING: pid {} holds {} open files: only the first {} were judged", p.PID,
                        entries.size(), procFdLimit));
      break;
    }
    judged++;
    auto [target, lerr] = fs.readLink(joinPath(dir, de.name));
    if (!lerr && !target.empty() && target[0] == '/' && isSCPath(target, false)) return target;
  }
  return "";
}

}  // namespace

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
  std::vector<std::string>* warnings = bound != nullptr ? &bound->warnings : nullptr;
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
    // An interpreter is told by what it runs, not by what it calls itself. Kernel threads have
    // no executable; a process whose main thread has exited has it only in its other threads.
    auto [exe, xerr] = fs.readLink(viewPath(procRoot, pid, "", "exe"));
    if (xerr) {
      bool found = false;
      for (const std::string& t : otherThreads(fs, procRoot, pid)) {
        std::tie(exe, xerr) = fs.readLink(viewPath(procRoot, pid, t, "exe"));
        if (!xerr) {
          p.View = t;
          found = true;
          break;
        }
      }
      if (!found) continue;
    }
    if (!isPHPExecutable(exe)) continue;
    if (!readCmdline(fs, viewPath(procRoot, pid, p.View, "cmdline"), p.Cmdline)) continue;
    if (p.Cmdline.empty() && p.View.empty()) {
      for (const std::string& t : otherThreads(fs, procRoot, pid)) {
        std::string c;
        if (readCmdline(fs, viewPath(procRoot, pid, t, "cmdline"), c) && !c.empty()) {
          p.View = t;
          p.Cmdline = std::move(c);
          break;
        }
      }
    }
    if (!isSCProcess(p.Cmdline)) {
      auto [cwd, cerr] = fs.readLink(viewPath(procRoot, pid, p.View, "cwd"));
      if (!cerr) p.Evidence = scRelativePath(p.Cmdline, cwd);
      if (p.Evidence.empty()) p.Evidence = scOpenFile(fs, procRoot, p, warnings);
      if (p.Evidence.empty()) continue;
      if (p.Evidence.size() > cmdlineKeep) p.Evidence.resize(cmdlineKeep);
    }
    p.CmdlineSHA = sha256Hex(p.Cmdline);
    if (p.Cmdline.size() > cmdlineKeep) {
      const size_t all = p.Cmdline.size();
      p.Cmdline.resize(cmdlineKeep);
      p.Cmdline += fmt::format(" [... {} bytes in all]", all);
      p.Cmdline.shrink_to_fit();
    }
    const std::string status = procPath(procRoot, pid, "status");
    auto uids = procIDs(fs, status, "Uid:");
    if (!uids) continue;
    p.UIDs = *uids;
    p.UID = p.UIDs[0];
    if (auto gids = procIDs(fs, status, "Gid:")) p.GID = (*gids)[1];
    p.Owner = slots::lookupUser(p.UID);
    p.StartTime = procStartTime(fs, procPath(procRoot, pid, "stat"));
    out.push_back(std::move(p));
  }
  return out;
}

bool sameProcess(filesystem& fs, const std::string& procRoot, const procInfo& p) {
  std::string cmdline;
  if (!readCmdline(fs, viewPath(procRoot, p.PID, p.View, "cmdline"), cmdline) ||
      sha256Hex(cmdline) != p.CmdlineSHA)
    return false;
  // Every id the gate judged: a process that changed its effective uid since is not the one
  // that was allowed.
  auto uids = procIDs(fs, procPath(procRoot, p.PID, "status"), "Uid:");
  if (!uids || (*uids)[0] != p.UID || *uids != p.UIDs) return false;
  // A start time unreadable at enumeration can prove nothing: such a process is never killed.
  std::string start = procStartTime(fs, procPath(procRoot, p.PID, "stat"));
  return !start.empty() && start == p.StartTime;
}

void cleanProcs(run& r) {
  logf(r, "== processes");
  progressPhase(r, "processes");
  const steadyPoint start = slots::steadyNow();
  // The listing gets a third of the bound the two live phases share; judging what it listed
  // re-reads the same files once, and the segments get at least the last third, so a flood of
  // processes can neither take the whole bound nor keep the segments from being judged.
  const duration limit = liveBound(r.opt.maxDuration);
  const std::optional<steadyPoint> end =
      limit.count() > 0 ? std::optional<steadyPoint>(addSat(start, limit / 3)) : std::nullopt;
  listBound bound;
  bound.rotate = std::random_device{}();
  bound.stop = [&] { return stopping(r) || (end && slots::steadyNow() >= *end); };
  const std::string procRoot = "/proc";
  std::vector<int64_t> self = {static_cast<int64_t>(::getpid()), static_cast<int64_t>(::getppid())};
  bool noPidfd = false;
  const std::vector<procInfo> found = listSCProcesses(*r.fs, procRoot, self, &bound);
  const size_t left = bound.left;
  for (const std::string& line : bound.warnings) logf(r, "{}", line);
  size_t judged = 0;
  for (const procInfo& p : found) {
    // Each process is judged and signalled whole, or not at all.
    if (stopping(r)) break;
    ++judged;
    if (scriptExcluded(r, p)) {
      vlogf(r, "  pid {}: its script is excluded, not judged", p.PID);
      r.config.excluded++;
      continue;
    }
    std::string label = fmt::format("pid {}: {}", p.PID, p.Cmdline);
    if (!p.Evidence.empty()) label += fmt::format(" [SC path {}]", p.Evidence);
    if (!cleanupEnabledForAll(r, p, label)) continue;
    if (!r.apply) {
      processRow(r, p, action::wouldKill, label);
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
    processRow(r, p, action::killed, label);
    r.killed++;
  }
  if (r.interrupted != 0 && left + found.size() - judged > 0)
    logf(r, "  interrupted: {} process(es) not judged, left for the next run",
         left + found.size() - judged);
  else if (left > 0)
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
