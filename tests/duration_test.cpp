/*
 * Checks formatDuration and parseDuration against tables of cases. Printing combines hours,
 * minutes and seconds, keeps fractions down to nanoseconds and uses a smaller unit below one
 * second. Parsing takes unit-suffixed numbers with an optional sign and fraction and returns the
 * error "parse error" for anything else.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono;

// At a minute or more, seconds print with no fraction, and hours never fold into days, so 48h
// stays 48h0m0s.
TEST(Duration, PrintForm) {
  struct {
    duration d;
    const char* text;
  } cases[] = {
      {duration(0), "0s"},
      {seconds(45), "45s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"},
      {seconds(90), "1m30s"},
      {minutes(20), "20m0s"},
      {hours(1), "1h0m0s"},
      {hours(48), "48h0m0s"},
      {nanoseconds(1200), "1.2\xc2\xb5s"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(1000000001), "1.000000001s"},
      {-seconds(5), "-5s"},
      {-milliseconds(1500), "-1.5s"},
      {minutes(19), "19m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// A bare 0, a leading sign, a fraction with digits on only one side of the point and several unit
// groups run together are all accepted.
TEST(Duration, ReadForm) {
  struct {
    const char* text;
    duration d;
  } ok[] = {
      {"0", duration(0)},       {"90s", seconds(90)},
      {"45m", minutes(45)},     {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},    {"250ms", milliseconds(250)},
      {"3us", microseconds(3)}, {"3\xc2\xb5s", microseconds(3)},
      {"-1h", -hours(1)},       {"+2s", seconds(2)},
      {"1h0m0s", hours(1)},     {".5s", milliseconds(500)},
      {"5.s", seconds(5)},      {"10ns", nanoseconds(10)},
  };
  for (const auto& c : ok) {
    auto [d, err] = parseDuration(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(d, c.d) << c.text;
  }
  // A number without a unit is refused unless it is 0; 3000000h is refused because 3e6 hours is
  // about 1.08e19 ns, past the signed 64-bit limit of about 9.22e18.
  for (const char* bad : {"", "5", "1x", "h", "1h 30m", "-", "1..5s", "abc", "1e3s", "3000000h"}) {
    auto [d, err] = parseDuration(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.text(), "parse error");
  }
}

}  // namespace
}  // namespace ks
