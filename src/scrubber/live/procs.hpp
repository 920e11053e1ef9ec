// The process phase: SC PHP workers found through /proc and killed, each one re-identified
// while it is held by a pidfd, so that a pid reused in between is never signalled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"

namespace ks {

struct run;

// One SC process as enumerated.
struct procInfo {
  int64_t PID = 0;
  int64_t UID = 0;  // real uid
  std::string Owner;
  // NULs as spaces, trimmed; only its first cmdlineKeep bytes are kept (then a note of the
  // whole length), since each SC process's row and its place in memory carry it.
  std::string Cmdline;
  std::string StartTime;   // field 22 of stat as written; empty when unreadable
  std::string CmdlineSHA;  // SHA-256 of the whole normalised cmdline, for re-identification
  // Real, effective and saved uid; the effective gid (-1 when the status file gives none).
  std::array<int64_t, 3> UIDs{};
  int64_t GID = -1;
  // Where the cmdline, working directory and open files were read below the pid's directory:
  // empty, or "task/TID" for a process whose main thread has exited.
  std::string View;
  // The SC path that judged it when its argument text alone did not (a script named relative
  // to its working directory, its working directory, a file it holds open); empty otherwise.
  std::string Evidence;
};

// How much of a cmdline a procInfo keeps, and so its row shows.
inline constexpr size_t cmdlineKeep = 4096;

// The most open files of one process that are judged, and threads looked at for a process whose
// main thread has exited.
inline constexpr size_t procFdLimit = 65536;
inline constexpr size_t procTaskLimit = 64;

// The most of a cmdline file that is read: classification and re-identification both see
// exactly this prefix, so a longer argument vector is judged by its start.
inline constexpr int64_t cmdlineReadLimit = int64_t{8} << 20;

// The process phase.
void cleanProcs(run& r);

// How a listing is bounded: entries are looked at from the `rotate`-th on (wrapping round), so
// that a run that cannot look at them all starts elsewhere than the last one did, and the
// listing stops as soon as `stop` says so, counting in `left` the entries not looked at.
struct listBound {
  size_t rotate = 0;
  std::function<bool()> stop;
  size_t left = 0;
  // Lines for the run's output about processes judged only in part.
  std::vector<std::string> warnings;
};

// The SC processes under `procRoot`, in text order of their pids (rotated by the bound),
// without those in `exclude`.
std::vector<procInfo> listSCProcesses(filesystem& fs, const std::string& procRoot,
                                      const std::vector<int64_t>& exclude,
                                      listBound* bound = nullptr);
// Whether an executable (the target of /proc/PID/exe, " (deleted)" and all) is a PHP
// interpreter: its base name starts with "php" or is one of the interpreter names (lsphp).
bool isPHPExecutable(std::string_view exe);
// Whether a PHP interpreter's argument vector names SC: the loader pattern anywhere in it, or
// "--sc-cli" with a ".php" script. What argv[0] says does not matter; an interpreter is told by
// its executable.
bool isSCProcess(std::string_view cmdline);
// The SC path that an argument vector names relative to `cwd`, or the working directory itself
// when it lies in a loader directory; empty when neither does.
std::string scRelativePath(std::string_view cmdline, std::string_view cwd);
// Whether one path (an open file's, a working directory's) matches the loader pattern.
bool isSCPath(std::string_view path, bool isDir);
// The real uid of a status file; -1 when it gives none.
int64_t procUID(filesystem& fs, const std::string& statusPath);
// The first three ids of the status file's line `key` ("Uid:" or "Gid:"): real, effective,
// saved; nullopt when it gives none.
std::optional<std::array<int64_t, 3>> procIDs(filesystem& fs, const std::string& statusPath,
                                              std::string_view key);
// Field 22 of a stat file, counted after the last ")"; empty when it gives none.
std::string procStartTime(filesystem& fs, const std::string& statPath);
// Whether the pid still names the enumerated process: cmdline (by its digest, read where it
// was), real, effective and saved uid, start time.
bool sameProcess(filesystem& fs, const std::string& procRoot, const procInfo& p);

namespace slots {
// SIGKILL by pid with kill(2); used only where the kernel cannot hold a process by a pidfd.
extern std::function<error(int64_t pid)> killProcess;
// A descriptor that names the process now running as `pid` and never a later one with the
// same number (pidfd_open); ENOSYS on kernels without it.
extern std::function<std::pair<uniqueFd, error>(int64_t pid)> pidfdOpen;
// SIGKILL to the process that the descriptor names (pidfd_send_signal).
extern std::function<error(int pidfd)> pidfdKill;
}  // namespace slots

}  // namespace ks
