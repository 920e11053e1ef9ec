#include "scrubber/run/run.hpp"

#include "reporter/sentry.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {

namespace slots {
std::function<timePoint()> now = [] { return std::chrono::system_clock::now(); };
std::function<steadyPoint()> steadyNow = [] { return std::chrono::steady_clock::now(); };
std::function<void(const error&)> reportError = [](const error& err) {
  if (reporter::Enabled()) (void)reporter::CaptureError(err);
};
}  // namespace slots

run::run() = default;
run::~run() = default;

void logLine(run& r, std::string_view line) {
  if (r.out == nullptr) return;
  std::string s(line);
  s += '\n';
  r.out->write(s);
}

void fail(run& r, const error& err) {
  r.errs.push_back(err);
  logf(r, "ERROR: {}", err.text());
  if (r.sentryOn) slots::reportError(err);
}

}  // namespace ks
