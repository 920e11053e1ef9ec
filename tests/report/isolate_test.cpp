// Work in a bounded child: its outcome comes back, and every way the child can fail to bring
// one is an error that says how, within the time bound, without leaving a process behind.
#include "scrubber/report/isolate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/testutil.hpp"

namespace ks {
namespace {

using test::underASan;

TEST(runIsolated, theChildsOutcomeOrHowItEnded) {
  struct testCase {
    const char* name;
    std::function<error()> work;
    std::string want;  // empty: success
    // Half a second where the case is about the time bound; otherwise room for a loaded
    // machine (the sanitizer's report of the refused gigabyte symbolizes its stack first).
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000);
  } cases[] = {
      {"success", [] { return error(); }, ""},
      {"an error comes back as its text",
       [] { return wrapf("connect 127.0.0.1:1", error::make("refused")); },
       "connect 127.0.0.1:1: refused"},
      {"a crash",
       [] {
         ::raise(SIGABRT);
         return error();
       },
       "the client was ended by signal 6 (Aborted)"},
      {"an exit of its own", []() -> error { ::_exit(3); }, "the client exited with status 3"},
      {"an exit without an outcome", []() -> error { ::_exit(0); },
       "the client ended without a result"},
      {"a hang",
       [] {
         ::pause();
         return error();
       },
       "the client did not finish within 500ms and was killed", std::chrono::milliseconds(500)},
      {"a hang after closing its end of the pipe",
       [] {
         for (int fd = 3; fd < 1024; ++fd) ::close(fd);
         ::pause();
         return error();
       },
       "the client did not finish within 500ms and was killed", std::chrono::milliseconds(500)},
      // A peer that makes the library allocate a gigabyte.
      {"memory past the bound",
       [] {
         std::vector<char> big(size_t{1} << 30, 'x');
         return error::make(std::string(1, big[12345]));
       },
       underASan ? "the client exited with status 1"
                 : "the client failed: out of memory or an unexpected exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    error err = runIsolated("the client", c.work, {c.timeout, uint64_t{64} << 20});
    EXPECT_EQ(err.text(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Reaped: no child is left, killed or not.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST(runIsolated, aLongErrorIsCutAndNoDescriptorIsLeft) {
  const int before = test::openDescriptors();
  error err = runIsolated("the client", [] { return error::make(std::string(100000, 'e')); },
                          {std::chrono::seconds(5), uint64_t{64} << 20});
  EXPECT_EQ(err.text(), std::string(isolatedResultMax - 1, 'e'));
  EXPECT_EQ(test::openDescriptors(), before);
}

// Work that a peer could subvert holds neither root nor anything the run has open, and what it
// prints stays out of the run's output.
TEST(runIsolated, theChildTakesTheGivenIdentityAndNoneOfTheRunsDescriptorsOrOutput) {
  test::tempDir dir;
  test::writeFile(dir / "manifest.tsv", "row\n", 0600);
  const int held = ::open((dir / "manifest.tsv").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct stat want {};
  ASSERT_EQ(::fstat(held, &want), 0);
  // The descriptor's number may be reused in the child (by the pipe): what it is counts.
  auto stillHeld = [&] {
    struct stat st {};
    return ::fstat(held, &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev;
  };
  isolationBounds b{std::chrono::seconds(5), uint64_t{64} << 20};
  b.uid = 65534, b.gid = 65534;
  ::testing::internal::CaptureStderr();
  error err = runIsolated(
      "the client",
      [&] {
        (void)!::write(2, "noise\n", 6);  // a library's complaint, a sanitizer's report
        gid_t groups[8];
        return error::make(fmt::format("uid={} gid={} groups={} held={} reopen={}", ::getuid(),
                                       ::getgid(), ::getgroups(8, groups), stillHeld(),
                                       ::open((dir / "manifest.tsv").c_str(), O_RDONLY) >= 0));
      },
      b);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ::close(held);
  EXPECT_EQ(err.text(), "uid=65534 gid=65534 groups=0 held=false reopen=false");
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace ks
