/*
 * Tests decodeJSON, which returns a value with an error that carries the document name it is
 * given. The helper only pulls the single string out of a one-element list, so each case compares
 * decoded text directly. The cases cover invalid UTF-8 bytes and unpaired surrogate escapes
 * turning into the replacement character, the shape of error text, and the nesting bound.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace ks {
namespace {

// The UTF-8 encoding of the replacement character, which the wanted outputs splice in.
const std::string fffd = "\xEF\xBF\xBD";

// The text of a one-element list, as decoded.
std::string only(const std::string& doc) {
  auto [v, err] = decodeJSON(doc, "x");
  EXPECT_FALSE(err) << err.text();
  // Every failure shape returns a marker that cannot equal any wanted text, so a wrong decode
  // shows up as a plain mismatch.
  if (err || !v.is_array() || v.size() != 1 || !v[0].is_string()) return "<not one text>";
  return v[0].get<std::string>();
}

TEST(DecodeJSON, ReplacesWhatIsNotUTF8AndKeepsTheRest) {
  struct tc {
    const char* name;
    std::string doc;
    std::string want;
  };
  // Invalid raw bytes give one replacement per byte, so the three-byte encoded surrogate gives
  // three. A lone escaped surrogate gives one, and a high surrogate before a full pair keeps the
  // pair.
  const std::vector<tc> cases = {
      {"valid text kept", "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"stray bytes",
       "[\"a\xff"
       "b\xfe\"]",
       "a" + fffd + "b" + fffd},
      {"truncated sequence", "[\"a\xC3\"]", "a" + fffd},
      {"overlong form, one per byte", "[\"\xC0\xAF\"]", fffd + fffd},
      {"encoded surrogate, one per byte", "[\"\xED\xA0\x80\"]", fffd + fffd + fffd},
      {"surrogate pair escape", R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {"lone high surrogate escape", R"(["a\ud800b"])", "a" + fffd + "b"},
      {"lone low surrogate escape", R"(["\udc00"])", fffd},
      {"high then a whole pair", R"(["\uD800\uD83D\uDE00"])", fffd + "\xF0\x9F\x98\x80"},
      {"other escapes untouched", R"(["\"\\\/\n\u0041"])", "\"\\/\nA"},
      {"escaped quote keeps the string open", R"(["\"[{\ud800"])", "\"[{" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(only(c.doc), c.want);
  }
  // Keys are read the same way.
  auto [v, err] = decodeJSON("{\"k\xff\":1}", "x");
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(v.contains("k" + fffd));
}

TEST(DecodeJSON, ErrorsNameTheDocumentWithoutTheDecodersTag) {
  for (std::string bad : {"", "{", "[1] x", "\xff", "[\"a\\x\"]", "[\"\\u12\"]", "{\"a\":01}"}) {
    SCOPED_TRACE(bad);
    auto [v, err] = decodeJSON(bad, "shield list");
    ASSERT_TRUE(err);
    EXPECT_TRUE(v.is_null());
    EXPECT_TRUE(startsWith(err.text(), "parse shield list: ")) << err.text();
    EXPECT_GT(err.text().size(), std::string("parse shield list: ").size());
    // The JSON library's own exception tag must not show in the message.
    EXPECT_EQ(err.text().find("[json.exception"), std::string::npos) << err.text();
  }
}

// Nesting is refused past the bound before anything is built; brackets in strings are text.
TEST(DecodeJSON, NestingBound) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Exactly jsonMaxDepth levels decode, and one more fails with a message that names the bound.
  EXPECT_FALSE(decodeJSON(nest(jsonMaxDepth), "x").second);
  auto [v, err] = decodeJSON(nest(jsonMaxDepth + 1), "x");
  EXPECT_EQ(err.text(), "parse x: nesting deeper than 10000 levels");
  // Brackets inside a string are not nesting, so three times the bound of them decodes as text and
  // keeps its full length.
  EXPECT_EQ(only("[\"" + std::string(3 * jsonMaxDepth, '[') + "\"]").size(), 3u * jsonMaxDepth);
  // A flag file's worth of openers costs no memory for the values it would have built.
  EXPECT_TRUE(decodeJSON(std::string(16 << 20, '['), "x").second);
  EXPECT_TRUE(decodeJSON(std::string(16 << 20, '{'), "x").second);
}

}  // namespace
}  // namespace ks
