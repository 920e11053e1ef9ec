#include "logger/logger.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/testutil.hpp"

namespace ks {
namespace {

// Past 1 MiB the log becomes a generation under logrotate's own name form; no generation is
// ever replaced or removed here.
TEST(RotateLog, OnlyPastOneMebibyteAndNeverOverAGeneration) {
  test::tempDir dir;
  osFilesystem fs;
  std::string log = dir / "k.log";
  const timePoint t = std::chrono::system_clock::from_time_t(1765880000);
  const std::string gen = generationName(log, t);
  EXPECT_TRUE(RE2::FullMatch(gen, RE2::QuoteMeta(log) + "-[0-9]{8}-[0-9]{6}")) << gen;
  test::writeFile(log + ".1", "older generation");

  test::writeFile(log, std::string(1048576, 'a'));
  rotateLog(fs, log, t);
  EXPECT_EQ(test::readFile(log).size(), 1048576u);
  EXPECT_FALSE(test::exists(gen));

  test::writeFile(log, std::string(1048577, 'b'));
  rotateLog(fs, log, t);
  EXPECT_FALSE(test::exists(log));
  EXPECT_EQ(test::readFile(gen).size(), 1048577u);
  EXPECT_EQ(test::readFile(log + ".1"), "older generation");

  // A second rotation in the same second finds the name taken: the log stays, nothing lost.
  test::writeFile(log, std::string(1048577, 'c'));
  rotateLog(fs, log, t);
  EXPECT_EQ(test::readFile(log).size(), 1048577u);
  EXPECT_EQ(test::readFile(gen), std::string(1048577, 'b'));

  rotateLog(fs, dir / "missing.log");  // no file: nothing happens
}

gid_t admGroup() {
  struct group* g = ::getgrnam("adm");
  return g != nullptr ? g->gr_gid : 0;
}

TEST(OpenLog, CreatesDirectoryAndFileWithTheirModes) {
  test::tempDir dir;
  stringWriter err;
  ::umask(022);
  auto [lf, e] = OpenLog(dir / "a/b", "kestrel-scrubber", err);
  ASSERT_FALSE(e) << e.text();
  lf->write("one\n");
  lf->close();
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(st.st_gid, admGroup());
  ASSERT_EQ(::stat((dir / "a/b/kestrel-scrubber.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, admGroup());
  EXPECT_EQ(test::readFile(dir / "a/b/kestrel-scrubber.log"), "one\n");
}

// A log left readable by every account (an older install, a careless chmod) is brought back to
// the group's modes when it is opened, and again when it is reopened after a rotation.
TEST(OpenLog, TightensAnExistingWiderLog) {
  test::tempDir dir;
  const std::string log = dir / "k.log";
  test::writeFile(log, "old lines\n", 0666);
  ::chmod(log.c_str(), 0666);
  stringWriter err;
  auto [lf, e] = OpenLog(dir.path(), "k", err);
  ASSERT_FALSE(e) << e.text();
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, admGroup());
  // The directory was there already: it is not the log's to change.
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0750u);
  lf->close();
  EXPECT_EQ(test::readFile(log), "old lines\n");
}

TEST(OpenLog, RefusesAPlantedLink) {
  test::tempDir dir;
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "x.log").c_str()), 0);
  stringWriter err;
  auto [lf, e] = OpenLog(dir.path(), "x", err);
  EXPECT_TRUE(e);
  EXPECT_FALSE(test::exists(dir / "target"));
}

TEST(OpenLog, ReopensOnSigusr1) {
  test::tempDir dir;
  stringWriter err;
  auto [lf, e] = OpenLog(dir.path(), "k", err);
  ASSERT_FALSE(e);
  lf->write("before\n");
  ASSERT_EQ(::rename((dir / "k.log").c_str(), (dir / "k.log.moved").c_str()), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  for (int i = 0; i < 200 && !test::exists(dir / "k.log"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(test::exists(dir / "k.log"));
  lf->write("after\n");
  lf->close();
  EXPECT_EQ(test::readFile(dir / "k.log.moved"), "before\n");
  EXPECT_EQ(test::readFile(dir / "k.log"), "after\n");
  EXPECT_EQ(err.str(), "");
}

// A reopen that fails is reported on the error writer, and lines keep going to the old handle.
TEST(OpenLog, FailedReopenKeepsTheOldHandle) {
  test::tempDir dir;
  stringWriter err;
  auto [lf, e] = OpenLog(dir.path(), "k", err);
  ASSERT_FALSE(e);
  std::string log = dir / "k.log";
  ASSERT_EQ(::rename(log.c_str(), (log + ".moved").c_str()), 0);
  test::mkdirs(log);  // a directory cannot be opened for writing
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  for (int i = 0; i < 200 && err.str().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(err.str(), "logfile reopen failed '" + log + "': open " + log + ": is a directory\n");
  lf->write("still here\n");
  lf->close();
  EXPECT_EQ(test::readFile(log + ".moved"), "still here\n");
}

// A process that may not have another thread (here: its address space too small for a thread
// stack) still gets its log file and one warning line, and keeps no idle signalfd or eventfd.
TEST(OpenLog, WithoutAThreadTheFileStillLogs) {
  test::tempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // A default stack larger than any stack the C library kept from earlier threads, and a
    // limit on the address space that it cannot fit under.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, size_t(256) << 20);
    pthread_setattr_default_np(&attr);
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t(64) << 20);
    struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    stringWriter err;
    int before = test::openDescriptors();
    auto [lf, e] = OpenLog(dir.path(), "k", err);
    int opened = test::openDescriptors() - before;
    if (lf) {
      lf->write("still logged\n");
      lf->close();
    }
    std::string report = fmt::format("{} {} {}|{}", e ? e.text() : "ok", opened,
                                     test::openDescriptors() - before, err.str());
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string log = dir / "k.log";
  // Only the log file stays open while it is in use, and nothing once it is closed.
  EXPECT_EQ(report, "ok 1 0|WARNING: " + log +
                        " will not be reopened on SIGUSR1: start the reopen task: resource "
                        "temporarily unavailable\n");
  EXPECT_EQ(test::readFile(log), "still logged\n");
}

// The log's time prefix is local time with its offset, milliseconds included, on either side of
// UTC and of a daylight-saving change.
TEST(LogTime, LocalTimeWithItsOffset) {
  const char* saved = std::getenv("TZ");
  const std::string keep = saved != nullptr ? saved : "";
  struct tc {
    const char* tz;
    int64_t ms;  // since the epoch
    const char* want;
  };
  const tc cases[] = {
      {"UTC", 1797438816123, "2026-12-16T16:33:36.123+00:00"},
      {"Europe/Berlin", 1797438816123, "2026-12-16T17:33:36.123+01:00"},
      {"Europe/Berlin", 1781620416005, "2026-06-16T16:33:36.005+02:00"},
      {"America/St_Johns", 1797438816999, "2026-12-16T13:03:36.999-03:30"},
      {"UTC", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const tc& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(logTime(timePoint(std::chrono::milliseconds(c.ms))), c.want) << c.tz;
  }
  if (saved != nullptr)
    ::setenv("TZ", keep.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// Lines are stamped once each, however they are written, and held until the run's first line
// is known; the log-only lines keep the times they were given.
TEST(StampedLog, StampsEachLineOnceAndHoldsUntilTheFirstLine) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  stringWriter file;
  int64_t clockMs = 1797438816000;
  stampedLog log(file, [&] { return timePoint(std::chrono::milliseconds(clockMs)); });
  log.write("kill switch");
  clockMs += 1;
  log.write(" checked\nWARNING: two\nthree ");
  log.logOnly("early error", timePoint(std::chrono::milliseconds(1797438815500)));
  EXPECT_EQ(file.str(), "");
  log.start("== first", timePoint(std::chrono::milliseconds(1797438815000)));
  clockMs += 1;
  log.write("and more\n");
  log.start("== again", timePoint());
  EXPECT_EQ(file.str(),
            "2026-12-16T16:33:35.000+00:00 == first\n"
            "2026-12-16T16:33:36.000+00:00 kill switch checked\n"
            "2026-12-16T16:33:36.001+00:00 WARNING: two\n"
            "2026-12-16T16:33:36.001+00:00 three \n"
            "2026-12-16T16:33:35.500+00:00 early error\n"
            "2026-12-16T16:33:36.002+00:00 and more\n");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ks
