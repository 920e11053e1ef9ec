// The run report: one informational event per apply-mode run with the run's counters and
// errors, and as attachments the table of everything it did, its manifest and its sample
// status file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "reporter/sentry_client.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

inline constexpr size_t reportAttachmentMax = 8388608;  // 8 MiB
inline constexpr size_t reportFilesListed = 100;
// The most error texts the report lists: a run with thousands of them (one owner can cause
// that) would otherwise make an event the service refuses, and the whole report would be lost.
inline constexpr size_t reportErrorsListed = 100;
inline constexpr const char* reportContentType = "text/tab-separated-values";
inline constexpr std::string_view truncationLine =
    "# truncated: the file is larger than a report attachment may be\n";

struct runReport {
  sentry::event event;
  std::vector<sentry::attachment> attachments;
};

runReport buildReport(const run& r, duration elapsed);
// The attachment made of runDir/name, or none when there is no run directory or the file
// cannot be read or is empty.
std::optional<sentry::attachment> attachRunFile(const run& r, const std::string& name);
// At most 8 MiB: longer content is cut after its last whole line that leaves room for the
// truncation line, which is appended.
std::string truncateForReport(std::string bytes);

// Builds the report, sends it through the sendSentryEvent slot and prints its line.
void sendRunReport(run& r, duration elapsed);

}  // namespace ks
