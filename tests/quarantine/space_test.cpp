/*
 * Checks the quarantine's free-space guard and the purging of old runs. slots::statfs measures a
 * path, and spacePath picks which path to measure. hasSpaceFor grants a request only while the
 * measured free space, less what r.quarantine.reserved already holds and less the request itself,
 * stays at or above a floor; releaseSpace hands bytes back and noSpaceFor records a refusal.
 * truncateQuarantine and purgeOldRuns delete whole previous run directories by age, sparing the
 * current run, requested or restore-queued runs and anything not named like a run. Slot
 * replacements through slotGuard fix the measured numbers and the clock, so each expectation can
 * be traced by hand.
 */
#include "scrubber/quarantine/space.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.hpp"
#include "base/slots.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::tempDir;
using test::testRun;

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

TEST(statfsSlot, measuresARealFilesystem) {
  tempDir tmp;
  // A real measurement of the temporary directory must succeed, report a nonzero size and never
  // more free bytes than total bytes.
  statfsResult res = slots::statfs(tmp.path());
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_GT(res.total, 0u);
  EXPECT_LE(res.avail, res.total);
  statfsResult bad = slots::statfs(tmp / "missing");
  // A missing path fails with the operation, the path and the lower-case error text, in that
  // order.
  EXPECT_EQ(bad.err.text(), "statfs " + tmp / "missing" + ": no such file or directory");
}

// spacePath returns the run directory if it exists, else the quarantine root if it exists, else
// "/". This testRun, built with false, starts with neither directory, so each mkdirs step moves
// the answer one level closer to the run.
TEST(spacePath, fallsBackToTheRootThenSlash) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  EXPECT_EQ(spacePath(tr.r), "/");
  test::mkdirs(tr.r.opt.quarantine);
  EXPECT_EQ(spacePath(tr.r), tr.r.opt.quarantine);
  test::mkdirs(tr.r.runDir);
  EXPECT_EQ(spacePath(tr.r), tr.r.runDir);
}

// Every hasSpaceFor call below measures through g. It reports the fixture's avail and total as set
// just before the call and keeps the path it was asked about in measured.
struct floorFixture : ::testing::Test {
  tempDir tmp;
  testRun tr{tmp.path()};
  run& r = tr.r;
  uint64_t avail = 0, total = 0;
  std::string measured;
  slotGuard<decltype(slots::statfs)> g{slots::statfs, [this](const std::string& p) {
                                         measured = p;
                                         return statfsResult{avail, total, error()};
                                       }};
};

// The floor is the larger of 1 GiB and 5 % of total, and a request of n is granted while avail
// minus reserved minus n is still at least the floor. With total 10 GiB and avail 2 GiB, 1 GiB
// leaves exactly the 1 GiB floor and is granted, while one byte more is not. With total 100 GiB
// the floor is 5 GiB, so 6 GiB free allows 1 GiB. Zero bytes pass exactly at the floor but fail
// with nothing free.
TEST_F(floorFixture, floorIsOneGiBOrFivePercent) {
  struct testCase {
    uint64_t total, avail, n;
    bool want;
  } cases[] = {
      // 10 GiB: the floor is 1 GiB.
      {10 * GiB, 2 * GiB, 1 * GiB, true},
      {10 * GiB, 2 * GiB, 1 * GiB + 1, false},
      // 100 GiB: the floor is 5 GiB.
      {100 * GiB, 6 * GiB, 1 * GiB, true},
      {100 * GiB, 6 * GiB, 1 * GiB + 1, false},
      // 5 % of the hundredth part, in whole bytes: total 101 -> floor still 1 GiB.
      {101, 2 * GiB, GiB, true},
      {10 * GiB, 512 * MiB, 1, false},  // already below the floor
      {10 * GiB, GiB, 0, true},         // exactly at the floor
      {10 * GiB, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Each case must start with nothing held, or the grants of earlier cases would lower the
    // headroom of later ones.
    r.quarantine.reserved = 0;
    total = c.total;
    avail = c.avail;
    EXPECT_EQ(hasSpaceFor(r, c.n), c.want) << c.total << " " << c.avail << " " << c.n;
    // A grant adds exactly n to reserved; a refusal leaves it untouched.
    EXPECT_EQ(r.quarantine.reserved, c.want ? c.n : 0u);
  }
  // The fixture's run has its directory, so that is the path measured.
  EXPECT_EQ(measured, r.runDir);
}

// With 1.5 GiB free and a 1 GiB floor there are 512 MiB of headroom. The 400 MiB grant leaves 112
// MiB, so 200 MiB is refused. The exact 112 MiB is then granted, bringing reserved to 512 MiB, and
// a single further byte is refused.
TEST_F(floorFixture, reservationsAccumulate) {
  total = 10 * GiB;
  avail = GiB + GiB / 2;
  EXPECT_TRUE(hasSpaceFor(r, 400 * MiB));
  // Nothing was written, yet the first grant stays reserved.
  EXPECT_FALSE(hasSpaceFor(r, 200 * MiB));
  EXPECT_EQ(r.quarantine.reserved, 400 * MiB);
  // The exact remainder is granted.
  EXPECT_TRUE(hasSpaceFor(r, avail - GiB - 400 * MiB));
  EXPECT_EQ(r.quarantine.reserved, avail - GiB);
  EXPECT_FALSE(hasSpaceFor(r, 1));
}

// Releasing the 400 MiB restores the full 512 MiB of headroom, so 500 MiB then fits. Releasing 600
// MiB against the 500 MiB held clamps reserved at zero.
TEST_F(floorFixture, releasedBytesCanBeGrantedAgain) {
  total = 10 * GiB;
  avail = GiB + GiB / 2;
  ASSERT_TRUE(hasSpaceFor(r, 400 * MiB));
  releaseSpace(r, 400 * MiB);
  EXPECT_TRUE(hasSpaceFor(r, 500 * MiB));
  releaseSpace(r, 600 * MiB);  // more than is held never goes below nothing
  EXPECT_EQ(r.quarantine.reserved, 0u);
}

// One owner's large file, stored first, must not get another owner's small file refused when
// the space is there: the free space measured after the first blob already lacks it, so its
// reservation must not count it a second time.
TEST_F(floorFixture, storedBytesAreCountedOnce) {
  // Files of two different test users, so the run stores content from two owners.
  test::testUser a(test::userForThisTest("ksfa")), b(test::userForThisTest("ksfb"));
  std::string big = tmp / "a/site/payload.php", small = tmp / "b/site/loader.php";
  test::writeOwnedFile(tmp.path(), big, std::string(768 << 10, 'a'), 0644, a);
  test::writeOwnedFile(tmp.path(), small, "<?php evil();", 0644, b);
  // A filesystem with 1 MiB above the floor before the run, less what the run has stored.
  osFilesystem fs;
  // The fake free space shrinks by whatever now sits under the run's storage, as a real disk
  // would: after the 768 KiB blob, 256 KiB of headroom remain.
  slotGuard g2(slots::statfs, [&](const std::string&) {
    return statfsResult{GiB + MiB - dirSize(fs, joinPath(r.runDir, "storage")), 10 * GiB, error()};
  });
  moveOut(r, big, "SC payload");
  EXPECT_EQ(r.quarantine.reserved, 0u) << "the written blob holds no reservation";
  // The 13-byte loader fits in the 256 KiB left only because the stored blob is not also still
  // held as a reservation.
  moveOut(r, small, "SC loader");
  auto rows = parseManifest(tr.manifestText());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Action, "moved") << rows[0].Reason;
  EXPECT_EQ(rows[1].Action, "moved") << rows[1].Reason;
  EXPECT_EQ(r.noSpace, 0);
  EXPECT_FALSE(test::exists(small));

  // What the floor would not hold is still refused.
  std::string third = tmp / "b/site/more.php";
  // 300 KiB is more than the roughly 256 KiB left, so this move is refused and counted in noSpace,
  // and the file stays where it was.
  test::writeOwnedFile(tmp.path(), third, std::string(300 << 10, 'c'), 0644, b);
  moveOut(r, third, "SC payload");
  EXPECT_EQ(r.noSpace, 1);
  EXPECT_TRUE(test::exists(third));
}

TEST_F(floorFixture, hugeRequestsAndFailedMeasurements) {
  total = 10 * GiB;
  avail = 5 * GiB;
  r.quarantine.reserved = 1;
  // Adding UINT64_MAX to the 1 byte already held must be refused and must not wrap to a small
  // total; a refusal never changes reserved.
  EXPECT_FALSE(hasSpaceFor(r, UINT64_MAX));  // would wrap around to 0
  EXPECT_EQ(r.quarantine.reserved, 1u);
  // A failed measurement refuses even 1 byte, whatever totals come with the error.
  slotGuard g2(slots::statfs, [](const std::string& p) {
    return statfsResult{100 * GiB, 100 * GiB, pathError("statfs", p, EIO)};
  });
  EXPECT_FALSE(hasSpaceFor(r, 1));
  EXPECT_EQ(r.quarantine.reserved, 1u);
}

// noSpaceFor appends one manifest row marked skipped-no-space, carrying the given reason plus the
// floor note, the path and the file's size in bytes ("3" for "abc"). It also counts the refusal in
// noSpace and adds nothing to r.entries.
TEST_F(floorFixture, noSpaceForRecordsTheRefusal) {
  std::string f = tmp / "big.php";
  test::writeFile(f, "abc");
  noSpaceFor(r, "loader", f);
  EXPECT_EQ(r.noSpace, 1);
  auto rows = parseManifest(tr.manifestText());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Action, "skipped-no-space");
  EXPECT_EQ(rows[0].Reason, "loader [quarantine filesystem below the free-space floor]");
  EXPECT_EQ(rows[0].Path, f);
  EXPECT_EQ(rows[0].Size, "3");
  EXPECT_TRUE(r.entries.empty());
}

// dirSize adds up regular file sizes recursively: 5 + 3 + 1 = 9. The 1000-byte file is reachable
// only through the two symbolic links and adds nothing. A plain file yields its own size, and a
// missing path yields 0 rather than an error.
TEST(dirSize, sumsRegularFilesWithoutFollowingLinks) {
  tempDir tmp;
  osFilesystem fs;
  test::writeFile(tmp / "t/a", "12345");
  test::writeFile(tmp / "t/sub/b", "123");
  test::writeFile(tmp / "t/sub/deeper/c", "1");
  test::writeFile(tmp / "outside/big", std::string(1000, 'x'));
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "t/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside/big").c_str(), (tmp / "t/filelink").c_str()), 0);
  EXPECT_EQ(dirSize(fs, tmp / "t"), 9u);
  EXPECT_EQ(dirSize(fs, tmp / "t/a"), 5u);
  EXPECT_EQ(dirSize(fs, tmp / "missing"), 0u);
}

// A quarantine root holding runs of known ages.
struct purgeFixture : ::testing::Test {
  tempDir tmp;
  testRun tr{tmp.path()};
  run& r = tr.r;
  std::string q = r.opt.quarantine;

  // A run directory with content, its mtime `age` before the run's start.
  std::string makeRun(const std::string& id, std::chrono::seconds age) {
    std::string d = joinPath(q, id);
    test::writeFile(d + "/manifest.tsv", manifestHeader() + "\n", 0600);
    test::writeFile(d + "/storage/ab/cd/blob", "x", 0600);
    // The age is set last because writing the two files creates entries in d and so updates its
    // mtime.
    setAge(d, age);
    return d;
  }
  void setAge(const std::string& path, std::chrono::seconds age) {
    // Times are counted back from r.now, not from the wall clock, so an age of 49h means 49h
    // before the run's own start.
    auto t = std::chrono::system_clock::to_time_t(r.now) - age.count();
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    // AT_SYMLINK_NOFOLLOW stamps a symbolic link itself, which is how the run-named link below
    // gets its old age.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }
};

using std::chrono::hours;

// With a 48h maximum only the 72h and 49h runs go. The 2h run is young. Of the 200h runs, one is
// spared as it is in requestedRuns and the other because a restore request names it. The current
// run is spared despite its 100h age. The return value counts removed runs only.
TEST_F(purgeFixture, truncationByAge) {
  std::string old1 = makeRun("20261201-000000-1", hours(72));
  std::string old2 = makeRun("20261210-120000-22", hours(49));
  std::string young = makeRun("20261215-080000-333", hours(2));
  std::string asked = makeRun("20261130-000000-44", hours(200));
  std::string queued = makeRun("20261129-000000-55", hours(200));
  r.requestedRuns.insert("20261130-000000-44");
  r.restore.restoreReqs.push_back({"20261129-000000-55", "/home/x"});
  setAge(r.runDir, hours(100));  // the current run is never purged
  // Entries that are not runs.
  test::writeFile(q + "/scan-cursor", "/home\n", 0600);
  test::writeFile(q + "/mrs-pending.tsv", "", 0600);
  test::mkdirs(q + "/old");
  setAge(q + "/old", hours(500));
  test::mkdirs(q + "/2026121-000000-1");  // seven digits
  setAge(q + "/2026121-000000-1", hours(500));
  // A link named like a run, to an old directory outside.
  std::string outside = tmp / "outside";
  test::writeFile(outside + "/keep", "x");
  setAge(outside, hours(500));
  // Even though it is named like a run and is 500h old, the link is left alone, and nothing behind
  // it is removed.
  ASSERT_EQ(::symlink(outside.c_str(), (q + "/20261101-000000-9").c_str()), 0);
  setAge(q + "/20261101-000000-9", hours(500));

  r.opt.verbose = true;
  r.quarantine.quarantineMaxAge = hours(48);
  EXPECT_EQ(truncateQuarantine(r), 2);
  EXPECT_FALSE(test::exists(old1));
  EXPECT_FALSE(test::exists(old2));
  for (const auto& p :
       {young, asked, queued, r.runDir, q + "/scan-cursor", q + "/mrs-pending.tsv", q + "/old",
        q + "/2026121-000000-1", q + "/20261101-000000-9", outside + "/keep"})
    EXPECT_TRUE(test::exists(p)) << p;
  // Each purge prints one verbose line, with the age limit printed as 48h0m0s.
  EXPECT_EQ(tr.out.str(),
            "  purged run 20261201-000000-1 (older than 48h0m0s)\n"
            "  purged run 20261210-120000-22 (older than 48h0m0s)\n");
  EXPECT_TRUE(r.errs.empty());
}

// A zero maximum age removes every previous run, even one stamped at exactly the run's start, but
// still spares the requested run and the current one. The verbose note then says so instead of
// naming an age.
TEST_F(purgeFixture, truncationAtZeroTakesEveryPreviousRun) {
  makeRun("20261215-100000-1", std::chrono::seconds(0));
  makeRun("20261215-090000-2", hours(1));
  std::string asked = makeRun("20261130-000000-44", hours(200));
  r.requestedRuns.insert("20261130-000000-44");
  r.quarantine.quarantineMaxAge = duration::zero();
  r.opt.verbose = true;
  EXPECT_EQ(truncateQuarantine(r), 2);
  EXPECT_TRUE(test::exists(asked));
  EXPECT_TRUE(test::exists(r.runDir));
  EXPECT_NE(tr.out.str().find("(quarantine_max_age=0: every previous run)"), std::string::npos);
}

// truncateQuarantine removes the run for this testRun built with false as well; with verbose unset
// nothing is printed.
TEST(purgeRuns, dryRunTruncatesToo) {
  tempDir other;
  testRun dry(other.path(), false);
  std::string d = joinPath(dry.r.opt.quarantine, "20261201-000000-1");
  test::mkdirs(d);
  dry.r.quarantine.quarantineMaxAge = duration::zero();
  EXPECT_EQ(truncateQuarantine(dry.r), 1);
  EXPECT_FALSE(test::exists(d));
  EXPECT_EQ(dry.out.str(), "");  // purged lines are verbose only
}

// purgeOldRuns takes its limit from r.gate, and with ok false it removes nothing. With keepDays 14
// the 20-day run goes and the 10-day one stays. Lowering keepDays to 5 then takes the 10-day run,
// but not the 3-day one or the current run.
TEST_F(purgeFixture, retentionUsesKeepDays) {
  std::string d20 = makeRun("20261125-000000-1", hours(24 * 20));
  std::string d10 = makeRun("20261205-000000-2", hours(24 * 10));
  std::string d3 = makeRun("20261212-000000-3", hours(24 * 3));
  r.opt.verbose = true;
  // The cut-off is taken from the clock at the call.
  slotGuard g(slots::now, [this] { return r.now; });

  r.gate->ok = false;
  EXPECT_EQ(purgeOldRuns(r), 0);
  EXPECT_TRUE(test::exists(d20));

  r.gate->ok = true;
  r.gate->keepDays = 14;
  EXPECT_EQ(purgeOldRuns(r), 1);
  EXPECT_FALSE(test::exists(d20));
  EXPECT_TRUE(test::exists(d10));
  EXPECT_EQ(tr.out.str(), "  purged run 20261125-000000-1 (older than 14 days)\n");

  r.gate->keepDays = 5;
  EXPECT_EQ(purgeOldRuns(r), 1);
  EXPECT_FALSE(test::exists(d10));
  EXPECT_TRUE(test::exists(d3));
  EXPECT_TRUE(test::exists(r.runDir));
}

// Thirty days later by slots::now, a run made one day before r.now is 31 days old and past the
// 14-day retention, even though r.now itself has not moved.
TEST_F(purgeFixture, retentionClockIsTheCallTime) {
  std::string d = makeRun("20261212-000000-3", hours(24));
  r.gate->keepDays = 14;
  auto later = r.now + hours(24 * 30);
  slotGuard g(slots::now, [later] { return later; });
  EXPECT_EQ(purgeOldRuns(r), 1);
  EXPECT_FALSE(test::exists(d));
}

// Retentions far beyond any run's age, up to INT64_MAX days, must purge nothing; each of these
// limits spares even the 400-day run.
TEST_F(purgeFixture, hugeRetentionKeepsEveryRun) {
  std::string young = makeRun("20261215-090000-1", hours(1));
  std::string old = makeRun("20251110-000000-2", hours(24 * 400));
  slotGuard g(slots::now, [this] { return r.now; });
  for (int64_t days : {int64_t(200000), int64_t(106752), INT64_MAX}) {
    r.gate->keepDays = days;
    EXPECT_EQ(purgeOldRuns(r), 0) << days;
  }
  EXPECT_TRUE(test::exists(young));
  EXPECT_TRUE(test::exists(old));
  // The control: an ordinary retention still purges the old run.
  r.gate->keepDays = 365;
  EXPECT_EQ(purgeOldRuns(r), 1);
  EXPECT_TRUE(test::exists(young));
}

// The same holds for truncation: ages up to duration::max() remove nothing, and the 365-day
// control then removes only the 400-day run.
TEST_F(purgeFixture, hugeTruncationAgeKeepsEveryRun) {
  std::string young = makeRun("20261215-090000-1", hours(1));
  std::string old = makeRun("20251110-000000-2", hours(24 * 400));
  for (duration age : {duration(hours(2562047)), duration::max()}) {
    r.quarantine.quarantineMaxAge = age;
    EXPECT_EQ(truncateQuarantine(r), 0) << formatDuration(age);
  }
  EXPECT_TRUE(test::exists(young));
  EXPECT_TRUE(test::exists(old));
  r.quarantine.quarantineMaxAge = hours(24 * 365);
  EXPECT_EQ(truncateQuarantine(r), 1);
  EXPECT_TRUE(test::exists(young));
}

// A quarantine root that does not exist is not an error, since there is nothing to purge. A root
// that is a regular file cannot be listed, so one error with the open failure is recorded and
// nothing is removed.
TEST_F(purgeFixture, missingAndUnreadableRoots) {
  r.opt.quarantine = tmp / "nowhere";
  EXPECT_EQ(truncateQuarantine(r), 0);
  EXPECT_TRUE(r.errs.empty());

  test::writeFile(tmp / "afile", "");
  r.opt.quarantine = tmp / "afile";
  EXPECT_EQ(truncateQuarantine(r), 0);
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0].text(), "quarantine " + tmp / "afile" +
                                  " cannot be read, nothing purged: open " + tmp / "afile" +
                                  ": not a directory");
}

// Removal fails for one run directory: a warning, not counted, the others still go.
struct failingRemoveFs : osFilesystem {
  std::string refuse;
  // The refusal names a path inside the run, as a partial removal would, so the warning shows both
  // the run and the failing entry.
  error removeAll(const std::string& path) override {
    if (path == refuse) return pathError("remove", path + "/x", EBUSY);
    return osFilesystem::removeAll(path);
  }
};

// The failed run is left in place, is not counted and is reported as a WARNING on the output
// rather than in r.errs; the other run is still removed.
TEST_F(purgeFixture, removalFailureWarns) {
  std::string a = makeRun("20261201-000000-1", hours(100));
  std::string b = makeRun("20261202-000000-2", hours(100));
  auto fs = std::make_shared<failingRemoveFs>();
  fs->refuse = a;
  // truncateQuarantine removes through r.fs, so installing the failing filesystem is what makes
  // the removal of a fail.
  r.fs = fs;
  r.quarantine.quarantineMaxAge = hours(48);
  EXPECT_EQ(truncateQuarantine(r), 1);
  EXPECT_TRUE(test::exists(a));
  EXPECT_FALSE(test::exists(b));
  EXPECT_EQ(tr.out.str(),
            "WARNING: purge " + a + ": remove " + a + "/x: device or resource busy\n");
  EXPECT_TRUE(r.errs.empty());
}

// requested is true for a run named in requestedRuns or in any restore request, and false
// otherwise.
TEST(requested, requestsAndServedRuns) {
  run r;
  r.requestedRuns.insert("a");
  r.restore.restoreReqs.push_back({"b", "/x"});
  EXPECT_TRUE(requested(r, "a"));
  EXPECT_TRUE(requested(r, "b"));
  EXPECT_FALSE(requested(r, "c"));
}

}  // namespace
}  // namespace ks
