// Durations in the program's notation: "1h30m", "1.5s", "250ms", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace ks {

using duration = std::chrono::nanoseconds;

// Parses an optional sign and one or more decimal numbers, each with an optional fraction and
// a unit ns, us, µs, ms, s, m or h written together; a lone "0" is allowed. The error's text
// is "parse error".
std::pair<duration, error> parseDuration(std::string_view text);

// The print form: the largest unit first (1h0m0s, 1m30s, 1.5s, 250ms, 1.2µs, 0s).
std::string formatDuration(duration d);

// Saturating arithmetic: a result past the representable range is the nearest bound, so a huge
// setting reads as "forever" instead of wrapping round into the past.
duration addSat(duration a, duration b);
duration subSat(duration a, duration b);
duration mulSat(duration d, int64_t n);
// days x 24 hours.
duration daysSat(int64_t days);

// A time point moved by a span. duration::max() and min() are what the helpers above give for
// a span too long to hold, so they stand for "forever" and land on the clock's own bound.
template <class Clock>
std::chrono::time_point<Clock, duration> addSat(std::chrono::time_point<Clock, duration> t,
                                                duration d) {
  using point = std::chrono::time_point<Clock, duration>;
  if (d == duration::max()) return point::max();
  if (d == duration::min()) return point::min();
  return point(addSat(t.time_since_epoch(), d));
}

template <class Clock>
std::chrono::time_point<Clock, duration> subSat(std::chrono::time_point<Clock, duration> t,
                                                duration d) {
  using point = std::chrono::time_point<Clock, duration>;
  if (d == duration::max()) return point::min();
  if (d == duration::min()) return point::max();
  return point(subSat(t.time_since_epoch(), d));
}

}  // namespace ks
