/*
 * Runs external commands under a deadline and reads the agent's configuration into a per-owner
 * clean-up gate. runCommandOS spawns the command in a new process group, then loops on poll over
 * the output pipes and a process descriptor. It keeps standard output up to maxCommandOutput,
 * drains standard error, kills the group at the deadline and gives the pipes execWaitDelay after
 * exit. runAgent, loadGate and ownerAction all reach it through slots::runCommand, so a
 * replacement runner sees every call. parseAgentConfig decodes the JSON; loadGate keeps the global
 * settings, and ownerAction asks per owner only when user override is on, caching each answer.
 */
#include "scrubber/gate.hpp"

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
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "scrubber/driver.hpp"

// The parent's environment, handed unchanged to every spawned command.
extern char** environ;

namespace ks {

namespace slots {
// Every caller goes through this slot, so another function can stand in for the real runner it
// starts as.
std::function<commandResult(duration, const std::string&, const std::vector<std::string>&)>
    runCommand = runCommandOS;
}  // namespace slots

namespace {

using steadyClock = std::chrono::steady_clock;

// Function-local so that other translation units may build these errors during their own
// static initialisation.
const error& errDeadlineExceeded() {
  // timedOut matches with is() against this one object, so deadlineError and pipeOpenError wrap it
  // rather than build a fresh error.
  static const error e = error::sentinel("context deadline exceeded");
  return e;
}
const error& errPipeWait() {
  static const error e = error::sentinel("i/o timeout");
  return e;
}

// posix_spawnp looks a bare name up in PATH, so ENOENT there means no such program on the path; a
// name with a slash names one file, and any errno is reported as it is.
error startError(const std::string& command, int errnum) {
  if (command.find('/') == std::string::npos) {
    if (errnum == ENOENT)
      return error::make(
          fmt::format("exec: {}: executable file not found in $PATH", quote(command)));
    return error::sys(fmt::format("exec: {}", quote(command)), errnum);
  }
  return error::sys(fmt::format("fork/exec {}", command), errnum);
}

// Empty for exit 0; exit 3 gives "exit status 3", and a signal gives "signal: " with the
// lower-cased description, plus " (core dumped)" when a core was written.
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
  // Neither exited nor signalled: the raw status number is reported.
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
    // The child's standard input is the null device, so the command cannot wait on input.
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (rc != 0) return rc;
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGUSR1);
    // A group id of 0 makes the child lead a new group named by its pid, which is what kill(-pid)
    // relies on to reach its descendants too.
    rc = posix_spawnattr_setpgroup(&attr, 0);
    // The empty mask clears whatever the parent blocked, and SIGPIPE and SIGUSR1 go back to their
    // default actions.
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &def);
    // The group, mask and default settings take effect only with these flags set.
    if (rc == 0)
      rc = posix_spawnattr_setflags(
          &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }
};

// Milliseconds until `wake` for poll(2), rounded up so that a wake-up is never early.
int pollTimeout(steadyClock::time_point now, steadyClock::time_point wake) {
  // A wake time of max means no timer, and -1 makes poll wait without limit; 1.2 ms left rounds up
  // to 2, never down to 1.
  if (wake == steadyClock::time_point::max()) return -1;
  if (wake <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  // Clamped so that a distant deadline still fits poll's int argument.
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

bool timedOut(const error& err) {
  return is(err, errDeadlineExceeded()) || is(err, errPipeWait());
}

commandResult runCommandOS(duration deadline, const std::string& command,
                           const std::vector<std::string>& args) {
  commandResult res;
  const auto start = steadyClock::now();
  // A zero or negative deadline fails at once without starting anything.
  if (deadline <= duration::zero()) {
    res.err = deadlineError(command, deadline);
    return res;
  }
  // Adding a huge deadline to the start time could overflow the clock, so such a deadline means no
  // deadline.
  const auto deadlineAt = deadline >= steadyClock::time_point::max() - start
                              ? steadyClock::time_point::max()
                              : start + std::chrono::duration_cast<steadyClock::duration>(deadline);

  int outp[2], errp[2];
  // O_CLOEXEC keeps these descriptors out of the child except where dup2 maps the write ends onto
  // 1 and 2.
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

  // argv[0] is the command as given, then each argument, then the terminating null pointer.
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
    // posix_spawnp reports a start failure through its return value, not errno.
    rc = ::posix_spawnp(&pid, command.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) {
      res.err = startError(command, rc);
      return res;
    }
  }
  // The parent's write ends are dropped so that the read ends reach end of file once the child and
  // every process holding its copies close theirs.
  outW.reset();
  errW.reset();
  // A process descriptor lets poll(2) see the exit; without one, poll ticks and asks waitpid.
  uniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // exited means reaped, groupKilled means the deadline kill was sent, and overflow means standard
  // output passed the cap.
  bool exited = false, groupKilled = false, overflow = false;
  int status = 0;
  error waitErr;
  std::optional<steadyClock::time_point> waitUntil;  // end of the output-pipe wait
  // With WNOHANG, a return of 0 means still running and leaves exited false; a wait error also
  // counts as exited, so the loop can still end.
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
  // The grace period starts once; later calls keep its first end.
  auto startWait = [&](steadyClock::time_point now) {
    if (!waitUntil) waitUntil = now + execWaitDelay;
  };

  char buf[65536];
  for (;;) {
    auto now = steadyClock::now();
    // At the deadline the whole group is killed, and the pipes then get execWaitDelay to reach end
    // of file.
    if (!exited && !groupKilled && now >= deadlineAt) {
      ::kill(-pid, SIGKILL);
      groupKilled = true;
      startWait(now);
    }
    // Normal end: the child is reaped and standard output reached end of file; an open standard
    // error does not hold the result back.
    if (exited && !outR) break;
    // When the grace period runs out, a descendant still holding a pipe no longer keeps the call
    // waiting.
    if (waitUntil && now >= *waitUntil) break;

    auto wake = steadyClock::time_point::max();
    // The deadline is a wake time only while it can still act; after exit or the kill, only the
    // grace period wakes the loop.
    if (!exited && !groupKilled) wake = deadlineAt;
    if (waitUntil) wake = std::min(wake, *waitUntil);
    int timeout = pollTimeout(now, wake);
    // Without a process descriptor the loop wakes at least every 10 ms to ask waitpid.
    if (!exited && !pidFd) timeout = timeout < 0 ? 10 : std::min(timeout, 10);

    pollfd fds[3];
    int n = 0, outIdx = -1, errIdx = -1, pidIdx = -1;
    if (outR) outIdx = n, fds[n++] = {outR.get(), POLLIN, 0};
    if (errR) errIdx = n, fds[n++] = {errR.get(), POLLIN, 0};
    if (!exited && pidFd) pidIdx = n, fds[n++] = {pidFd.get(), POLLIN, 0};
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
        // Reads at most what still fits under the cap, and a single byte once it is full.
        ssize_t got = ::read(outR.get(), buf, room == 0 ? 1 : std::min(sizeof buf, room));
        // With the cap of 64 MiB already read, end of file means a complete answer, while one more
        // byte means overflow.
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
        // EAGAIN means the pipe is empty for now, and poll reports the next data.
        if (got < 0 && errno == EAGAIN) break;
        outR.reset();  // end of file, or an error that ends the capture alike
        break;
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) {
      for (;;) {
        // Standard error is read only so that the child never blocks on a full pipe; its bytes are
        // dropped.
        ssize_t got = ::read(errR.get(), buf, sizeof buf);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        errR.reset();
        break;
      }
    }
    // With a process descriptor, waitpid is tried only when it signals; without one, on every
    // turn.
    if (!exited && (pidIdx < 0 || fds[pidIdx].revents != 0)) {
      reap(WNOHANG);
      if (exited) startWait(steadyClock::now());
    }
  }

  // Standard output still open here means the grace period ran out, unless a wait or poll error
  // ended the loop.
  const bool pipeOpen = outR.valid() && !waitErr;
  outR.reset();
  errR.reset();
  // Reached when the loop ended before the reap, as after a poll failure: the child is killed and
  // reaped with a blocking wait, so no zombie is left.
  if (!exited) {
    ::kill(pid, SIGKILL);
    reap(0);
  }

  // A wait error takes precedence over the exit status.
  error own = waitErr ? waitErr : exitError(status);
  bool failed = own || pipeOpen || overflow;
  // Any failure seen at or past the deadline is reported as the time-out, whatever the exit status
  // says.
  if (failed && steadyClock::now() >= deadlineAt) {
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

commandResult runAgent(run& r, const std::vector<std::string>& args) {
  // The gate's agent, when set, takes precedence over the agent named in the options.
  const std::string& command = r.gate && !r.gate->agent.empty() ? r.gate->agent : r.opt.agent;
  commandResult res = slots::runCommand(r.execTimeout, command, args);
  // Only time-outs are counted and logged here; other errors are left to the caller.
  if (timedOut(res.err)) {
    ++r.execTimeouts;
    logf(r, "WARNING: {} {} cut off: {}", command, args.empty() ? "" : args[0], res.err.text());
  }
  return res;
}

namespace {

using json = nlohmann::json;

// A missing key or a null leaves the zero value, as the agent omits what it has not set.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

error typeError(const std::string& where, const char* want, const json& v) {
  return error::make(
      fmt::format("decode agent config: {}: {} is not {}", where, v.type_name(), want));
}

error getObject(const json& obj, const char* key, const json*& out) {
  out = member(obj, key);
  if (out != nullptr && !out->is_object()) return typeError(key, "an object", *out);
  return {};
}

error getText(const json& obj, const char* section, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return typeError(fmt::format("{}.{}", section, key), "a string", *v);
  out = v->get<std::string>();
  return {};
}

error getBool(const json& obj, const char* section, const char* key, bool& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return typeError(fmt::format("{}.{}", section, key), "a boolean", *v);
  out = v->get<bool>();
  return {};
}

// Unsigned values above INT64_MAX are rejected rather than wrapped, and a float or a string fails
// as not an integer.
error getInt(const json& obj, const char* section, const char* key, int64_t& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  std::string where = fmt::format("{}.{}", section, key);
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return typeError(where, "a 64-bit integer", *v);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  return typeError(where, "an integer", *v);
}

}  // namespace

agentConfigResult parseAgentConfig(const std::string& bytes) {
  agentConfigResult res;
  // Parsed without exceptions, so a syntax error shows up as a discarded value.
  json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    res.err = error::make("decode agent config: not a JSON document");
    return res;
  }
  // A JSON null is an empty configuration, not an error: every field keeps its zero value.
  if (doc.is_null()) return res;
  if (!doc.is_object()) {
    res.err = typeError("top level", "an object", doc);
    return res;
  }
  const json* scanning = nullptr;
  const json* cleanup = nullptr;
  const json* perms = nullptr;
  // Each step runs only if every earlier one succeeded, so the first type error is the one
  // reported.
  error err = getObject(doc, "MALWARE_SCANNING", scanning);
  if (!err) err = getObject(doc, "MALWARE_CLEANUP", cleanup);
  if (!err) err = getObject(doc, "PERMISSIONS", perms);
  std::string action;
  if (!err && scanning != nullptr) {
    const char* s = "MALWARE_SCANNING";
    err = getText(*scanning, s, "default_action", action);
    if (!err) err = getBool(*scanning, s, "sends_file_for_analysis", res.sendsFiles);
    if (!err) err = getInt(*scanning, s, "max_mrs_upload_file", res.maxUpload);
    if (!err) err = getInt(*scanning, s, "max_signature_size_to_scan", res.maxScan);
  }
  if (!err && cleanup != nullptr)
    err = getInt(*cleanup, "MALWARE_CLEANUP", "keep_original_files_days", res.keepDays);
  if (!err && perms != nullptr)
    err = getBool(*perms, "PERMISSIONS", "user_override_malware_actions", res.userOverride);
  // On any error the whole result is replaced, so no partly decoded field reaches the caller.
  if (err) return agentConfigResult{.err = err};
  // Lower-cased so that "Cleanup" matches the "cleanup" that enabled compares with.
  res.defaultAction = toLower(action);
  return res;
}

cleanupGate loadGate(const std::string& agent, duration execTimeout,
                     std::function<void(const std::string&)> warn,
                     std::function<void()> onTimeout) {
  cleanupGate g;
  g.agent = agent;
  g.execTimeout = execTimeout;
  g.warn = std::move(warn);
  g.onTimeout = std::move(onTimeout);

  // A failed call leaves ok false, making every owner's action unknown; only a time-out is
  // reported.
  commandResult res = slots::runCommand(g.execTimeout, g.agent, {"config", "show"});
  if (res.err) {
    if (timedOut(res.err)) {
      timedOut(g);
      warnf(g, fmt::format("WARNING: {} config show cut off ({}): cleanup is skipped for every "
                           "owner",
                           g.agent, res.err.text()));
    }
    return g;
  }
  agentConfigResult cfg = parseAgentConfig(res.output);
  // A document without default_action also leaves the gate not ok.
  if (cfg.err || cfg.defaultAction.empty()) return g;
  g.ok = true;
  g.globalAction = cfg.defaultAction;
  g.userOverride = cfg.userOverride;
  g.sendsFiles = cfg.sendsFiles;
  // Only positive values replace the defaults; keep_original_files_days of 0 leaves 14.
  if (cfg.keepDays > 0) g.keepDays = cfg.keepDays;
  if (cfg.maxUpload > 0) g.maxUpload = cfg.maxUpload;
  if (cfg.maxScan > 0) g.maxScan = cfg.maxScan;
  return g;
}

std::string ownerAction(cleanupGate& gate, const std::string& owner) {
  if (!gate.ok) return "unknown";
  // Answers are cached per owner, failed ones included, so each owner is asked at most once per
  // gate.
  if (auto it = gate.cache.find(owner); it != gate.cache.end()) return it->second;
  std::string action = "unknown";
  // Without user override every owner gets the global action and no command runs.
  if (!gate.userOverride) {
    action = gate.globalAction;
  } else {
    commandResult res =
        slots::runCommand(gate.execTimeout, gate.agent, {"config", "show", "--user", owner});
    if (!res.err) {
      agentConfigResult cfg = parseAgentConfig(res.output);
      // A failed or empty per-user answer leaves "unknown", which enabled treats as not enabled.
      if (!cfg.err && !cfg.defaultAction.empty()) action = cfg.defaultAction;
    } else if (timedOut(res.err)) {
      timedOut(gate);
      warnf(gate, fmt::format("WARNING: {} config show --user {} cut off ({}): {} is treated as "
                              "not enabled",
                              gate.agent, owner, res.err.text(), owner));
    }
  }
  gate.cache[owner] = action;
  return action;
}

bool enabled(cleanupGate& gate, const std::string& owner) {
  // Only the exact action "cleanup" enables clean-up for the owner.
  return gate.ok && ownerAction(gate, owner) == "cleanup";
}

void timedOut(cleanupGate& gate) {
  // The callbacks are optional; an empty one is skipped.
  if (gate.onTimeout) gate.onTimeout();
}

void warnf(cleanupGate& gate, const std::string& line) {
  if (gate.warn) gate.warn(line);
}

}  // namespace ks
