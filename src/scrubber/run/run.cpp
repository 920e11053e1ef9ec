/*
 * Carries out the run record's shared services: log lines, error recording, the terminal status
 * line and the reporting time bound. `fail` queues exception events until `sendReportEvents` marks
 * the queue flushed; from then on each new event is sent at once. Every send draws on one
 * deadline, `r.report.end`, which starts at the first send unless `finish` has already capped it.
 */
#include "scrubber/run/run.hpp"

#include "reporter/sentry.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {

namespace slots {
std::function<timePoint()> now = [] { return std::chrono::system_clock::now(); };
std::function<steadyPoint()> steadyNow = [] { return std::chrono::steady_clock::now(); };
std::function<error(const sentry::event&, duration)> reportError = [](const sentry::event& ev,
                                                                      duration timeout) {
  if (!reporter::Enabled()) return error();
  return reporter::CaptureEvent(ev, reporter::CurrentScope(), timeout);
};
}  // namespace slots

run::run() = default;
run::~run() = default;

namespace {

void sendEvent(run& r, const sentry::event& ev) {
  const duration left = reportingLeft(r);
  // An event counts as unsent when the bound is spent or the sender returns an error.
  if (left.count() <= 0 || slots::reportError(ev, left)) r.report.unsent++;
}

}  // namespace

duration reportingLeft(run& r) {
  const steadyPoint now = slots::steadyNow();
  // The bound starts with the first send, so that the phases' own time never uses it up.
  if (!r.report.end) r.report.end = addSat(now, reportingBound);
  return *r.report.end > now ? std::chrono::duration_cast<duration>(*r.report.end - now)
                             : duration(0);
}

void sendReportEvents(run& r) {
  // Set first: once flushed, any `fail` during the loop below sends at once instead of queueing.
  r.report.flushed = true;
  std::vector<sentry::event> queued = std::move(r.report.queued);
  // Clearing leaves the moved-from queue in a known empty state.
  r.report.queued.clear();
  for (const sentry::event& ev : queued) sendEvent(r, ev);
}

std::string groupedCount(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // Example: 1234567 has 7 digits, so commas go before i=1 and i=4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string progressText(const run& r, steadyPoint now) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now - r.progress.start).count();
  const int64_t found = static_cast<int64_t>(r.entries.size());
  return fmt::format("{}: {} walked, {} SC, {}m{:02}s", r.progress.phase,
                     groupedCount(r.progress.walked), groupedCount(found), secs / 60, secs % 60);
}

void progressPhase(run& r, std::string phase) {
  r.progress.phase = std::move(phase);
  progressTick(r);
}

void progressTick(run& r) {
  progressState& p = r.progress;
  if (!p.show || p.ended) return;
  const steadyPoint now = slots::steadyNow();
  // The first draw always happens; later ones wait progressRedraw since the last.
  if (p.drawn && now - *p.drawn < progressRedraw) return;
  p.drawn = now;
  p.show(progressText(r, now));
}

void progressEnd(run& r) {
  progressState& p = r.progress;
  if (!p.show || p.ended) return;
  // After this, progressTick and progressEnd do nothing, so the cleared line is never redrawn.
  p.ended = true;
  p.show(std::nullopt);
}

void logLine(run& r, std::string_view line) {
  // With no writer, the line is dropped.
  if (r.out == nullptr) return;
  std::string s(line);
  s += '\n';
  r.out->write(s);
}

void fail(run& r, const error& err) {
  r.errs.push_back(err);
  logf(r, "ERROR: {}", err.text());
  if (!r.sentryOn) return;
  if (r.report.flushed) {
    sendEvent(r, reporter::ErrorEvent(err, 1));
  } else if (r.report.queued.size() < reportEventsMax) {
    r.report.queued.push_back(reporter::ErrorEvent(err, 1));
  } else {
    // Once the queue holds reportEventsMax events, further ones are only counted.
    r.report.unsent++;
  }
}

}  // namespace ks
