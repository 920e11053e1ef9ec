// The agent command runner and the per-owner clean-up gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace ks {

struct run;

// How long the runner waits for the output pipe after the command ended.
inline constexpr duration execWaitDelay = std::chrono::seconds(5);
// The most standard output the runner keeps; a command that prints more has failed.
inline constexpr size_t maxCommandOutput = size_t{64} << 20;

struct commandResult {
  std::string output;
  error err;
};

namespace slots {
// Runs a command with a deadline: new process group, standard input the null device,
// standard output captured, standard error drained and dropped.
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

// Runs the agent for a phase of the run, counting and reporting calls that were cut off.
commandResult runAgent(run& r, const std::vector<std::string>& args);

struct agentConfigResult {
  std::string defaultAction;  // lower case
  bool sendsFiles = false;
  int64_t maxUpload = 0;
  int64_t maxScan = 0;
  int64_t keepDays = 0;
  bool userOverride = false;
  error err;
};
agentConfigResult parseAgentConfig(const std::string& bytes);

struct cleanupGate {
  std::string agent;
  std::function<void()> onTimeout;
  std::function<void(const std::string&)> warn;
  duration execTimeout = std::chrono::minutes(5);
  bool ok = false;
  std::string globalAction;
  bool userOverride = false;
  std::map<std::string, std::string> cache;
  int64_t keepDays = 14;
  bool sendsFiles = false;
  int64_t maxUpload = 104857600;
  int64_t minUpload = 0;
  int64_t maxScan = 1048576;
};

cleanupGate loadGate(const std::string& agent, duration execTimeout,
                     std::function<void(const std::string&)> warn, std::function<void()> onTimeout);
std::string ownerAction(cleanupGate& gate, const std::string& owner);
bool enabled(cleanupGate& gate, const std::string& owner);
void timedOut(cleanupGate& gate);
void warnf(cleanupGate& gate, const std::string& line);

}  // namespace ks
