// Rescan requests against the substitute agent: batches and their order, the marks, the
// scanner's size limit, failures and the spent budget, and the closing hand-off block.
#include "scrubber/handoff/handoff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/budget.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::fakeAgent;
// Every rescan invocation must begin with these three arguments; calls() checks and strips them,
// so each recorded call is left holding only its paths.
const std::vector<std::string> rescanPrefix = {"malware", "rescan", "--files"};

class Rescan : public ::testing::Test {
 protected:
  test::tempDir tmp;
  // Members initialise in declaration order, so tmp must stay above agentDir and agentDir above
  // agentHome, or the fake agent home would be built from an empty path.
  std::string agentDir = tmp / "agent";
  test::fakeAgentDir agentHome{agentDir};
  std::unique_ptr<test::testRun> t;

  void SetUp() override {
    // The run is made here rather than as a member because it needs tmp's path; passing true makes
    // the run act, while DryRunRequestsNothing passes false and expects no agent call at all.
    t = std::make_unique<test::testRun>(tmp.path(), true);
    // Points the run at the fake agent, which logs each invocation to agentDir/invocations.log for
    // calls() to read back.
    r().opt.agent = fakeAgent;
  }
  run& r() { return t->r; }

  // The rescan calls the agent saw, each as its paths; each must start with the rescan
  // arguments.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line :
         test::splitLines(test::readFile(agentDir + "/invocations.log"))) {
      std::vector<std::string> args;
      size_t at = 0;
      // Each log line is the call's arguments joined by tabs: every tab ends one piece and the
      // text after the last tab is the final piece, so "malware\trescan\t--files\t/a\t/b" yields
      // /a and /b.
      for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        args.push_back(line.substr(at, tab - at));
      args.push_back(line.substr(at));
      EXPECT_GT(args.size(), rescanPrefix.size()) << line;
      // A call with nothing after the prefix is already reported above and skipped, so the prefix
      // comparison below never reads past the arguments.
      if (args.size() <= rescanPrefix.size()) continue;
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), rescanPrefix) << line;
      out.emplace_back(args.begin() + 3, args.end());
    }
    return out;
  }
  // Flattens every call in order, so batch boundaries vanish and only the order in which paths
  // were sent is compared.
  std::vector<std::string> sentPaths() {
    std::vector<std::string> all;
    for (const auto& c : calls()) all.insert(all.end(), c.begin(), c.end());
    return all;
  }

  // Writes a file of size bytes under site/ and records it as an infected manifest entry; the
  // default of 6 bytes stays well under the scanner's limit.
  std::string infectedFile(const std::string& name, size_t size = 6) {
    std::string path = tmp / ("site/" + name);
    test::writeFile(path, std::string(size, 'x'));
    manifestEntry e;
    e.Action = action::infected;
    e.Path = path;
    r().infected.push_back(e);
    return path;
  }
  // Writes a file under mu-plugins and records it in the hand-off's surface list, the one kept
  // apart from the infected entries.
  std::string surfaceFile(const std::string& name, size_t size = 6) {
    std::string path = tmp / ("site/wp-content/mu-plugins/" + name);
    test::writeFile(path, std::string(size, 's'));
    r().handoff.surface.push_back(path);
    return path;
  }
};

TEST_F(Rescan, PathsGoInBatchesOfAHundredInfectedFirst) {
  std::vector<std::string> want;
  // Surface paths recorded before the infected ones still follow them.
  for (int i = 0; i < 20; ++i) surfaceFile(fmt::format("s{:02}.php", i));
  // 230 infected plus 20 surface paths make 250, sent as 100, 100 and 50.
  for (int i = 0; i < 230; ++i) want.push_back(infectedFile(fmt::format("i{:03}.php", i)));
  want.insert(want.end(), r().handoff.surface.begin(), r().handoff.surface.end());
  requestRescan(r());

  std::vector<size_t> sizes;
  for (const auto& c : calls()) sizes.push_back(c.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(sentPaths(), want);
  // Only the infected paths count as requested; the 20 surface paths are counted separately in
  // surfaceRescanned.
  EXPECT_EQ(r().rescanRequested, 230);
  EXPECT_EQ(r().surfaceRescanned, 20);
  EXPECT_TRUE(r().handoff.rescanStarted);
  for (const std::string& p : want) EXPECT_EQ(r().handoff.rescanStatus[p], "requested");
}

// SC files too large to store stay in place: they are asked for after the infected files,
// before the surface, counted with the infected ones, and asked for once.
TEST_F(Rescan, FilesTooLargeToStoreGoWithTheInfected) {
  std::string surface = surfaceFile("mu.php");
  std::string infected = infectedFile("a.php");
  std::string big = tmp / "site/sc_x.lock";
  test::writeFile(big, "x");
  // A stored-nothing SC file listed as too large to keep; it sits between the infected files and
  // the surface in the expected order.
  r().quarantine.tooLarge.push_back(big);
  requestRescan(r());
  EXPECT_EQ(sentPaths(), (std::vector<std::string>{infected, big, surface}));
  // Two: the infected file and the too-large one; the surface path is not counted here.
  EXPECT_EQ(r().rescanRequested, 2);
  EXPECT_EQ(r().handoff.rescanStatus[big], "requested");

  requestRescan(r());
  EXPECT_EQ(calls().size(), 1u) << "nothing new, no second call";
}

TEST_F(Rescan, OnlyWhatIsNewSinceTheLastRequestIsSent) {
  infectedFile("a.php");
  requestRescan(r());
  // Nothing has been added since the first request, so this one makes no call.
  requestRescan(r());
  EXPECT_EQ(calls().size(), 1u);

  std::string b = infectedFile("b.php");
  std::string s = surfaceFile("s.php");
  requestRescan(r());
  ASSERT_EQ(calls().size(), 2u);
  // The second call carries only the two new entries, infected before surface.
  EXPECT_EQ(calls()[1], (std::vector<std::string>{b, s}));

  // Marks past what is recorded (the lists were cut) are lowered, never skip new entries.
  r().infected.clear();
  r().handoff.surface.clear();
  // Runs with both lists empty, so the remembered marks drop to zero; c is then sent as the first
  // new entry.
  requestRescan(r());
  std::string c = infectedFile("c.php");
  requestRescan(r());
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[2], (std::vector<std::string>{c}));
  // a, b and c: each infected entry is counted once across all requests.
  EXPECT_EQ(r().rescanRequested, 3);
}

TEST_F(Rescan, ScannerSizeLimitAndPathsThatCannotBeExamined) {
  const size_t mib = 1 << 20;
  // The test's sizes are set against the gate's 1 MiB scanner limit: a file of exactly that size
  // is sent, one byte more is not.
  ASSERT_EQ(r().gate->maxScan, static_cast<int64_t>(mib));
  std::string atLimit = infectedFile("at.php", mib);
  std::string over = infectedFile("over.php", mib + 1);
  std::string gone = infectedFile("gone.php");
  ::unlink(gone.c_str());
  std::string link = tmp / "site/link.php";
  ASSERT_EQ(::symlink(atLimit.c_str(), link.c_str()), 0);
  // A copy of the first infected entry that names a symlink to an at-limit file; the link is not
  // sent and gets no status.
  r().infected.push_back(r().infected[0]);
  r().infected.back().Path = link;
  std::string surfAt = surfaceFile("at.php", mib);
  std::string surfOver = surfaceFile("over.php", mib + 1);
  requestRescan(r());

  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{atLimit, surfAt}}));
  EXPECT_EQ(r().handoff.rescanStatus[over], "too-large-for-scanner");
  EXPECT_EQ(r().handoff.rescanStatus[surfOver], "too-large-for-scanner");
  EXPECT_EQ(r().handoff.rescanStatus.count(gone), 0u);
  EXPECT_EQ(r().handoff.rescanStatus.count(link), 0u);
  EXPECT_EQ(r().rescanRequested, 1);
  // One infected file over the limit and one surface file over it, each counted on its own side.
  EXPECT_EQ(r().rescanTooLarge, 1);
  EXPECT_EQ(r().surfaceRescanned, 1);
  EXPECT_EQ(r().handoff.surfaceTooLarge, 1);
  EXPECT_TRUE(r().errs.empty());
}

// One owner's file below a path longer than any argument may be (540 directories of 250-byte
// names, 135 KB): the agent could not open it by name and, sent, it would keep the whole batch
// from starting. It is passed over; the other owner's file in the same batch is sent.
TEST_F(Rescan, PathLongerThanAnArgumentCannotStopTheBatch) {
  std::string victim = infectedFile("victim.php");
  std::string deep = tmp / "site";
  uniqueFd dir(::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name(250, 'd');
  // Each level is created and opened relative to the previous directory's descriptor, since the
  // full path is too long to hand to a single call by name; 540 levels of 251 bytes each give
  // about 135 KB.
  for (int i = 0; i < 540; i++) {
    ASSERT_EQ(::mkdirat(dir.get(), name.c_str(), 0755), 0);
    dir = uniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    deep += "/" + name;
  }
  uniqueFd f(::openat(dir.get(), "x.php", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(f.valid());
  ASSERT_EQ(::write(f.get(), "<?php", 5), 5);
  manifestEntry e;
  e.Action = action::infected;
  e.Path = deep + "/x.php";
  // Over 128 KiB, the argument size the test's comment says no single argument may reach.
  ASSERT_GT(e.Path.size(), size_t{128} << 10);
  // Put first so that, if sent, it would share a batch with the victim's file.
  r().infected.insert(r().infected.begin(), e);
  requestRescan(r());

  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{victim}}));
  EXPECT_EQ(r().handoff.rescanStatus[victim], "requested");
  EXPECT_EQ(r().handoff.rescanStatus.count(e.Path), 0u);
  EXPECT_EQ(r().rescanRequested, 1);
  EXPECT_TRUE(r().errs.empty()) << r().errs[0].text();
}

TEST_F(Rescan, FailedCallMarksItsBatchAndIsARunError) {
  // The fake agent reads this file and exits with status 3 from every rescan call.
  test::writeFile(agentDir + "/exit.rescan", "3\n");
  std::vector<std::string> paths;
  // 101 paths make two batches, 100 and 1, so two calls fail.
  for (int i = 0; i < 101; ++i) paths.push_back(infectedFile(fmt::format("f{:03}.php", i)));
  requestRescan(r());

  // Both batches are tried, each failure reported.
  EXPECT_EQ(calls().size(), 2u);
  for (const std::string& p : paths) EXPECT_EQ(r().handoff.rescanStatus[p], "failed");
  // Paths in a failed batch are marked failed and not counted as requested.
  EXPECT_EQ(r().rescanRequested, 0);
  ASSERT_EQ(r().errs.size(), 2u);
  EXPECT_EQ(r().errs[0].text(), "rescan: exit status 3") << r().errs[0].text();
  EXPECT_NE(t->out.str().find("ERROR: rescan: "), std::string::npos);
}

TEST_F(Rescan, SpentBudgetDefersTheRestButSendsWhatWasBatched) {
  int tests = 0;
  const steadyPoint start = slots::steadyNow();
  // The deadline is 10 s away; maxDuration is only what the warning prints, as "2m0s".
  r().deadline = start + std::chrono::seconds(10);
  r().opt.maxDuration = std::chrono::minutes(2);
  // The first two clock reads see the start and every later one sees 60 s on, past the deadline,
  // so only the two paths checked before the jump are sent.
  slotGuard clock(slots::steadyNow,
                  [&] { return start + std::chrono::seconds(++tests > 2 ? 60 : 0); });
  std::vector<std::string> infected;
  for (int i = 0; i < 4; ++i) infected.push_back(infectedFile(fmt::format("d{}.php", i)));
  std::string surf = surfaceFile("late.php");
  requestRescan(r());
  std::string next = infectedFile("next.php");
  // A request made once the budget is spent defers its new path without another call.
  requestRescan(r());

  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{infected[0], infected[1]}}));
  EXPECT_EQ(r().handoff.rescanStatus[infected[2]], "deferred");
  EXPECT_EQ(r().handoff.rescanStatus[surf], "deferred");
  EXPECT_EQ(r().handoff.rescanStatus[next], "deferred");
  EXPECT_EQ(r().rescanRequested, 2);
  // Deferred surface paths are not counted.
  EXPECT_EQ(r().handoff.rescanDeferred, 3);
  EXPECT_EQ(r().surfaceRescanned + r().handoff.surfaceTooLarge, 0);
  const std::string warning =
      "WARNING: the 2m0s budget is spent, reserve included: the rest of the agent hand-off goes "
      "to the next run\n";
  // The warning is printed once even though two requests found the budget spent.
  EXPECT_EQ(t->out.str(), warning);
  EXPECT_TRUE(r().budgetExceeded);
  EXPECT_TRUE(r().errs.empty());
}

// An agent that hangs cannot take the run past its budget: the call gets what is left of the
// whole budget (never under 10 s), and what the cut call carried is deferred, not failed.
TEST_F(Rescan, HangingAgentIsCutAtTheBudgetAndItsPathsDeferred) {
  r().config.execTimeout = std::chrono::minutes(5);
  r().opt.maxDuration = std::chrono::seconds(20);
  // Only 2 s are left, less than the call floor, so the call gets the floor rather than what is
  // left or the 5 minute exec timeout.
  r().deadline = slots::steadyNow() + std::chrono::seconds(2);
  // The fake agent sleeps 120 s on rescan, far past the limit the call is given.
  test::writeFile(agentDir + "/delay.rescan", "120\n");
  std::string a = infectedFile("a.php");
  const auto t0 = std::chrono::steady_clock::now();
  requestRescan(r());
  const auto took = std::chrono::steady_clock::now() - t0;

  EXPECT_GE(took, handoffCallFloor - std::chrono::milliseconds(100));
  EXPECT_LT(took, handoffCallFloor + std::chrono::seconds(8));
  EXPECT_EQ(r().handoff.rescanStatus[a], "deferred");
  EXPECT_EQ(r().handoff.rescanDeferred, 1);
  EXPECT_EQ(r().rescanRequested, 0);
  EXPECT_TRUE(r().budgetExceeded);
  // The cut comes from the budget, so it is not counted as an exec timeout and the paths are
  // deferred, not failed.
  EXPECT_EQ(r().execTimeouts, 0);
  EXPECT_TRUE(r().errs.empty()) << r().errs[0].text();
  EXPECT_NE(t->out.str().find("cut off by the run's 20s budget: "), std::string::npos)
      << t->out.str();
}

// The limit each hand-off call is given, against the clock.
TEST(handoffCallLimit, WhatIsLeftOfTheBudgetWithinTheFloorAndTheConfiguredLimit) {
  test::tempDir tmp;
  test::testRun t(tmp.path(), true);
  const steadyPoint start = slots::steadyNow();
  duration now{0};
  slotGuard clock(slots::steadyNow, [&] { return start + now; });
  using std::chrono::seconds;
  // With no deadline set, the configured limit is returned as it is.
  EXPECT_EQ(handoffCallLimit(t.r, seconds(300)), seconds(300));  // no budget
  t.r.deadline = start + seconds(100);
  struct c {
    int at, limit, want;
  };
  for (const c& x :
       std::vector<c>{{0, 300, 100}, {0, 60, 60}, {95, 300, 10}, {200, 300, 10}, {95, 5, 5}}) {
    now = seconds(x.at);
    EXPECT_EQ(handoffCallLimit(t.r, seconds(x.limit)), seconds(x.want)) << x.at << " " << x.limit;
  }
}

TEST_F(Rescan, DryRunRequestsNothing) {
  t = std::make_unique<test::testRun>(tmp.path(), false);
  r().opt.agent = fakeAgent;
  infectedFile("a.php");
  surfaceFile("s.php");
  // Even with a surface file seen, a dry run prints no hand-off block at all.
  r().surfaceSeen = 1;
  requestRescan(r());
  finishHandoff(r());

  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));
  EXPECT_FALSE(r().handoff.rescanStarted);
  EXPECT_EQ(t->out.str(), "");
}

TEST_F(Rescan, FinishHandoffBlock) {
  struct blockCase {
    const char* name;
    std::function<void(run&)> set;
    std::string want;
  };
  const std::string head = "== agent hand-off (issued per root, as each root finished)\n";
  // The rescan line shows only once rescanStarted is set and the MRS line only once mrsStarted is
  // set; the surface line shows whenever a surface file was seen, and "queued for retry" counts
  // mrsPending.
  const std::vector<blockCase> cases = {
      {"nothing handed over", [](run&) {}, ""},
      {"only a surface file seen", [](run& x) { x.surfaceSeen = 2; },
       head + "  auto-execute surface: seen=2 offered=0 too-large=0\n"},
      {"everything",
       [](run& x) {
         x.handoff.rescanStarted = true;
         x.rescanRequested = 7;
         x.rescanTooLarge = 2;
         x.handoff.rescanDeferred = 1;
         x.surfaceSeen = 4;
         x.surfaceRescanned = 3;
         x.handoff.surfaceTooLarge = 1;
         x.handoff.mrsStarted = true;
         x.mrsSubmitted = 120;
         x.mrsFailed = 50;
         x.handoff.mrsDuplicates = 1;
         x.handoff.mrsCapped = 5;
         x.handoff.mrsSkippedSize = 2;
         x.handoff.mrsPending = {{"/q/a"}, {"/q/b"}, {"/q/c"}};
       },
       head + "  rescan: requested=7 too-large=2 deferred=1\n" +
           "  auto-execute surface: seen=4 offered=3 too-large=1\n" +
           "  MRS: submitted=120 failed=50 duplicates=1 capped=5 size-skipped=2 (3 queued for "
           "retry)\n"},
      {"samples given up",
       [](run& x) {
         x.handoff.mrsStarted = true;
         x.mrsFailed = 2;
         x.handoff.mrsFailedFinal = 2;
       },
       head +
           "  MRS: submitted=0 failed=2 duplicates=0 capped=0 size-skipped=0 (0 queued for "
           "retry)\n" +
           "  MRS: 2 sample(s) failed alone in 3 runs and are given up (failed-final in "
           "mrs.tsv)\n"},
      {"only samples", [](run& x) { x.handoff.mrsStarted = true; },
       head + "  MRS: submitted=0 failed=0 duplicates=0 capped=0 size-skipped=0 (0 queued for "
              "retry)\n"},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh run so no counter carries over from the previous case.
    test::testRun fresh(tmp.path(), true);
    c.set(fresh.r);
    finishHandoff(fresh.r);
    EXPECT_EQ(fresh.out.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ks
