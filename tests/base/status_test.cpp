#include "base/status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace ks {
namespace {

// A terminal of 10 columns in raw mode, so what is read back is exactly what was written.
struct terminalFixture : ::testing::Test {
  int master = -1, slave = -1;
  void SetUp() override {
    struct winsize ws {};
    ws.ws_col = 10;
    ws.ws_row = 5;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    struct termios t;
    ASSERT_EQ(::tcgetattr(slave, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    ::close(master);
    ::close(slave);
  }
  std::string seen() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
  }
};

// The line is cut to the terminal's width, less one column, never inside a UTF-8 sequence;
// other lines are written between a clear and a redraw, a partial line holds the redraw back
// until it ends, and after the end nothing is drawn again.
TEST_F(terminalFixture, OtherLinesStayWholeAroundTheStatusLine) {
  EXPECT_TRUE(isTerminal(slave));
  fdWriter err(slave);
  statusLine s(slave);
  statusLine::sharing shared(s, err);
  s.show("files 1/2 /h\xc3\xa9/x");
  EXPECT_EQ(seen(), "\rfiles 1/2\x1b[K");
  s.show("f \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(seen(), "\rf \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\x1b[K");
  s.show("abc");
  (void)seen();
  shared.write("WARNING: x\n");
  EXPECT_EQ(seen(), "\r\x1b[KWARNING: x\n\rabc\x1b[K");
  shared.write("part");
  EXPECT_EQ(seen(), "\r\x1b[Kpart");
  s.show("def");  // not over the partial line
  shared.write("ial\n");
  EXPECT_EQ(seen(), "ial\n\rdef\x1b[K");
  s.end();
  EXPECT_EQ(seen(), "\r\x1b[K");
  s.show("again");
  shared.write("last\n");
  EXPECT_EQ(seen(), "last\n");
}

TEST(StatusLine, NotATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(isTerminal(p[1]));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace ks
