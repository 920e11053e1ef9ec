#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // The log reopen task and agent deadlines expect SIGUSR1 blocked on every thread but the
  // one that waits for it; block it before GoogleTest or a test starts any thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
