// What error reporting keeps of a run: the exception events of its run errors, held back until
// the phases are over so that a slow or unreachable service never costs the run's own time,
// and what the reporting bound has let through.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/duration.hpp"
#include "reporter/sentry_client.hpp"

namespace ks {

// At most this many exception events a run; the run report counts the rest.
inline constexpr size_t reportEventsMax = 20;
// Everything a run sends to the service (its events and its run report) ends within this.
inline constexpr duration reportingBound = std::chrono::seconds(30);

struct reportState {
  std::vector<sentry::event> queued;
  // Events that were never sent: past reportEventsMax, past the reporting bound, or refused.
  int64_t unsent = 0;
  // Set by the first send: when the reporting bound ends.
  std::optional<std::chrono::steady_clock::time_point> end;
  // The phases are over: an error from now on is sent at once, within the bound.
  bool flushed = false;
};

}  // namespace ks
