#include "scrubber/run/budget.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/slots.hpp"
#include "base/stop.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(HandoffReserve, QuarterBelowFourMinutesOneMinuteFrom) {
  struct {
    duration budget, reserve;
  } cases[] = {
      {minutes(20), seconds(60)}, {minutes(2), seconds(30)},
      {minutes(4), seconds(60)},  {seconds(239), duration(seconds(239)) / 4},
      {duration(7), duration(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(handoffReserve(c.budget), c.reserve) << c.budget.count();
}

struct clockFixture : ::testing::Test {
  steadyPoint t0 = std::chrono::steady_clock::now();
  steadyPoint at = t0;
  slotGuard<decltype(slots::steadyNow)> g{slots::steadyNow, [this] { return at; }};
  test::tempDir dir;
  test::testRun tr{dir.path(), false};
  run& r = tr.r;
};

TEST_F(clockFixture, SharesOfATwentyMinuteBudget) {
  r.opt.maxDuration = minutes(20);
  setBudget(r);
  ASSERT_TRUE(r.deadline && r.scanDeadline);
  EXPECT_EQ(*r.deadline - t0, minutes(20));
  EXPECT_EQ(*r.deadline - *r.scanDeadline, seconds(60));

  at = t0 + minutes(19) - duration(1);
  EXPECT_FALSE(overBudget(r));
  at = t0 + minutes(19);
  EXPECT_TRUE(overBudget(r));
  EXPECT_TRUE(overBudget(r));
  EXPECT_TRUE(r.budgetExceeded);
  EXPECT_FALSE(handoffOverBudget(r));
  // The file-scan warning is printed once, naming the share and the budget.
  EXPECT_EQ(tr.out.str(),
            "WARNING: the file scan's 19m0s share of the 20m0s budget is spent (the rest is the "
            "hand-off reserve), stopping the scan; the remaining roots go to the next run\n");
}

TEST_F(clockFixture, HandoffWarningOnceAndMarksTheBudgetExceeded) {
  r.opt.maxDuration = minutes(2);
  setBudget(r);
  EXPECT_EQ(*r.deadline - *r.scanDeadline, seconds(30));
  at = t0 + minutes(2);
  EXPECT_TRUE(handoffOverBudget(r));
  EXPECT_TRUE(handoffOverBudget(r));
  EXPECT_TRUE(r.budgetExceeded);
  EXPECT_TRUE(r.handoffCut);
  EXPECT_EQ(tr.out.str(),
            "WARNING: the 2m0s budget is spent, reserve included: the rest of the agent hand-off "
            "goes to the next run\n");
}

// A stop request ends the scan and the hand-off with plenty of budget left, says so once, and
// is not a budget cut: the summary and the metrics keep budget-exceeded false.
TEST_F(clockFixture, AStopRequestIsNotABudgetCut) {
  r.opt.maxDuration = minutes(20);
  setBudget(r);
  EXPECT_FALSE(overBudget(r));
  EXPECT_FALSE(cutShort(r));
  requestStop(SIGTERM);
  requestStop(SIGINT);  // the second signal is the same request
  EXPECT_TRUE(overBudget(r));
  EXPECT_TRUE(handoffOverBudget(r));
  EXPECT_TRUE(stopping(r));
  EXPECT_TRUE(cutShort(r));
  EXPECT_EQ(r.interrupted, SIGTERM);
  EXPECT_FALSE(r.budgetExceeded);
  EXPECT_FALSE(r.handoffCut);
  EXPECT_EQ(tr.out.str(), "interrupted by SIGTERM: stopping at the next safe point\n");
  resetStop();
}

TEST_F(clockFixture, NoBudgetNeverRunsOut) {
  for (duration d : {duration(0), duration(-seconds(5))}) {
    r.opt.maxDuration = d;
    setBudget(r);
    EXPECT_FALSE(r.deadline);
    at = t0 + std::chrono::hours(1000);
    EXPECT_FALSE(overBudget(r));
    EXPECT_FALSE(handoffOverBudget(r));
  }
  EXPECT_FALSE(r.budgetExceeded);
}

TEST_F(clockFixture, DeadlineWithoutShareUsesTheWholeBudgetAndItsOwnWarning) {
  // A run whose limits were set without a positive budget (only the whole deadline) warns with
  // the plain text.
  r.opt.maxDuration = duration(0);
  r.deadline = t0;
  at = t0;
  EXPECT_TRUE(overBudget(r));
  EXPECT_EQ(tr.out.str(),
            "WARNING: the file scan is out of time, stopping; the remaining roots go to the next "
            "run\n");
}

TEST_F(clockFixture, HugeBudgetsNeverRunOut) {
  // The real steady time: the clock counts from boot (over a second ago), so a budget within a
  // second of the limit overflows it.
  struct {
    duration budget;
    bool clamped;
  } cases[] = {
      {hours(2562047) + minutes(47) + seconds(16), true},
      {duration::max(), true},
      {hours(24 * 365 * 200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(formatDuration(c.budget));
    at = t0;
    r.opt.maxDuration = c.budget;
    setBudget(r);
    ASSERT_TRUE(r.deadline && r.scanDeadline);
    EXPECT_GT(*r.deadline, t0);
    if (c.clamped) {
      EXPECT_EQ(*r.deadline, steadyPoint::max());
      EXPECT_EQ(*r.scanDeadline, steadyPoint::max() - seconds(60));
    } else {
      EXPECT_EQ(*r.deadline - t0, c.budget);
    }
    for (steadyPoint when : {t0, t0 + hours(24 * 365 * 100)}) {
      at = when;
      EXPECT_FALSE(overBudget(r));
      EXPECT_FALSE(handoffOverBudget(r));
    }
  }
  EXPECT_FALSE(r.budgetExceeded);
  EXPECT_EQ(tr.out.str(), "");
}

}  // namespace
}  // namespace ks
