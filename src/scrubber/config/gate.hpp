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
#include "scrubber/config/runner.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct run;

// Runs the agent for a phase of the run, counting and reporting calls that were cut off.
commandResult runAgent(run& r, const std::vector<std::string>& args);

// As runAgent, with a time limit of `limit` when that is shorter than the configured one (a
// hand-off call within what is left of the budget). A call that this shorter limit cut off
// is the budget's cut, not the agent's fault: `budgetCut` is set, the run's budget is marked
// exceeded, and the call does not count as an exec time-out. A call that the stop request ended
// is `budgetCut` too (left to a later run), without marking the budget.
struct agentCall {
  commandResult res;
  bool budgetCut = false;
};
agentCall runAgentWithin(run& r, const std::vector<std::string>& args, duration limit);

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
  duration execTimeout = defaultExecTimeout;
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
