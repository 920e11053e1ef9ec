#include "scrubber/handoff/handoff.hpp"

#include <limits.h>

#include <algorithm>

#include "scrubber/config/gate.hpp"
#include "scrubber/handoff/mrs.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr const char* statusRequested = "requested";
constexpr const char* statusTooLarge = "too-large-for-scanner";

// One agent call for the batch (indexes into `paths`); every path of it shares the outcome.
void sendBatch(run& r, const std::vector<std::string>& paths, std::vector<size_t>& batch,
               std::vector<std::string>& statuses) {
  if (batch.empty()) return;
  std::vector<std::string> args = {"malware", "rescan", "--files"};
  for (size_t i : batch) args.push_back(paths[i]);
  auto [res, cut] = runAgentWithin(r, args, handoffCallLimit(r, r.config.execTimeout));
  // A call the budget cut is asked for again by a later run, like a path the budget postponed.
  if (res.err && !cut) fail(r, error::wrap("rescan", res.err));
  const char* status = cut ? statusDeferred : res.err ? statusFailed : statusRequested;
  for (size_t i : batch) {
    statuses[i] = status;
    r.handoff.rescanStatus[paths[i]] = status;
  }
  batch.clear();
}

// The paths recorded after `mark`, which then moves to the end. A mark past what is recorded is
// lowered first, so that it never hides entries recorded later.
template <class T, class PathOf>
std::vector<std::string> takeAfter(const std::vector<T>& all, int64_t& mark, PathOf pathOf) {
  const auto n = static_cast<int64_t>(all.size());
  mark = std::clamp<int64_t>(mark, 0, n);
  std::vector<std::string> out;
  for (auto it = all.begin() + mark; it != all.end(); ++it) out.push_back(pathOf(*it));
  mark = n;
  return out;
}

}  // namespace

std::vector<std::string> sendRescan(run& r, const std::vector<std::string>& paths) {
  const int64_t maxScan = r.gate ? r.gate->maxScan : cleanupGate{}.maxScan;
  std::vector<std::string> statuses(paths.size());
  std::vector<size_t> batch;
  for (size_t i = 0; i < paths.size(); ++i) {
    // No program can open a path this long by its name, and as an argument it could make the
    // whole batch fail to start (a single argument is limited to 128 KiB): it is passed over
    // like a path that is gone, so that one owner's deep tree cannot keep everyone's
    // rescans from being requested.
    if (paths[i].size() >= PATH_MAX) continue;
    // Without following a link: the path is in a user's tree, and a link put there since it
    // was recorded would have the scanner look wherever its owner points it.
    auto [fi, err] = lstat(*r.fs, paths[i]);
    if (err || !fi.isRegular()) continue;
    const char* status = nullptr;
    if (fi.size > maxScan) {
      status = statusTooLarge;
    } else if (handoffOverBudget(r)) {
      status = statusDeferred;
    } else {
      batch.push_back(i);
      if (batch.size() == rescanBatchSize) sendBatch(r, paths, batch, statuses);
      continue;
    }
    statuses[i] = status;
    r.handoff.rescanStatus[paths[i]] = status;
  }
  sendBatch(r, paths, batch, statuses);
  return statuses;
}

void requestRescan(run& r) {
  if (!r.apply) return;
  std::vector<std::string> infected =
      takeAfter(r.infected, r.handoff.rescanSent, [](const manifestEntry& e) { return e.Path; });
  // SC files too large to store stay in place like the infected ones, and are counted with them.
  std::vector<std::string> tooLarge = takeAfter(r.quarantine.tooLarge, r.handoff.tooLargeSent,
                                                [](const std::string& p) { return p; });
  infected.insert(infected.end(), tooLarge.begin(), tooLarge.end());
  std::vector<std::string> surface =
      takeAfter(r.handoff.surface, r.handoff.surfaceSent, [](const std::string& p) { return p; });
  if (infected.empty() && surface.empty()) return;
  r.handoff.rescanStarted = true;

  std::vector<std::string> paths = infected;
  paths.insert(paths.end(), surface.begin(), surface.end());
  std::vector<std::string> statuses = sendRescan(r, paths);
  for (size_t i = 0; i < statuses.size(); ++i) {
    const std::string& s = statuses[i];
    if (i < infected.size()) {
      if (s == statusRequested) ++r.rescanRequested;
      if (s == statusTooLarge) ++r.rescanTooLarge;
      if (s == statusDeferred) ++r.handoff.rescanDeferred;
    } else {
      if (s == statusRequested) ++r.surfaceRescanned;
      if (s == statusTooLarge) ++r.handoff.surfaceTooLarge;
    }
  }
}

void finishHandoff(run& r) {
  if (!r.apply) return;
  if (!r.handoff.rescanStarted && !r.handoff.mrsStarted && r.surfaceSeen == 0) return;
  logf(r, "== agent hand-off (issued per root, as each root finished)");
  if (r.handoff.rescanStarted)
    logf(r, "  rescan: requested={} too-large={} deferred={}", r.rescanRequested, r.rescanTooLarge,
         r.handoff.rescanDeferred);
  if (r.surfaceSeen > 0)
    logf(r, "  auto-execute surface: seen={} offered={} too-large={}", r.surfaceSeen,
         r.surfaceRescanned, r.handoff.surfaceTooLarge);
  if (r.handoff.mrsStarted)
    logf(r,
         "  MRS: submitted={} failed={} duplicates={} capped={} size-skipped={} ({} queued for "
         "retry)",
         r.mrsSubmitted, r.mrsFailed, r.handoff.mrsDuplicates, r.handoff.mrsCapped,
         r.handoff.mrsSkippedSize, r.handoff.mrsPending.size());
  if (r.handoff.mrsFailedFinal > 0)
    logf(r, "  MRS: {} sample(s) failed alone in {} runs and are given up (failed-final in {})",
         r.handoff.mrsFailedFinal, mrsFinalFailures, mrsStatusName);
}

}  // namespace ks
