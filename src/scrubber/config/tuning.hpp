// Tuning parameters from the sc_cleanup_workaround flag's params.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.hpp"
#include "base/fs.hpp"
#include "base/writer.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct tuningValues {
  duration maxDuration{0};  // 0: not given
  duration execTimeout{0};  // 0: not given
  duration quarantineMaxAge{0};
  bool quarantineMaxAgeSet = false;
  // A value was given and could not be read: this run truncates nothing rather than guess a
  // shorter retention.
  bool quarantineMaxAgeRefused = false;
  int64_t mrsMaxSamples = 0;  // 0: not given
  int64_t mrsMinSize = 0;
  int64_t mrsMaxSize = 0;
  int64_t maxStoreSize = 0;     // 0: not given
  int64_t maxRowsPerOwner = 0;  // 0: not given
  int64_t scanCacheMax = -1;    // -1: not given; 0 turns the scan cache off
};

// Never fails; prints a warning line to `out` for every rejected item.
tuningValues loadTuning(filesystem& fs, const std::string& path, writer& out);

}  // namespace ks
