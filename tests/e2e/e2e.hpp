// What the end-to-end tests share: starting the built program against a scratch directory,
// generating a host with its expectations, and reading the program's summary line and runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "support/logtext.hpp"
#include "support/testutil.hpp"

namespace ks::e2e {

using json = nlohmann::json;

struct procResult {
  int code = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out, err;
};

// Starts the program with standard input from /dev/null and the given descriptors as standard
// output and error. Returns the pid, or -1 when it could not be started.
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          int outFd, int errFd, bool ownGroup = false) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  envCopy.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A wait status as a shell shows it: the exit status, or 128 + the signal that ended it.
inline int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for the process to end; its exitCode.
inline int waitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return exitCode(status);
}

// Runs the program to its end with standard output and error in <scratch>.out and .err.
inline procResult runProgram(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& scratch) {
  std::string outPath = scratch + ".out", errPath = scratch + ".err";
  procResult res;
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = out >= 0 && err >= 0 ? spawnProgram(args, env, out, err) : -1;
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  if (pid < 0) return res;
  res.code = waitCode(pid);
  res.out = test::readFile(outPath);
  res.err = test::readFile(errPath);
  return res;
}

// The SHA-256 of a file's content; empty when nothing is at the path.
inline std::string fileDigest(const std::string& path) {
  if (!test::exists(path)) return "";
  return sha256Hex(test::readFile(path));
}

// A scratch directory laid out for the program: the fake agent's directory (global action
// "cleanup"), quarantine, lock, flags, disable and log paths, all inside `dir`.
struct programSetup {
  explicit programSetup(std::string top) : dir(std::move(top)), agentDir(dir + "/agent") {
    test::writeFile(agentDir + "/config.json",
                    R"({"MALWARE_SCANNING":{"default_action":"cleanup"},)"
                    R"("MALWARE_CLEANUP":{"keep_original_files_days":14}})");
  }

  std::string dir, agentDir;
  std::string quarantine() const { return dir + "/quarantine"; }
  std::string logFile() const { return dir + "/log/kestrel-scrubber.log"; }

  // The command line of a run that touches only the scratch directory and the given roots:
  // no hints, metrics, processes or shared memory.
  std::vector<std::string> args(const std::vector<std::string>& extra) const {
    std::vector<std::string> a = {KS_BINARY,        "--agent",         test::fakeAgentDir::program,
                                  "--quarantine",   quarantine(),      "--lock-file",
                                  dir + "/lock",    "--flags-file",    dir + "/flags.json",
                                  "--disable-file", dir + "/disabled", "--no-hints",
                                  "--no-metrics",   "--no-procs",      "--no-shm"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::vector<std::string> env() const {
    return {"KS_FAKE_AGENT_DIR=" + agentDir, "KS_LOG_DIR=" + dir + "/log"};
  }
  procResult scrub(const std::vector<std::string>& extra) const {
    return runProgram(args(extra), env(), dir + "/run");
  }
};

struct timedRun {
  procResult res;
  std::chrono::milliseconds took{0};
  long maxRSSKiB = 0;
  bool killed = false;
};

// Runs the program to its end (killing it past `limit`), with its wall time and peak RSS. Its
// standard output, and its standard error too unless `errPath` names a file of its own, go to
// `out`.
inline timedRun runMeasured(const programSetup& p, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, const std::string& out,
                            const std::string& errPath = "") {
  timedRun t;
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = errPath.empty()
                  ? fd
                  : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto start = std::chrono::steady_clock::now();
  // Under AddressSanitizer (make test) the freed-memory quarantine alone holds 256 MiB by
  // default: kept small, the peak is the program's own (the option means nothing otherwise).
  std::vector<std::string> env = p.env();
  env.push_back("ASAN_OPTIONS=quarantine_size_mb=4:malloc_context_size=4:detect_leaks=0");
  // A child's peak RSS counts what it held before its exec: the forked copy of this test
  // process, large as it is. GNU time, itself small when it forks, measures the program alone.
  const std::string rssFile = out + ".rss";
  std::vector<std::string> all = args;
  const bool viaTime = ::access("/usr/bin/time", X_OK) == 0;
  if (viaTime) all.insert(all.begin(), {"/usr/bin/time", "-q", "-f", "%M", "-o", rssFile});
  pid_t pid = spawnProgram(all, env, fd, errFd, true);
  ::close(fd);
  if (errFd != fd) ::close(errFd);
  if (pid < 0) return t;
  int status = 0;
  rusage ru{};
  for (;;) {
    pid_t got = ::wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() - start > limit) {
      ::kill(-pid, SIGKILL);  // the program and time alike
      ::wait4(pid, &status, 0, &ru);
      t.killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  t.maxRSSKiB = ru.ru_maxrss;
  if (viaTime && !t.killed) {
    long measured = 0;
    if (std::FILE* f = std::fopen(rssFile.c_str(), "r")) {
      if (std::fscanf(f, "%ld", &measured) == 1 && measured > 0) t.maxRSSKiB = measured;
      std::fclose(f);
    }
  }
  t.res.code = exitCode(status);
  t.res.out = test::readFile(out);
  if (!errPath.empty()) t.res.err = test::readFile(errPath);
  return t;
}

// Runs make-sample-host with `flags` (everything but --expect) and returns its expectations;
// null when the generator failed.
inline json makeHost(const std::string& flags, const std::string& expectPath) {
  std::string cmd = std::string(KS_SOURCE_DIR) + "/tools/make-sample-host " + flags + " --expect " +
                    expectPath + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  return json::parse(test::readFile(expectPath));
}

// --tmp-dir and the roots exactly as the expectations were made for.
inline std::vector<std::string> hostArgs(const json& expect) {
  std::vector<std::string> a = {"--tmp-dir", expect["tmp"].get<std::string>()};
  for (const auto& root : expect["roots"]) a.push_back(root.get<std::string>());
  return a;
}

// The counters of the last "== summary: " line of `out`, by name ("roots" -> "4/4"); empty
// when there is no summary line.
inline std::map<std::string, std::string> parseSummary(const std::string& out) {
  static const std::string prefix = "== summary: ";
  std::map<std::string, std::string> counters;
  size_t at = out.rfind("\n" + prefix);
  if (at != std::string::npos) {
    ++at;
  } else if (out.starts_with(prefix)) {
    at = 0;
  } else {
    return counters;
  }
  std::string line = out.substr(at + prefix.size());
  line = line.substr(0, line.find('\n'));
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) counters[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return counters;
}

// Whether a name has the form of a run id: eight digits, "-", six digits, "-", the pid.
inline bool isRunName(const std::string& name) {
  auto digits = [&](size_t from, size_t to) {
    if (from >= to || to > name.size()) return false;
    for (size_t i = from; i < to; i++)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  };
  return name.size() > 16 && digits(0, 8) && name[8] == '-' && digits(9, 15) && name[15] == '-' &&
         digits(16, name.size());
}

// The run directories of a quarantine, in name order.
inline std::vector<std::string> runDirs(const std::string& quarantine) {
  std::vector<std::string> dirs;
  auto [entries, err] = osFilesystem().readDir(quarantine);
  for (const auto& e : entries)
    if (e.type == S_IFDIR && isRunName(e.name)) dirs.push_back(quarantine + "/" + e.name);
  return dirs;
}

}  // namespace ks::e2e
