// Runtime Shield hints: recent SC BLOCK events turned into extra roots to scan.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "scrubber/config/gate.hpp"

namespace ks {

struct run;

struct hint {
  std::string Host;
  std::string Path;
};

using agentRunner = std::function<commandResult(const std::vector<std::string>& args)>;

// The hints phase.
void collectHints(run& r);
std::pair<std::vector<hint>, error> collectHints(const agentRunner& runner, duration since,
                                                 timePoint now);
std::pair<std::vector<hint>, error> parseShieldList(const std::string& bytes);
// The root to scan for an event's file: its WordPress root, else the directory above
// wp-content, else its own directory; empty for a path that is not canonical.
std::string wpRoot(filesystem& fs, const std::string& path);
bool coveredBy(const run& r, const std::string& root);

}  // namespace ks
