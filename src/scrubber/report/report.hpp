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
// The service refuses an event over 1 MB, and the whole report with it. The event is kept far
// below that by its encoded size (a control byte takes six): each path and error text is cut
// past reportTextMax bytes, and `files` and `errors` stop at reportListBytes each. The
// attachments keep everything.
inline constexpr size_t reportEventMax = 200000;
inline constexpr size_t reportListBytes = 80000;
inline constexpr size_t reportTextMax = 1024;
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
// `text` when it has at most `max` bytes, else its first `max` bytes or fewer (never half a
// UTF-8 character) and a marker with the number of bytes cut.
std::string cutForReport(std::string_view text, size_t max);

// Builds the report, sends it through the sendSentryEvent slot and prints its line.
void sendRunReport(run& r, duration elapsed);

}  // namespace ks
