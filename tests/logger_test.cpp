/*
 * Tests the log helpers on real files. rotateLog renames a log larger than 1 MiB to its .1 name.
 * OpenLog creates the directory and the file, refuses a symlink at the log path, and reopens the
 * file on SIGUSR1. The reopen tests rename the open file, send SIGUSR1 to this process and then
 * poll for up to about two seconds, because the test does not assume the reopen is done when kill
 * returns.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/testutil.hpp"

namespace ks {
namespace {

TEST(RotateLog, OnlyPastOneMebibyte) {
  test::tempDir dir;
  osFilesystem fs;
  std::string log = dir / "k.log";
  test::writeFile(log + ".1", "older generation");

  // Exactly 1048576 bytes is not rotated. The 1048577-byte case below shows that rotation needs
  // strictly more than the limit.
  test::writeFile(log, std::string(1048576, 'a'));
  rotateLog(fs, log);
  EXPECT_EQ(test::readFile(log).size(), 1048576u);
  EXPECT_EQ(test::readFile(log + ".1"), "older generation");

  test::writeFile(log, std::string(1048577, 'b'));
  rotateLog(fs, log);
  // After rotation the log path is gone and .1 holds the newer content, so the older generation is
  // overwritten rather than shifted further.
  EXPECT_FALSE(test::exists(log));
  EXPECT_EQ(test::readFile(log + ".1").size(), 1048577u);

  rotateLog(fs, dir / "missing.log");  // no file: nothing happens
}

TEST(OpenLog, CreatesDirectoryAndFileWithTheirModes) {
  test::tempDir dir;
  // The umask is set to 022 before OpenLog, so the expected modes 0755 and 0644 do not depend on
  // the umask the test runner inherited.
  stringWriter err;
  ::umask(022);
  auto [lf, e] = OpenLog(dir / "a/b", "kestrel-scrubber", err);
  ASSERT_FALSE(e) << e.text();
  lf->write("one\n");
  lf->close();
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir / "a/b/kestrel-scrubber.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test::readFile(dir / "a/b/kestrel-scrubber.log"), "one\n");
}

TEST(OpenLog, RefusesAPlantedLink) {
  test::tempDir dir;
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "x.log").c_str()), 0);
  stringWriter err;
  auto [lf, e] = OpenLog(dir.path(), "x", err);
  EXPECT_TRUE(e);
  // The link target must still be absent, which shows OpenLog created nothing through the planted
  // link.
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
  // Polls up to 200 times at 10 ms for the signal handler to create a fresh k.log.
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
  // This waits on the error writer, not on a file, because a failed reopen creates no new log.
  for (int i = 0; i < 200 && err.str().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(err.str(), "logfile reopen failed '" + log + "': open " + log + ": is a directory\n");
  lf->write("still here\n");
  lf->close();
  // The line written after the failed reopen is in the renamed file, so the old descriptor is
  // still in use.
  EXPECT_EQ(test::readFile(log + ".moved"), "still here\n");
}

}  // namespace
}  // namespace ks
