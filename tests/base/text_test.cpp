/*
 * Tests how quote escapes bytes and which texts parseInt64 accepts.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(Quote, GoStyle) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc3", "\"\\xc3\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"2h", "\"2h\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(Text, ParseInt64) {
  int64_t v = 0;
  EXPECT_TRUE(parseInt64("+42", v));
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_TRUE(parseInt64("9223372036854775807", v));
  // Both ends of the int64 range parse, with an optional sign. One past the maximum, a leading
  // blank, hex, an exponent, a fraction and a lone sign all fail.
  for (const char* bad : {"", "-", "1.5", " 1", "9223372036854775808", "0x10", "1e3"})
    EXPECT_FALSE(parseInt64(bad, v)) << bad;
}

}  // namespace
}  // namespace ks
