// The process-wide error-reporting state: the started client, whether reporting is enabled,
// the flush time-out, captures of run errors and of an abnormal end, and the flush.
#pragma once

#include <memory>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "reporter/sentry_client.hpp"

namespace ks::reporter {

// What a capture carries beside the event. Captures on a private copy keep its attachments
// off every other event.
struct scope {
  std::vector<sentry::attachment> attachments;
};

// Starts the client. On success reporting is enabled; a refused start leaves it disabled.
error Init(sentry::clientOptions opts);
// Disables reporting and drops the client (for tests and the end of a process).
void Reset();
bool Enabled();
void SetFlushTimeout(duration d);
duration FlushTimeout();

// A copy of the current scope.
scope CurrentScope();
// Sends the event with the scope's attachments; returns once sent or failed (a failure is
// returned, never reported). Nothing is sent while reporting is disabled. A positive `timeout`
// bounds the transfer.
error CaptureEvent(const sentry::event& ev, const scope& sc, duration timeout = duration(0));
// A run error as an exception event, with the stack of the caller (less `skip` frames).
sentry::event ErrorEvent(const error& err, int skip = 0);
// Sends ErrorEvent(err) at once.
error CaptureError(const error& err);

// The scope-exit capture: when more exceptions are on their way out than `uncaughtBefore`
// (the count where the scope began), reports the abnormal end, flushes, and lets it go on.
// Otherwise nothing.
void CapturePanic(int uncaughtBefore = 0);
// Waits up to the flush time-out for events still being sent.
void Flush();
// Makes std::terminate (an uncaught exception, a noexcept violation) report the failure, flush,
// print its text and stack on standard error, and abort.
void InstallTerminateHandler();

// The text and stack of the exception being handled (or "terminate called" without one), as
// the terminate handler reports it.
struct panicInfo {
  std::string type;
  std::string text;
  std::vector<sentry::frame> frames;
};
panicInfo currentPanic(int skip);
// Reports an abnormal end and flushes.
void capturePanicInfo(const panicInfo& p);

// The scope-exit duties of a run that started reporting: CapturePanic, then Flush. It counts
// the uncaught exceptions at construction so that its destructor can tell one passing by.
class scopeExit {
 public:
  scopeExit();
  ~scopeExit();
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  int uncaught_;
};

}  // namespace ks::reporter
