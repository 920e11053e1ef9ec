/*
 * Parses and prints nanosecond durations and clamps arithmetic on them. Parsing sums number-unit
 * parts in unsigned nanoseconds against a limit that depends on the sign. Printing splits a count
 * into h, m and decimal seconds, or one sub-second unit.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace ks {

namespace {

struct unitDef {
  std::string_view name;
  uint64_t ns;
};

// Nanoseconds per unit; a unit name must equal one of these exactly, so "sec" or "H" is rejected.
constexpr unitDef kUnits[] = {
    {"ns", 1},       {"us", 1000},         {"\xc2\xb5s", 1000},   {"\xce\xbcs", 1000},
    {"ms", 1000000}, {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL},
};

// Writes v/10^prec with up to prec decimals, trailing zeros dropped; returns the integer part.
std::string fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  // Strips the prec lowest digits from v, keeping them only from the first non-zero one up:
  // v=1500000000 with prec=9 gives ".5" and leaves v=1.
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::pair<duration, error> parseDuration(std::string_view s) {
  const error bad = error::make("parse error");
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero, signed or not, is the only number allowed without a unit.
  if (s == "0") return {duration(0), error()};
  if (s.empty()) return {duration(0), bad};
  // The negative range is one larger: the print form of duration::min() reads back.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool anyDigits = false;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Marks a part whose digits would wrap uint64 but keeps scanning; the part is rejected once
      // its digits end.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
      anyDigits = true;
    }
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the eighteenth after the point are read but dropped, so frac and scale stay
        // exact.
        if (scale < 1e18) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
        anyDigits = true;
      }
    }
    if (!anyDigits || overflow) return {duration(0), bad};
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so "1h30m" yields "h" here and "30m" on the
    // next pass.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    if (u == 0) return {duration(0), bad};
    std::string_view unitName = s.substr(0, u);
    const unitDef* unit = nullptr;
    for (const auto& def : kUnits)
      if (def.name == unitName) unit = &def;
    if (unit == nullptr) return {duration(0), bad};
    s.remove_prefix(u);
    if (whole > limit / unit->ns) return {duration(0), bad};
    uint64_t v = whole * unit->ns;
    // The fraction is scaled in double: "1.5s" gives frac=5 and scale=10, so v = 1e9 + 5 × 1e8 =
    // 1500000000.
    if (frac > 0)
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->ns) / scale));
    // The fraction can carry v past the limit, and two such parts would wrap total.
    if (v > limit) return {duration(0), bad};
    total += v;
    if (total > limit) return {duration(0), bad};
  }
  // Negated in unsigned arithmetic: -2^63 has no positive counterpart to negate.
  return {duration(static_cast<int64_t>(neg ? uint64_t{0} - total : total)), error()};
}

std::string formatDuration(duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below a second one unit is printed, with as many decimals as it has nanoseconds under it: 1200
  // ns becomes 1.2µs and 250000000 ns becomes 250ms.
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // From a second up, the sub-second nanoseconds become decimals of the seconds and the rest
    // splits into m and h: 90000000000 ns gives "1m30s" and 3600000000000 gives "1h0m0s".
    std::string frac = fraction(u, 9);
    // u is now whole seconds.
    uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

duration addSat(duration a, duration b) {
  int64_t sum = 0;
  // Overflow of a sum can only go the way b points, so b's sign picks the bound.
  if (__builtin_add_overflow(a.count(), b.count(), &sum))
    return b.count() > 0 ? duration::max() : duration::min();
  return duration(sum);
}

duration subSat(duration a, duration b) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &diff))
    return b.count() < 0 ? duration::max() : duration::min();
  return duration(diff);
}

duration mulSat(duration d, int64_t n) {
  int64_t prod = 0;
  // An overflowing product is negative exactly when the signs of its factors differ.
  if (__builtin_mul_overflow(d.count(), n, &prod))
    return (d.count() < 0) != (n < 0) ? duration::min() : duration::max();
  return duration(prod);
}

duration daysSat(int64_t days) {
  return mulSat(std::chrono::hours(24), days);
}

}  // namespace ks
