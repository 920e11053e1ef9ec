// The run record that every phase receives, and the three ways a phase speaks: logf, vlogf
// and fail. Phases include this header, never the driver's.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/writer.hpp"
#include "scrubber/config/state.hpp"
#include "scrubber/detect/state.hpp"
#include "scrubber/handoff/state.hpp"
#include "scrubber/live/state.hpp"
#include "scrubber/quarantine/state.hpp"
#include "scrubber/report/state.hpp"
#include "scrubber/restore/state.hpp"
#include "scrubber/run/defaults.hpp"
#include "scrubber/run/options.hpp"

namespace ks {

struct cleanupGate;
struct manifestEntry;

using steadyPoint = std::chrono::steady_clock::time_point;

// What the status line on a terminal shows: the phase ("files 2/5 /home/x"), the entries the
// walks have handed over, the SC items counted, the time since the start. The driver sets
// `show` only when standard error is a terminal and -v is not given.
struct progressState {
  std::string phase;
  int64_t walked = 0;
  unsigned sinceLook = 0;  // entries since the clock was last looked at
  steadyPoint start{};
  std::optional<steadyPoint> drawn;
  bool ended = false;
  // Draws the line (the text), or clears it for good (nullopt).
  std::function<void(const std::optional<std::string>&)> show;
};

// The per-process record that every phase receives. Single-threaded: only the run's own
// thread touches it.
struct run {
  run();
  ~run();
  run(const run&) = delete;
  run& operator=(const run&) = delete;

  // What every phase shares.
  options opt;
  std::shared_ptr<filesystem> fs;
  writer* out = nullptr;
  std::unique_ptr<file> manifest;  // absent in a dry run and in inspection and restore modes
  bool apply = false;
  std::string runDir;
  std::unique_ptr<cleanupGate> gate;
  timePoint now{};
  std::vector<error> errs;
  std::optional<steadyPoint> deadline;
  std::optional<steadyPoint> scanDeadline;
  bool budgetExceeded = false;
  // The stop signal (SIGINT, SIGTERM) once the run has seen the request (run/budget stopping).
  int interrupted = 0;
  bool handoffCut = false;
  bool sentryOn = false;
  // Every counted row, and the infected files among them.
  std::vector<manifestEntry> entries;
  std::vector<manifestEntry> infected;
  // Runs that restore requests name: restore adds them, retention spares them.
  std::set<std::string> requestedRuns;

  // The counters of the summary line.
  int64_t rootsTotal = 0;
  int64_t rootsDone = 0;
  int64_t rootsRefused = 0;  // BASEDIRs left out by the driver: counted among the roots
  int64_t moved = 0;         // files moved into the quarantine (or that would be)
  int64_t movedDirs = 0;     // directories, each counted apart from the files it held
  int64_t stripped = 0;
  int64_t restored = 0;
  int64_t killed = 0;
  int64_t shmRemoved = 0;
  int64_t noClean = 0;
  int64_t lookalikes = 0;
  int64_t noSpace = 0;
  int64_t purged = 0;
  int64_t mrsSubmitted = 0;
  int64_t mrsFailed = 0;
  int64_t rescanRequested = 0;
  int64_t rescanTooLarge = 0;
  int64_t surfaceSeen = 0;
  int64_t surfaceRescanned = 0;
  int64_t execTimeouts = 0;
  // Directories the walks could not enter (too deep, out of descriptors, unreadable).
  int64_t unentered = 0;
  int64_t rowCapped = 0;  // rows refused past an owner's row cap: their items stayed

  // What one subsystem alone keeps; each state header says what it holds.
  configState config;
  detectState detect;
  quarantineState quarantine;
  restoreState restore;
  handoffState handoff;
  liveState live;
  reportState report;

  // The run id (the last element of runDir).
  std::string runID;

  progressState progress;
};

// How often the walks look at the clock for the status line, and how often it is redrawn.
inline constexpr unsigned progressLookEvery = 256;
inline constexpr std::chrono::milliseconds progressRedraw{250};

// A new phase for the status line, drawn at once.
void progressPhase(run& r, std::string phase);
// Redraws the status line when it is due.
void progressTick(run& r);
// Clears the status line for good.
void progressEnd(run& r);
// One walk entry: a counter, and a look at the clock every progressLookEvery entries.
inline void progressEntry(run& r) {
  ++r.progress.walked;
  if (++r.progress.sinceLook < progressLookEvery) return;
  r.progress.sinceLook = 0;
  if (r.progress.show) progressTick(r);
}
// "12,345".
std::string groupedCount(int64_t n);
// The status line's text.
std::string progressText(const run& r, steadyPoint now);

// Prints one line (a line feed is appended) to the run's output.
void logLine(run& r, std::string_view line);

template <typename... Args>
void logf(run& r, fmt::format_string<Args...> f, Args&&... args) {
  logLine(r, fmt::format(f, std::forward<Args>(args)...));
}

// As logf, only with -v.
template <typename... Args>
void vlogf(run& r, fmt::format_string<Args...> f, Args&&... args) {
  if (r.opt.verbose) logLine(r, fmt::format(f, std::forward<Args>(args)...));
}

// Records a run error: the error list, an "ERROR: %v" line and, with reporting on, an
// exception event, queued until the phases are over (sendReportEvents).
void fail(run& r, const error& err);

// Sends the queued exception events, and from then on every new one at once, each within what
// is left of the reporting bound.
void sendReportEvents(run& r);
// What is left of the reporting bound (it starts with the first send); zero once spent.
duration reportingLeft(run& r);

namespace slots {
// The wall clock and the budget's clock; replaceable for tests of far-off times.
extern std::function<timePoint()> now;
extern std::function<steadyPoint()> steadyNow;
// Sends a run error's exception event when the reporter is enabled, within `timeout`.
extern std::function<error(const sentry::event&, duration timeout)> reportError;
}  // namespace slots

}  // namespace ks
