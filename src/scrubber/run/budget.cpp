/*
 * Turns opt.maxDuration into two steady-clock deadlines on the run and answers, at the run's
 * checkpoints, whether work should stop. setBudget must run first: the whole deadline is now plus
 * the budget, and the scan deadline comes earlier by the hand-off reserve. overBudget tests the
 * scan deadline, handoffOverBudget the whole one, and both first ask stopping, which latches a
 * stop signal into r.interrupted.
 */
#include "scrubber/run/budget.hpp"

#include "base/stop.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

const error errBudget = error::sentinel("time budget exhausted");

duration handoffReserve(duration budget) {
  // For a 20-minute budget the quarter is 5 minutes, capped to 60 s; a 2-minute budget keeps its
  // quarter, 30 s.
  duration quarter(budget.count() / 4);
  return quarter < std::chrono::seconds(60) ? quarter : duration(std::chrono::seconds(60));
}

void setBudget(run& r) {
  // Cleared first, so a run without a positive budget has no deadline at all.
  r.deadline.reset();
  r.scanDeadline.reset();
  if (r.opt.maxDuration.count() <= 0) return;
  // A budget beyond the clock's range ends at its last instant: in practice never.
  steadyPoint end = addSat(slots::steadyNow(), r.opt.maxDuration);
  r.deadline = end;
  r.scanDeadline = subSat(end, handoffReserve(r.opt.maxDuration));
}

bool stopping(run& r) {
  if (r.interrupted != 0) return true;
  const int sig = stopSignal();
  if (sig == 0) return false;
  r.interrupted = sig;
  logf(r, "interrupted by {}: stopping at the next safe point", stopSignalName(sig));
  return true;
}

bool cutShort(const run& r) {
  return r.budgetExceeded || r.interrupted != 0;
}

bool overBudget(run& r) {
  if (stopping(r)) return true;
  // Falls back to the whole deadline when no scan deadline is set; budgetExceeded makes the
  // warning below print only once.
  std::optional<steadyPoint> limit = r.scanDeadline ? r.scanDeadline : r.deadline;
  if (!limit) return false;
  if (slots::steadyNow() < *limit) return false;
  if (r.budgetExceeded) return true;
  r.budgetExceeded = true;
  if (r.opt.maxDuration.count() <= 0) {
    logf(r,
         "WARNING: the file scan is out of time, stopping; the remaining roots go to the next "
         "run");
  } else {
    logf(r,
         "WARNING: the file scan's {} share of the {} budget is spent (the rest is the hand-off "
         "reserve), stopping the scan; the remaining roots go to the next run",
         formatDuration(r.opt.maxDuration - handoffReserve(r.opt.maxDuration)),
         formatDuration(r.opt.maxDuration));
  }
  return true;
}

duration liveBound(duration budget) {
  if (budget.count() <= 0) return duration(0);
  duration tenth(budget.count() / 10);
  // A 20-minute budget gives 2 minutes; a 60 s budget gives 6 s, raised to the 10 s floor.
  return tenth < liveBoundFloor ? liveBoundFloor : tenth;
}

void extendBudget(run& r, duration d) {
  if (r.deadline) r.deadline = addSat(*r.deadline, d);
  if (r.scanDeadline) r.scanDeadline = addSat(*r.scanDeadline, d);
}

duration handoffCallLimit(run& r, duration limit) {
  if (!r.deadline) return limit;
  const steadyPoint now = slots::steadyNow();
  duration left =
      *r.deadline > now ? std::chrono::duration_cast<duration>(*r.deadline - now) : duration(0);
  // With 3 s left and a 300 s limit this gives 10 s; a limit under the floor still wins.
  if (left < handoffCallFloor) left = handoffCallFloor;
  return left < limit ? left : limit;
}

bool handoffOverBudget(run& r) {
  if (stopping(r)) return true;
  if (!r.deadline) return false;
  if (slots::steadyNow() < *r.deadline) return false;
  if (!r.handoffCut) {
    r.handoffCut = true;
    logf(r,
         "WARNING: the {} budget is spent, reserve included: the rest of the agent hand-off goes "
         "to the next run",
         formatDuration(r.opt.maxDuration));
  }
  // Set on every call past the deadline, while the warning prints once.
  r.budgetExceeded = true;
  return true;
}

}  // namespace ks
