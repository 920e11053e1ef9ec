/*
 * Turns the workaround flag's "key=value" params into tuningValues, where each field keeps its
 * not-given value unless an item for it passes its checks. Each item is split at its first '=',
 * trimmed, and dispatched by exact key to boundedDuration, boundedCount or an inline check. A
 * refused value writes one warning line and leaves its field untouched, so an earlier accepted
 * value for the same key survives a later bad one. After all items, the mrs size pair is checked
 * against each other.
 */
#include "scrubber/config/tuning.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "scrubber/config/flags.hpp"

namespace ks {

namespace {

// The reason a value is refused, or none when it is accepted.
using verdict = std::optional<std::string>;

// A budget-like duration: positive and no longer than one cron interval.
verdict boundedDuration(std::string_view text, duration& out) {
  // A parse failure and a zero or negative length get the same refusal; `out` is written only on
  // acceptance.
  auto [d, err] = parseDuration(text);
  if (err || d <= duration(0)) return "not a positive duration";
  if (d > tuningDurationCap)
    return fmt::format("longer than the {} cron interval", formatDuration(tuningDurationCap));
  out = d;
  return std::nullopt;
}

// A positive whole number within [lo, hi] (`what` names it in the warning).
verdict boundedCount(std::string_view text, int64_t lo, int64_t hi, const char* what,
                     int64_t& out) {
  int64_t n = 0;
  // Non-positive values are refused before the bounds are checked: with lo 1000, "500" gives
  // "below the minimum of 1000".
  if (!parseInt64(text, n) || n <= 0) return fmt::format("not a positive {}", what);
  if (n < lo) return fmt::format("below the minimum of {}", lo);
  if (n > hi) return fmt::format("above the cap of {}", hi);
  out = n;
  return std::nullopt;
}

}  // namespace

tuningValues loadTuning(filesystem& fs, const std::string& path, writer& out) {
  tuningValues t;
  auto [items, err] = featureFlagParams(fs, path, flagWorkaround);
  // A flag that cannot be read yields every field at its not-given value, with no warning.
  if (err) return t;
  for (const auto& item : items) {
    // An item with no '=' is skipped silently; a value may itself contain '=', since only the
    // first one splits.
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = trimSpace(std::string_view(item).substr(0, eq));
    std::string_view value = trimSpace(std::string_view(item).substr(eq + 1));
    verdict bad;
    if (key == "max_duration") {
      bad = boundedDuration(value, t.maxDuration);
    } else if (key == "exec_timeout") {
      bad = boundedDuration(value, t.execTimeout);
    } else if (key == "quarantine_max_age") {
      auto [d, derr] = parseDuration(value);
      // Zero is accepted here, unlike the budget durations, which must be positive.
      if (derr || d < duration(0)) {
        // Falling back to the default could purge for good what the admin meant to keep.
        out.write(fmt::format(
            "WARNING: feature-flag param quarantine_max_age={}: not a duration of zero or more "
            "(hours, for example \"720h\" for 30 days): no quarantine truncation in this run\n",
            quote(value)));
        // A later valid quarantine_max_age item clears this refusal, and a later bad one sets it
        // again: the last item decides.
        t.quarantineMaxAge = duration(0);
        t.quarantineMaxAgeRefused = true;
        t.quarantineMaxAgeSet = false;
      } else {
        t.quarantineMaxAge = d;
        t.quarantineMaxAgeSet = true;
        t.quarantineMaxAgeRefused = false;
      }
    } else if (key == "mrs_max_samples") {
      int64_t n = 0;
      if (!parseInt64(value, n) || n <= 0)
        bad = "not a positive count";
      else if (n > mrsMaxSamplesCap)
        bad = fmt::format("above the cap of {}", mrsMaxSamplesCap);
      else
        t.mrsMaxSamples = n;
    } else if (key == "mrs_min_size") {
      int64_t n = 0;
      // Zero is accepted, so 0 here means either not given or no minimum.
      if (!parseInt64(value, n) || n < 0)
        bad = "not a byte count";
      else
        t.mrsMinSize = n;
    } else if (key == "mrs_max_size") {
      int64_t n = 0;
      if (!parseInt64(value, n) || n <= 0)
        bad = "not a positive byte count";
      else
        t.mrsMaxSize = n;
    } else if (key == "max_store_size") {
      bad = boundedCount(value, maxStoreSizeMin, maxStoreSizeCap, "byte count", t.maxStoreSize);
    } else if (key == "max_rows_per_owner") {
      bad = boundedCount(value, maxRowsPerOwnerMin, maxRowsPerOwnerCap, "count", t.maxRowsPerOwner);
    } else if (key == "scan_cache_max") {
      int64_t n = 0;
      if (!parseInt64(value, n) || n < 0)
        bad = "not a count of zero or more";
      else if (n > scanCacheMaxCap)
        bad = fmt::format("above the cap of {}", scanCacheMaxCap);
      else
        t.scanCacheMax = n;
    } else {
      // Skips the warning step, so unknown keys are never reported.
      continue;  // unknown keys are someone else's business
    }
    if (bad)
      out.write(fmt::format("WARNING: feature-flag param {}={}: {}, keeping the default\n", key,
                            quote(value), *bad));
  }
  // Only fires when both sizes were given: min 2000 with max 1000 warns and resets both to 0,
  // while min 0 never triggers it.
  if (t.mrsMinSize > 0 && t.mrsMaxSize > 0 && t.mrsMaxSize < t.mrsMinSize) {
    out.write(fmt::format(
        "WARNING: feature-flag params mrs_min_size={} > mrs_max_size={}: no file could qualify, "
        "both dropped\n",
        t.mrsMinSize, t.mrsMaxSize));
    t.mrsMinSize = 0;
    t.mrsMaxSize = 0;
  }
  return t;
}

}  // namespace ks
