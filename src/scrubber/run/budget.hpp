// The run's time budget: the file-scan share and the whole budget with its hand-off reserve.
#pragma once

#include "base/duration.hpp"
#include "base/error.hpp"

namespace ks {

struct run;

// "time budget exhausted": ends a walk when the file-scan share is spent; never reported.
extern const error errBudget;

// A quarter of the budget below 4 minutes, one minute from 4 minutes on.
duration handoffReserve(duration budget);

// Sets deadline and scanDeadline from opt.maxDuration (nothing when it is not positive).
void setBudget(run& r);

// The administrator asked the run to stop (SIGINT, SIGTERM): from the first time this sees the
// request, r.interrupted holds its signal and the run winds down at its safe points (one line
// says so). Not a budget cut: budgetExceeded is left as it is.
bool stopping(run& r);
// A stop request, or the file-scan share is spent (prints its warning once).
bool overBudget(run& r);
// Whether the run's work was cut short, by the budget or by a stop request.
bool cutShort(const run& r);
// The time limit of one hand-off agent call: what is left of the whole budget, never less than
// handoffCallFloor and never more than `limit` (the configured exec_timeout); `limit` itself
// when the run has no budget.
inline constexpr duration handoffCallFloor = std::chrono::seconds(10);
duration handoffCallLimit(run& r, duration limit);

// The time the process and shared-memory phases get together: a tenth of the budget, at
// least liveBoundFloor; zero (no bound) without a budget. It is counted apart from the
// file-scan share, which the process phase's time does not shorten.
inline constexpr duration liveBoundFloor = std::chrono::seconds(10);
duration liveBound(duration budget);
// Moves both deadlines later by `d`: time a phase took outside the file-scan share.
void extendBudget(run& r, duration d);

// A stop request, or the whole budget is spent (prints its warning once; marks the budget
// exceeded unless the run is stopping).
bool handoffOverBudget(run& r);

}  // namespace ks
