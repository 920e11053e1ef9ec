/*
 * Records the first stop signal in process-wide atomics and bumps an eventfd so that poll loops
 * wake. installStopHandlers must run first for the descriptor to exist, and resetStop clears both
 * for the next run.
 */
#include "base/stop.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace ks {

namespace {

// Both are touched from a signal handler: a lock-free atomic and a descriptor set once.
std::atomic<int> stopSig{0};
std::atomic<int> eventFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void onStopSignal(int sig) {
  // The write inside requestStop may change errno, which the interrupted code could be about to
  // read.
  const int saved = errno;
  requestStop(sig);
  errno = saved;
}

}  // namespace

void requestStop(int sig) {
  int none = 0;
  // Only the first request stores its signal and writes; later ones return here, so the counter is
  // bumped once.
  if (!stopSig.compare_exchange_strong(none, sig)) return;
  const int fd = eventFd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

int stopSignal() {
  return stopSig.load();
}

int stopEventFd() {
  return eventFd.load();
}

void resetStop() {
  stopSig.store(0);
  const int fd = eventFd.load();
  uint64_t n;
  // The descriptor is non-blocking, so draining a counter that was never bumped returns at once
  // instead of hanging.
  if (fd >= 0) (void)!::read(fd, &n, sizeof n);
}

error installStopHandlers() {
  if (eventFd.load() < 0) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return error::sys("eventfd", errno);
    eventFd.store(fd);
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM})
    if (::sigaction(sig, &sa, nullptr) != 0) return error::sys("sigaction", errno);
  return error();
}

const char* stopSignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

const error& errStopped() {
  static const error e = error::sentinel("interrupted");
  return e;
}

}  // namespace ks
