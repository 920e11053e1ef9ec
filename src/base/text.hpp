// Small text helpers: Go-style %q quoting, UTF-8 decoding, trimming and case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ks {

// The text in double quotes with backslash escapes: quotes, backslashes and control bytes
// escaped, bytes that are not valid UTF-8 as \xNN, printable non-ASCII text kept.
std::string quote(std::string_view text);

// Decodes one UTF-8 code point at the start of `s`; returns it and its length in bytes, or
// (0xFFFD, 1) for a byte that does not begin a valid sequence.
struct decodedRune {
  char32_t rune;
  size_t size;
  bool valid;
};
decodedRune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t r);

std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// The escaped form of manifest fields and of every outside text in a printed line: backslash,
// tab, line feed and carriage return as \\, \t, \n, \r, other control bytes and bytes that are
// not UTF-8 as \xNN; printable text, non-ASCII too, as it is. tsvUnescape reads it back.
std::string tsvEscape(std::string_view text);
std::string tsvUnescape(std::string_view text);

// Strict decimal integer with an optional sign; false on anything else or overflow.
bool parseInt64(std::string_view s, int64_t& out);

// "entry" for one, "entries" for any other count.
inline const char* entryWord(int64_t n) {
  return n == 1 ? "entry" : "entries";
}

}  // namespace ks
