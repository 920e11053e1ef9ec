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
  if (left.count() <= 0 || slots::reportError(ev, left)) r.report.unsent++;
}

}  // namespace

duration reportingLeft(run& r) {
  const steadyPoint now = slots::steadyNow();
  if (!r.report.end) r.report.end = addSat(now, reportingBound);
  return *r.report.end > now ? std::chrono::duration_cast<duration>(*r.report.end - now)
                             : duration(0);
}

void sendReportEvents(run& r) {
  r.report.flushed = true;
  std::vector<sentry::event> queued = std::move(r.report.queued);
  r.report.queued.clear();
  for (const sentry::event& ev : queued) sendEvent(r, ev);
}

void logLine(run& r, std::string_view line) {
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
    r.report.unsent++;
  }
}

}  // namespace ks
