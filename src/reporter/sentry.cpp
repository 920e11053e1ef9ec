/*
 * Keeps one process-wide state, read and changed under its mutex: the client, the enabled flag,
 * the flush time-out, the scope and a count of captures in flight. CaptureEvent copies the client
 * out, counts itself pending while it sends and wakes Flush when done. The panic paths build a
 * fatal event, send it and flush. The terminate handler then also prints the text and stack and
 * aborts.
 */
#include "reporter/sentry.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace ks::reporter {

namespace {

struct state {
  std::mutex mu;
  std::condition_variable idle;
  std::shared_ptr<sentry::client> client;
  bool enabled = false;
  duration flushTimeout = std::chrono::seconds(5);
  // Counts captures currently sending; Flush waits, through idle, for it to reach zero.
  int pending = 0;
  scope current;
};

state& st() {
  static state* s = new state();  // never destroyed: a capture may run during exit
  return *s;
}

std::string demangled(const char* name) {
  int status = 0;
  // Status 0 means the name was demangled, otherwise the raw name is kept; free accepts the null
  // left by a failed demangle.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return out;
}

void writeStderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    // Called while terminating: a failed or zero-byte write ends the output without retrying.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

error Init(sentry::clientOptions opts) {
  auto [c, err] = sentry::client::create(std::move(opts));
  std::lock_guard<std::mutex> lk(st().mu);
  if (err) {
    st().client.reset();
    st().enabled = false;
    return err;
  }
  st().client = std::move(c);
  st().enabled = true;
  return error();
}

void Reset() {
  std::lock_guard<std::mutex> lk(st().mu);
  st().client.reset();
  st().enabled = false;
  st().current = scope{};
  st().flushTimeout = std::chrono::seconds(5);
}

bool Enabled() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().enabled;
}

void SetFlushTimeout(duration d) {
  std::lock_guard<std::mutex> lk(st().mu);
  st().flushTimeout = d;
}

duration FlushTimeout() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().flushTimeout;
}

scope CurrentScope() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().current;
}

error CaptureEvent(const sentry::event& ev, const scope& sc, duration timeout) {
  std::shared_ptr<sentry::client> c;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    // Disabled reporting is not an error: the empty error is returned and nothing is sent.
    if (!st().enabled || !st().client) return error();
    // The shared copy keeps the client alive if Reset drops it mid-send, and pending rises under
    // the same lock so Flush sees this capture.
    c = st().client;
    st().pending++;
  }
  // Sent outside the lock, so a slow transfer does not block other captures or Enabled.
  error err = c->capture(ev, sc.attachments, timeout);
  {
    std::lock_guard<std::mutex> lk(st().mu);
    st().pending--;
  }
  st().idle.notify_all();
  return err;
}

sentry::event ErrorEvent(const error& err, int skip) {
  sentry::event ev;
  ev.level = "error";
  sentry::exceptionValue x;
  x.type = "error";
  x.value = err.text();
  // skip + 1 also drops this function's own frame; CaptureError passes 1 to drop its own.
  x.frames = sentry::captureStack(skip + 1);
  ev.exceptions.push_back(std::move(x));
  return ev;
}

error CaptureError(const error& err) {
  return CaptureEvent(ErrorEvent(err, 1), CurrentScope());
}

panicInfo currentPanic(int skip) {
  panicInfo p;
  p.frames = sentry::captureStack(skip + 1);
  std::exception_ptr ex = std::current_exception();
  if (!ex) {
    p.type = "terminate";
    p.text = "terminate called without an active exception";
    return p;
  }
  std::type_info* t = abi::__cxa_current_exception_type();
  p.type = t != nullptr ? demangled(t->name()) : "unknown";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    p.text = e.what();
  } catch (...) {
    p.text = "an exception of type " + p.type;
  }
  return p;
}

void capturePanicInfo(const panicInfo& p) {
  if (!Enabled()) return;
  sentry::event ev;
  ev.level = "fatal";
  ev.message = p.text;
  sentry::exceptionValue x;
  x.type = p.type;
  x.value = p.text;
  x.frames = p.frames;
  ev.exceptions.push_back(std::move(x));
  (void)CaptureEvent(ev, CurrentScope());
  Flush();
}

void CapturePanic(int uncaughtBefore) {
  // For example, a scopeExit built with 0 uncaught exceptions sees 1 while one unwinds past it,
  // and reports.
  if (std::uncaught_exceptions() <= uncaughtBefore) return;
  // The exception itself cannot be seen while it unwinds; its passage and where it passed are.
  panicInfo p;
  p.type = "uncaught exception";
  p.text = "an exception escaped the run";
  p.frames = sentry::captureStack(1);
  capturePanicInfo(p);
}

void Flush() {
  std::unique_lock<std::mutex> lk(st().mu);
  if (!st().enabled) return;
  // Returns once pending is zero or the time-out passes, whichever comes first; the lock is
  // released while waiting.
  st().idle.wait_for(lk, st().flushTimeout, [] { return st().pending == 0; });
}

namespace {

[[noreturn]] void onTerminate() {
  // Skip 1 leaves this handler's own frame out of the reported stack.
  panicInfo p = currentPanic(1);
  capturePanicInfo(p);
  writeStderr(p.text + "\n" + sentry::stackText(p.frames));
  std::abort();
}

}  // namespace

void InstallTerminateHandler() {
  std::set_terminate(onTerminate);
}

scopeExit::scopeExit() : uncaught_(std::uncaught_exceptions()) {}

scopeExit::~scopeExit() {
  CapturePanic(uncaught_);
  Flush();
}

}  // namespace ks::reporter
