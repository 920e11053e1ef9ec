// Tuning parameters from the sc_cleanup_workaround flag's params.
#pragma once

#include <cstdint>
#include <string>

#include "base/duration.hpp"
#include "base/fs.hpp"
#include "base/writer.hpp"

namespace ks {

// Built-in values the tuning items replace or are held to.
inline constexpr duration tuningDurationCap = std::chrono::hours(1);  // the cron interval
inline constexpr duration defaultExecTimeout = std::chrono::minutes(5);
inline constexpr duration defaultQuarantineMaxAge = std::chrono::hours(48);
inline constexpr int64_t defaultMrsMaxSamples = 200;
inline constexpr int64_t mrsMaxSamplesCap = 10000;

struct tuningValues {
  duration maxDuration{0};  // 0: not given
  duration execTimeout{0};  // 0: not given
  duration quarantineMaxAge{0};
  bool quarantineMaxAgeSet = false;
  int64_t mrsMaxSamples = 0;  // 0: not given
  int64_t mrsMinSize = 0;
  int64_t mrsMaxSize = 0;
};

// Never fails; prints a warning line to `out` for every rejected item.
tuningValues loadTuning(filesystem& fs, const std::string& path, writer& out);

}  // namespace ks
