// The run driver: realMain with its stages, and the run lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/writer.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

// The lock file: an open handle, whether the lock was acquired, and an error.
struct lockResult {
  uniqueFd fd;
  bool acquired = false;
  error err;
};
lockResult lockRun(const std::string& path);

// The run id for a local time and a process id: YYYYMMDD-HHMMSS-pid.
std::string makeRunID(timePoint t, int pid);

// Names tried for one run directory before giving up.
inline constexpr int runDirAttempts = 1000;
// Makes the run directory (and its files/) exclusively: r.runID, or the first free one of
// r.runID followed by 1, 2, ...; r.runID and r.runDir name the one made.
error makeRunDir(run& r);

// --reopen-log: sends SIGUSR1 to the run that holds the lock at `lockPath`, only when that
// process is this program and blocks the signal (so it reopens its log instead of dying).
// The exit code.
int signalLogReopen(const std::string& lockPath, writer& out, writer& errOut);

// The driver's entry: the arguments without the program name, standard output and error.
int realMain(const std::vector<std::string>& args, writer& stdoutW, writer& stderrW);

// The directory of the log file; a parameter so tests can point it elsewhere.
extern std::string logDirectory;

namespace slots {
extern std::function<unsigned()> geteuid;
extern std::function<void(int)> osExit;
extern std::function<std::shared_ptr<filesystem>()> newOsFs;
extern std::function<int(int fd, int op)> flockFn;
// How long a restore waits for the run that holds the lock to end.
extern duration restoreLockWait;
}  // namespace slots

}  // namespace ks
