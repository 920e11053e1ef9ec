/*
 * Tests the text form of duration in both directions and the saturating arithmetic helpers.
 * formatDuration picks the unit from the size of the value. parseDuration accepts signed,
 * fractional, multi-part text and rejects everything else with one fixed message. Text that lies
 * beyond duration's nanosecond range also yields zero. addSat, subSat, mulSat and daysSat clamp at
 * the bounds of duration and of the clocks instead of wrapping.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

using namespace std::chrono;

// Under one second the unit is the largest one that keeps the whole part nonzero (250ms, 7ns).
// From one second up the form is hours, minutes and seconds with a fractional seconds part, and
// zero parts are still printed, as in 20m0s and 1h0m0s.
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
  // The failure message carries the nanosecond count of the case that failed.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
}

// Accepted: an optional sign, several unit parts run together, and a fraction on any unit (1.5h is
// 90 minutes). The dot may lead or trail, and 0 may stand alone without a unit.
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
  // A bare number other than 0 is refused, as are unknown units, spaces, a lone sign, two dots and
  // exponents. 3000000h is 1.08e19 ns, which is past the 9.22e18 ns an int64 holds.
  for (const char* bad : {"", "5", "1x", "h", "1h 30m", "-", "1..5s", "abc", "1e3s", "3000000h"}) {
    auto [d, err] = parseDuration(bad);
    EXPECT_TRUE(err) << bad;
    // Every failure has this same text, whatever part of the input was at fault.
    EXPECT_EQ(err.text(), "parse error");
  }
}

// duration::max() is 9223372036854775807 ns, which prints as 2562047h47m16.854775807s. min() lies
// one nanosecond further out on the negative side. Text exactly at a bound parses, and text one
// nanosecond past a bound fails.
TEST(Duration, ReadFormAtTheBounds) {
  const duration most = duration::max();
  struct {
    const char* text;
    duration d;
  } ok[] = {
      {"2562047h47m16.854775807s", most},
      {"-2562047h47m16.854775807s", -most},
      // The negative range is one larger; duration::min()'s own print form must read back.
      {"-2562047h47m16.854775808s", duration::min()},
      {"-9223372036854775808ns", duration::min()},
      {"9223372036854775807ns", most},
      {"2562047h47m16s", most - nanoseconds(854775807)},
      {"0.000000000000000000000000001h", duration(0)},
  };
  for (const auto& c : ok) {
    auto [d, err] = parseDuration(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(d, c.d) << c.text;
  }
  // Overflow counts even when it appears only after the parts are added up. For example, 0.9999h
  // is about 3599.6 s, more than the 47m16.85s left above 2562047h, so 2562047.9999h is out of
  // range.
  for (const char* bad : {
           "2562047h47m16.854775808s",
           "9223372036854775808ns",
           "-9223372036854775809ns",
           "-2562047h47m16.854775809s",
           "-9223372036854775807ns2ns",
           "99999999999999999999999h",
           "9223372036854775807ns1ns",
           // A fraction that lifts a part past the limit must not wrap the sum into range.
           "9223372036854775807ns2562047.9999h",
           "2562047.9999h",
       }) {
    auto [d, err] = parseDuration(bad);
    EXPECT_TRUE(err) << bad;
    // A failed parse returns zero, never a clamped or partial value.
    EXPECT_EQ(d, duration(0)) << bad;
  }
}

TEST(SaturatingTime, Durations) {
  const duration most = duration::max(), least = duration::min();
  // 106752 days is 9,223,372,800 s, just past the limit of about 9,223,372,036.85 s, so daysSat
  // clamps it to max.
  const duration day = hours(24);
  struct {
    const char* what;
    duration got, want;
  } cases[] = {
      {"add", addSat(hours(1), minutes(30)), minutes(90)},
      {"add negative", addSat(hours(1), -hours(2)), -hours(1)},
      {"add past max", addSat(most, duration(1)), most},
      {"add huge to huge", addSat(most - hours(1), hours(2)), most},
      {"add past min", addSat(least, -duration(1)), least},
      {"add to max negative", addSat(most, -hours(1)), most - hours(1)},
      {"sub", subSat(hours(1), minutes(30)), minutes(30)},
      {"sub past min", subSat(least + duration(1), hours(1)), least},
      {"sub negative past max", subSat(most, -duration(1)), most},
      {"sub min from zero", subSat(duration(0), least), most},
      {"sub max from zero", subSat(duration(0), most), -most},
      {"mul", mulSat(hours(2), 3), hours(6)},
      {"mul by zero", mulSat(most, 0), duration(0)},
      {"mul negative", mulSat(hours(2), -3), -hours(6)},
      {"mul past max", mulSat(hours(1), INT64_MAX), most},
      {"mul past min", mulSat(hours(1), INT64_MIN), least},
      {"mul negative by negative", mulSat(-hours(1), INT64_MIN), most},
      {"mul min by -1", mulSat(least, -1), most},
      {"days", daysSat(14), day * 14},
      {"no days", daysSat(0), duration(0)},
      {"negative days", daysSat(-2), -day * 2},
      // 106751 days is the last whole day below the nanosecond limit.
      {"most days", daysSat(106751), day * 106751},
      {"one day more", daysSat(106752), most},
      {"keep 200000 days", daysSat(200000), most},
      {"keep INT64_MAX days", daysSat(INT64_MAX), most},
      {"INT64_MIN days", daysSat(INT64_MIN), least},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Time points clamp to their clock's own min() and max(). A saturated span (duration's max or min)
// acts as forever and drives any point to a bound.
TEST(SaturatingTime, TimePoints) {
  using sys = system_clock::time_point;
  using steady = steady_clock::time_point;
  const duration most = duration::max(), least = duration::min();
  // now sits 1700000000 s after the epoch. Taking 2562047 h away stays within range, while adding
  // the same span overflows and clamps.
  const sys now{seconds(1700000000)};
  const steady up{hours(100)};  // the steady clock counts from boot
  // budget is duration::max() cut down to whole seconds. Added to an uptime of 100 h it passes
  // steady::max() and clamps there.
  const duration budget = hours(2562047) + minutes(47) + seconds(16);
  struct {
    const char* what;
    sys got, want;
  } wall[] = {
      {"minus 2h", subSat(now, hours(2)), now - hours(2)},
      {"plus 0", addSat(now, duration(0)), now},
      {"minus a negative", subSat(now, -hours(2)), now + hours(2)},
      // Representable: about 1733.
      {"minus 2562047h", subSat(now, hours(2562047)), sys(seconds(1700000000) - hours(2562047))},
      {"minus -2562047h", subSat(now, -hours(2562047)), sys::max()},
      {"plus 2562047h", addSat(now, hours(2562047)), sys::max()},
      {"plus -2562047h", addSat(now, -hours(2562047)), sys(seconds(1700000000) - hours(2562047))},
      {"from the far past", subSat(sys::min() + hours(1), hours(2)), sys::min()},
      // The saturated span is "forever", whatever the point.
      {"minus max", subSat(now, most), sys::min()},
      {"minus min", subSat(now, least), sys::max()},
      {"plus max", addSat(sys::min(), most), sys::max()},
      {"plus min", addSat(now, least), sys::min()},
      {"minus 200000 days", subSat(now, daysSat(200000)), sys::min()},
  };
  for (const auto& c : wall)
    EXPECT_EQ(c.got.time_since_epoch(), c.want.time_since_epoch()) << c.what;

  struct {
    const char* what;
    steady got, want;
  } mono[] = {
      {"plus 20m", addSat(up, minutes(20)), up + minutes(20)},
      {"plus the largest budget", addSat(up, budget), steady::max()},
      {"reserve off the bound", subSat(steady::max(), seconds(60)), steady::max() - seconds(60)},
      {"plus 0", addSat(up, duration(0)), up},
      {"plus negative", addSat(up, -hours(1)), up - hours(1)},
  };
  for (const auto& c : mono)
    EXPECT_EQ(c.got.time_since_epoch(), c.want.time_since_epoch()) << c.what;
}

}  // namespace
}  // namespace ks
