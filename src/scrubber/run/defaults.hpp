// Built-in values that the usage text prints and the run uses, kept in one place so the two
// never drift apart.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/duration.hpp"

namespace ks {

inline constexpr const char* programName = "kestrel-scrubber";
inline constexpr const char* defaultFlagsFile = "/var/kestrelhub/feature_flags.json";
inline constexpr const char* defaultAgent = "kestrelhub-agent";
inline constexpr const char* flagPrevent = "sc_cleanup_prevent";
inline constexpr const char* flagWorkaround = "sc_cleanup_workaround";
inline constexpr const char* flagRestore = "sc_cleanup_restore";

inline constexpr duration defaultMaxDuration = std::chrono::minutes(20);
inline constexpr duration defaultSince = std::chrono::hours(2);
inline constexpr duration defaultExecTimeout = std::chrono::minutes(5);
inline constexpr duration defaultQuarantineMaxAge = std::chrono::hours(48);
inline constexpr int64_t defaultMrsMaxSamples = 200;
// Tuning durations are held to one cron interval.
inline constexpr duration tuningDurationCap = std::chrono::hours(1);
inline constexpr int64_t mrsMaxSamplesCap = 10000;
// The largest file the quarantine stores: a larger one stays where it is for the scanner, so
// that no single file can hold the run lock (or the quarantine's disk) for long.
inline constexpr int64_t defaultMaxStoreSize = int64_t{256} << 20;
inline constexpr int64_t maxStoreSizeMin = int64_t{1} << 20;
inline constexpr int64_t maxStoreSizeCap = int64_t{64} << 30;
// The most manifest rows one owner gets in a run: past it the owner's further SC items stay
// for the next run, so no owner can fill the manifest (or root's memory) for everyone.
inline constexpr int64_t defaultMaxRowsPerOwner = 10000;
inline constexpr int64_t maxRowsPerOwnerMin = 100;
inline constexpr int64_t maxRowsPerOwnerCap = 1000000;
// The most clean verdicts the scan cache keeps (16 bytes each in a run); 0 turns it off.
inline constexpr int64_t defaultScanCacheMax = 4000000;
inline constexpr int64_t scanCacheMaxCap = 50000000;

}  // namespace ks
