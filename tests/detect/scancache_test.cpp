#include "scrubber/detect/scancache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.hpp"
#include "base/slots.hpp"
#include "scrubber/detect/scan.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::tempDir;
using test::testRun;
using test::writeFile;

constexpr int cleanFiles_ = 12;
// Both of one length, so that one can replace the other without a change of size.
const std::string cleanText = "<?php echo 'a page of the site';       \n";
const std::string infectedText = "<?php /* _sc_fam */ echo 'a page here';\n";

struct outcome {
  std::vector<std::string> rows;  // action and path of every counted row, sorted
  int64_t infected = 0;
  int64_t notReread = 0;
  std::string out;
};

struct stamp {
  ino_t ino;
  struct timespec times[2];
};

stamp stampAt(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, {st.st_atim, st.st_mtim}};
}

uint64_t cacheEntries(const std::string& bytes) {
  uint64_t n = 0;
  if (bytes.size() >= 72) std::memcpy(&n, bytes.data() + 64, 8);
  return n;
}

// A small host under <tmp>/host: clean pages in two sites, one infected page. The run clock
// stands an hour ahead, so the files look older than any write-back horizon.
class ScanCache : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cleanText.size(), infectedText.size());
    struct statfs sf {};
    ASSERT_EQ(::statfs(tmp.path().c_str(), &sf), 0);
    if (!cachedFilesystem(static_cast<int64_t>(sf.f_type)))
      GTEST_SKIP() << tmp.path() << " is on filesystem type " << std::hex << sf.f_type
                   << ", which the scan cache never trusts";
    for (int i = 0; i < cleanFiles_; ++i)
      writeFile(host / fmt::format("site{}/page{}.php", i % 2, i), cleanText);
    writeFile(host / "site0/bad.php", infectedText);
    writeFile(tmp / "outside/other.txt", infectedText);
  }

  outcome scan(bool apply, bool fullScan = false,
               std::chrono::seconds ahead = std::chrono::hours(1)) {
    testRun tr(tmp.path(), apply);
    tr.r.opt.baseDirs = {host.path()};
    tr.r.opt.agent = test::fakeAgentDir::program;
    tr.r.opt.hints = false;
    tr.r.opt.verbose = true;
    tr.r.opt.fullScan = fullScan;
    tr.r.now = slots::now() + ahead;
    cleanFiles(tr.r);
    EXPECT_TRUE(tr.r.errs.empty()) << tr.out.str();
    outcome o;
    for (const auto& e : tr.r.entries) o.rows.push_back(e.Action + " " + e.Path);
    std::sort(o.rows.begin(), o.rows.end());
    o.infected = static_cast<int64_t>(tr.r.infected.size());
    o.notReread = tr.r.detect.notReread;
    o.out = tr.out.str();
    return o;
  }

  std::string page(int i) { return host / fmt::format("site{}/page{}.php", i % 2, i); }
  std::string cacheFile() { return tmp / "quarantine/scan-cache"; }

  tempDir tmp;
  test::fakeAgentDir agent{tmp / "agent"};
  struct hostDir {
    std::string p;
    std::string operator/(std::string_view rel) const { return joinPath(p, std::string(rel)); }
    const std::string& path() const { return p; }
  } host{tmp / "host"};
};

TEST_F(ScanCache, AnUnchangedHostIsNotReadAgainAndTheInfectedFileIsReportedEveryRun) {
  outcome first = scan(true);
  EXPECT_EQ(first.notReread, 0);
  EXPECT_EQ(first.infected, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(cacheFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), uint64_t{cleanFiles_});

  outcome second = scan(true);
  EXPECT_EQ(second.notReread, cleanFiles_);
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_EQ(second.infected, 1);
  EXPECT_NE(second.out.find(fmt::format(
                "  {} file(s) not re-read (unchanged since a clean verdict)", cleanFiles_)),
            std::string::npos)
      << second.out;
  // A dry run uses the cache too, and --full-scan reads everything.
  EXPECT_EQ(scan(false).notReread, cleanFiles_);
  EXPECT_EQ(scan(false, true).notReread, 0);
}

// Each edit an owner can make to a file with a kept verdict is found by the next run exactly
// as a run without the cache finds it.
TEST_F(ScanCache, EveryKindOfEditIsFoundAsWithoutTheCache) {
  struct edit {
    const char* name;
    std::function<void()> make;
    std::string edited;  // the path the edit leaves infected
  };
  const std::string victim = page(3);
  const edit edits[] = {
      {"content rewritten, same size, old times put back",
       [&] {
         stamp old = stampAt(victim);
         writeFile(victim, infectedText);
         ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), old.times, 0), 0);
       },
       victim},
      {"renamed over",
       [&] {
         writeFile(host / "site1/new.tmp", infectedText);
         ASSERT_EQ(::rename((host / "site1/new.tmp").c_str(), victim.c_str()), 0);
       },
       victim},
      {"hard link swapped in",
       [&] {
         ASSERT_EQ(::link((tmp / "outside/other.txt").c_str(), (host / "site1/x.tmp").c_str()), 0);
         ASSERT_EQ(::rename((host / "site1/x.tmp").c_str(), victim.c_str()), 0);
       },
       victim},
      {"infected file made with the inode of a deleted clean one",
       [&] {
         const ino_t was = stampAt(victim).ino;
         ASSERT_EQ(::unlink(victim.c_str()), 0);
         // The filesystem hands a freed inode out again soon; the files made on the way stay.
         for (int i = 0; i < 200; ++i) {
           writeFile(victim, infectedText);
           if (stampAt(victim).ino == was) return;
           ASSERT_EQ(::rename(victim.c_str(), (host / fmt::format("site0/spare{}.txt", i)).c_str()),
                     0);
         }
         GTEST_SKIP() << "the filesystem did not hand the inode out again";
       },
       victim},
      {"infected file's mode changed",
       [&] { ASSERT_EQ(::chmod((host / "site0/bad.php").c_str(), 0600), 0); },
       host / "site0/bad.php"},
  };
  for (const edit& e : edits) {
    SCOPED_TRACE(e.name);
    (void)::unlink(cacheFile().c_str());
    (void)std::system(fmt::format("rm -rf '{}'", host.path()).c_str());
    SetUp();
    scan(true);
    e.make();
    if (IsSkipped()) return;
    outcome cached = scan(false);
    outcome full = scan(false, true);
    EXPECT_EQ(cached.rows, full.rows);
    EXPECT_EQ(cached.infected, full.infected);
    EXPECT_NE(std::find(cached.rows.begin(), cached.rows.end(), "infected " + e.edited),
              cached.rows.end())
        << fmt::format("{}", fmt::join(cached.rows, "\n"));
    // Every other clean page is still spared its read.
    const int64_t untouched = e.edited == victim ? cleanFiles_ - 1 : cleanFiles_;
    EXPECT_EQ(cached.notReread, untouched);
  }
}

// The owner edits as the owner can: the content under the old size and times, from the
// owner's own account.
TEST_F(ScanCache, AnOwnerCannotHideARewriteBehindTheOldTimes) {
  test::testUser owner(test::userForThisTest("kscache"));
  ASSERT_EQ(std::system(
                fmt::format("chown -R {}:{} '{}'", owner.uid(), owner.gid(), host.path()).c_str()),
            0);
  scan(true);
  const std::string victim = page(4);
  ASSERT_TRUE(test::asUser(owner, [&] {
    struct stat st {};
    if (::stat(victim.c_str(), &st) != 0) return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return test::writeAs(victim, infectedText, O_WRONLY | O_TRUNC) &&
           ::utimensat(AT_FDCWD, victim.c_str(), times, 0) == 0;
  }));
  outcome second = scan(true);
  EXPECT_NE(std::find(second.rows.begin(), second.rows.end(), "infected " + victim),
            second.rows.end());
  EXPECT_EQ(second.infected, 2);
  EXPECT_EQ(second.notReread, cleanFiles_ - 1);
}

TEST_F(ScanCache, NoVerdictIsKeptForAFileChangedWithinTheHorizonOrWithWriteBackOff) {
  // Made just now: within the horizon of the run's clock.
  scan(true, false, std::chrono::seconds(0));
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), 0u);
  EXPECT_EQ(scan(false).notReread, 0);

  // Old enough for any default, but past the horizon the kernel's settings give.
  slotGuard vm(slots::vmSetting, [](const std::string& name) -> std::optional<int64_t> {
    return name == "dirty_expire_centisecs" ? 720000 : 500;  // two hours and five seconds
  });
  scan(true);
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), 0u);

  slotGuard off(slots::vmSetting, [](const std::string& name) -> std::optional<int64_t> {
    return name == "dirty_expire_centisecs" ? 3000 : 0;
  });
  EXPECT_EQ(writebackHorizon(), std::nullopt);
  scan(true);
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), 0u);
}

TEST_F(ScanCache, AnUnusableCacheFileIsIgnoredWholeAndEverythingIsRead) {
  scan(true);
  const std::string good = test::readFile(cacheFile());
  ASSERT_EQ(cacheEntries(good), uint64_t{cleanFiles_});
  test::testUser other(test::userForThisTest("kscacheo"));
  struct bad {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  auto put = [&](std::string bytes) { writeFile(cacheFile(), bytes, 0600); };
  const bad cases[] = {
      {"truncated", [&] { put(good.substr(0, good.size() - 1)); }, "truncated"},
      {"cut inside the header", [&] { put(good.substr(0, 40)); }, "truncated"},
      {"an entry damaged",
       [&] {
         std::string b = good;
         b[90] ^= 1;
         put(b);
       },
       "checksum mismatch"},
      {"made under other signatures",
       [&] {
         std::string b = good;
         b[20] ^= 1;
         put(b);
       },
       "other signatures"},
      {"not a cache", [&] { put(std::string(good.size(), 'x')); }, "not a scan cache"},
      {"a symbolic link to a good copy",
       [&] {
         writeFile(tmp / "copy", good, 0600);
         (void)::unlink(cacheFile().c_str());
         ASSERT_EQ(::symlink((tmp / "copy").c_str(), cacheFile().c_str()), 0);
       },
       "too many levels of symbolic links"},
      {"group-writable",
       [&] {
         put(good);
         ASSERT_EQ(::chmod(cacheFile().c_str(), 0620), 0);
       },
       "writable by its group or others"},
      {"another user's",
       [&] {
         put(good);
         ASSERT_EQ(::chown(cacheFile().c_str(), other.uid(), other.gid()), 0);
       },
       "not root's"},
  };
  for (const bad& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(cacheFile().c_str());
    c.make();
    outcome o = scan(false);
    EXPECT_EQ(o.notReread, 0);
    EXPECT_EQ(o.infected, 1);
    EXPECT_NE(o.out.find("  scan cache " + quote(cacheFile()) + " ignored ("), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(c.why), std::string::npos) << o.out;
  }
  // An apply run replaces what it refused with a good cache of its own.
  (void)::unlink(cacheFile().c_str());
  writeFile(cacheFile(), good, 0666);
  scan(true);
  EXPECT_EQ(scan(false).notReread, cleanFiles_);
}

TEST_F(ScanCache, DryRunsNeverWriteTheCache) {
  scan(false);
  EXPECT_FALSE(test::exists(cacheFile()));
  scan(true);
  const std::string kept = test::readFile(cacheFile());
  writeFile(page(1), cleanText + "// more\n");
  scan(false);
  scan(false, true);
  EXPECT_EQ(test::readFile(cacheFile()), kept);
  // The apply run drops the changed page and keeps it again once it is read (it is old
  // enough by the run's clock).
  EXPECT_EQ(scan(true).notReread, cleanFiles_ - 1);
  EXPECT_EQ(scan(false).notReread, cleanFiles_);
}

// The file is flushed before it replaces the old one, and the directory after; a flush that
// fails leaves the old cache whole and no temporary file behind.
TEST_F(ScanCache, ReplacedOnlyWhenItsContentIsOnDisk) {
  scan(true);
  const std::string kept = test::readFile(cacheFile());
  ASSERT_EQ(::unlink(page(0).c_str()), 0);
  for (int failing : {1, 2, 0}) {
    SCOPED_TRACE(failing);
    // The run flushes its cursor and rows too: only the cache's own file and the directory
    // flushed right after it count here.
    std::vector<mode_t> synced;
    bool afterCache = false;
    slotGuard g(slots::syncFile, [&](int fd) {
      char link[4096] = {};
      const std::string self = fmt::format("/proc/self/fd/{}", fd);
      (void)::readlink(self.c_str(), link, sizeof link - 1);
      const std::string at = link;
      const bool ours = at == cacheFile() + ".tmp" || (afterCache && at == tmp / "quarantine");
      afterCache = at == cacheFile() + ".tmp";
      if (!ours) return error();
      struct stat st {};
      synced.push_back(::fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0);
      return int(synced.size()) == failing ? error::sys("fsync", EIO) : error();
    });
    outcome o = scan(true);
    EXPECT_FALSE(test::exists(cacheFile() + ".tmp"));
    const bool recorded = failing != 1;
    const std::vector<mode_t> flushed =
        recorded ? std::vector<mode_t>{S_IFREG, S_IFDIR} : std::vector<mode_t>{S_IFREG};
    EXPECT_EQ(synced, flushed);
    EXPECT_EQ(o.out.find("  could not record the scan cache: ") != std::string::npos, failing != 0)
        << o.out;
    const uint64_t want = recorded ? cleanFiles_ - 1 : cleanFiles_;
    EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), want);
    if (!recorded) {
      EXPECT_EQ(test::readFile(cacheFile()), kept);
    }
  }
}

// A run that goes on where an earlier one was cut does not reach the files before that point:
// their verdicts stay for the run after it. What it did reach and found changed is dropped.
TEST_F(ScanCache, ARunThatDidNotReachEveryFileKeepsTheVerdictsOfThoseItDidNotReach) {
  scan(true);
  writeFile(page(0), infectedText);  // site0: before the resume point, not reached
  writeFile(page(1), infectedText);  // site1: reached, changed
  ASSERT_EQ(::unlink(page(3).c_str()), 0);
  writeFile(tmp / "quarantine/scan-resume",
            fmt::format("1\tmarkers\tat\t{}\t{}\n", host.path(), host / "site1"), 0600);
  outcome resumed = scan(true);
  EXPECT_NE(resumed.out.find("resuming the markers walk"), std::string::npos) << resumed.out;
  EXPECT_EQ(resumed.notReread, cleanFiles_ / 2 - 2);
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), uint64_t{cleanFiles_ - 1});
  // The next run reaches everything: the deleted page's verdict goes, the changed one is read.
  outcome complete = scan(true);
  EXPECT_NE(std::find(complete.rows.begin(), complete.rows.end(), "infected " + page(0)),
            complete.rows.end());
  EXPECT_EQ(complete.notReread, cleanFiles_ - 3);
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), uint64_t{cleanFiles_ - 3});
}

TEST_F(ScanCache, ACompleteRunKeepsOnlyWhatItConfirmedAndTheCapHolds) {
  scan(true);
  ASSERT_EQ(::unlink(page(0).c_str()), 0);
  ASSERT_EQ(::unlink(page(1).c_str()), 0);
  scan(true);
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), uint64_t{cleanFiles_ - 2});

  testRun tr(tmp.path(), true);
  tr.r.opt.baseDirs = {host.path()};
  tr.r.opt.agent = test::fakeAgentDir::program;
  tr.r.opt.hints = false;
  tr.r.now = slots::now() + std::chrono::hours(1);
  tr.r.detect.scanCacheMax = 3;
  cleanFiles(tr.r);
  EXPECT_EQ(cacheEntries(test::readFile(cacheFile())), 3u);
}

}  // namespace
}  // namespace ks
