// What the agent command runner keeps of a run: the time limit of each agent call; and the
// administrator's exclusions.
#pragma once

#include <cstdint>
#include <memory>

#include "base/duration.hpp"
#include "base/glob.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct configState {
  duration execTimeout = defaultExecTimeout;
  // What the administrator excluded (--exclude, the exclude file), and how many directories,
  // files, processes and hint roots this run left out for it.
  std::shared_ptr<const pathGlobs> excludes;
  int64_t excluded = 0;
};

}  // namespace ks
