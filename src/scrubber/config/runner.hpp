// The child-process runner: a command in its own process group with a deadline, standard
// output captured and standard error drained.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace ks {

// How long the runner waits for the output pipe after the command ended.
inline constexpr duration execWaitDelay = std::chrono::seconds(5);
// On a stop request (SIGINT, SIGTERM) the command's process group gets SIGTERM, and SIGKILL
// after this grace; the runner then waits no longer than execStopAfterKill for it.
inline constexpr duration execStopGrace = std::chrono::seconds(1);
inline constexpr duration execStopAfterKill = std::chrono::milliseconds(500);
// The most standard output the runner keeps; a command that prints more has failed.
inline constexpr size_t maxCommandOutput = size_t{64} << 20;

struct commandResult {
  std::string output;
  error err;
};

namespace slots {
// Runs a command with a deadline (and until a stop request): new process group, standard input the
// null device, standard output captured, standard error drained and dropped.
extern std::function<commandResult(duration deadline, const std::string& command,
                                   const std::vector<std::string>& args)>
    runCommand;
}  // namespace slots

// The real runner behind the slot.
commandResult runCommandOS(duration deadline, const std::string& command,
                           const std::vector<std::string>& args);

// One of the runner's two time-out errors (deadline reached, output pipe left open).
bool timedOut(const error& err);

// The runner's two time-out errors, for replacements of the runner slot that must report one:
// "<command> timed out after <deadline>: context deadline exceeded" and
// "<command> exited but left its output pipe open past 5s: i/o timeout".
error deadlineError(const std::string& command, duration deadline);
error pipeOpenError(const std::string& command);
// "<command> ended: the run was interrupted", which is(err, errStopped()) finds: a command the
// stop request ended, or did not start.
error stoppedError(const std::string& command);

}  // namespace ks
