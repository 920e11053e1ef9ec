// Durations in the program's notation: "1h30m", "1.5s", "250ms", "0s".
#pragma once

#include <chrono>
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

}  // namespace ks
