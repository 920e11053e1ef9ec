// The administrator's stop request: SIGINT (Ctrl-C) or SIGTERM. The handler only records the
// signal and wakes an event descriptor; the run looks at the request at its safe points and
// winds down as it would for a spent budget.
#pragma once

#include "base/error.hpp"

namespace ks {

// Installs the handlers for SIGINT and SIGTERM (restarting interrupted system calls) and makes
// the event descriptor; idempotent. A second signal is the same request, never fatal.
error installStopHandlers();
// The signal of the first stop request, or 0.
int stopSignal();
inline bool stopRequested() {
  return stopSignal() != 0;
}
// Readable once a stop is requested (and from then on), for poll loops; -1 before the
// handlers are installed.
int stopEventFd();
// Records a stop request as the handler does: async-signal-safe.
void requestStop(int sig);
// Forgets the request (tests run many runs in one process).
void resetStop();
// "SIGINT", "SIGTERM".
const char* stopSignalName(int sig);

// What an operation that the stop request cut returns ("interrupted").
const error& errStopped();

}  // namespace ks
