/*
 * UTF-8 decoding and encoding, plus the text forms built on them. quote gives a double-quoted form
 * with C-style escapes for display, and tsvEscape and tsvUnescape give a reversible escaping for
 * tab-separated fields. Both escapers walk the input one decodeRune step at a time, writing
 * invalid bytes as \xNN and copying the original bytes of valid sequences unchanged. The other
 * helpers are ASCII-only trimming, case mapping, prefix tests and strict integer parsing.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>

namespace ks {

decodedRune decodeRune(std::string_view s) {
  // An invalid result consumes one byte (none on empty input), so callers step past a bad byte and
  // resynchronise on the next one.
  if (s.empty()) return {0xFFFD, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t r;
  char32_t min;
  // Lead bytes 0xC0 and 0xC1 can only start overlong two-byte forms, and 0xF5 and up would exceed
  // U+10FFFF, so they fall to the else branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (s.size() < need) return {0xFFFD, 1, false};
  for (size_t i = 1; i < need; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, under the 0x800 minimum), values past U+10FFFF
  // that F4 can start, and UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, need, true};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Printable in the sense of the quoting: graphic characters and the space. Control
// characters, the C1 range, separators other than the space and non-characters are not.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Matches U+FFFE, U+FFFF and the last two code points of every plane, e.g. U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0xA0 || r == 0x3000 || (r >= 0x2000 && r <= 0x200A)) return false;
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    decodedRune d = decodeRune(s);
    if (!d.valid) {
      // A stray byte 0xFF becomes \xff, and decoding resumes at the byte after it.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printableRune(r)) {
          // Copies the original bytes rather than re-encoding; decodeRune has already shown them
          // to be the shortest form.
          out.append(s.substr(0, d.size));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects before multiplying whenever v*10+d would exceed 2^63, the magnitude of INT64_MIN, so
    // the uint64 never wraps. For "9223372036854775808" the last step has v=922337203685477580 and
    // d=8, and passes exactly.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  // The extra one lets "-9223372036854775808" through, while the same digits without the sign
  // fail.
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (v > limit) return false;
  // Negating in unsigned arithmetic avoids the signed overflow of -v when v is 2^63.
  out = neg ? static_cast<int64_t>(uint64_t(0) - v) : static_cast<int64_t>(v);
  return true;
}

std::string tsvEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    decodedRune d = decodeRune(text);
    if (!d.valid) {
      // Bytes that are not UTF-8 are kept as \xNN so that the name reads back exactly.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Other C0 controls and DEL also become \xNN, so an escaped field holds no byte below 0x20
        // and no DEL.
        if (r < 32 || r == 127)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        else
          out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

std::string tsvUnescape(std::string_view text) {
  // Text with no backslash is returned as a copy without the scan.
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A lone trailing backslash is kept as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      i++;
      continue;
    }
    char n = text[i + 1];
    switch (n) {
      case 'n':
        out += '\n';
        i += 2;
        break;
      case 'r':
        out += '\r';
        i += 2;
        break;
      case 't':
        out += '\t';
        i += 2;
        break;
      case 'x':
        // Both hex digits must be present. A short or non-hex escape is kept literally, so "\xg1"
        // reads back as \xg1.
        if (i + 3 < text.size() && isHex(text[i + 2]) && isHex(text[i + 3])) {
          out += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
          i += 4;
        } else {
          out += "\\x";
          i += 2;
        }
        break;
      // Any other escaped character stands for itself, which is how "\\" turns back into one
      // backslash.
      default:
        out += n;
        i += 2;
    }
  }
  return out;
}

}  // namespace ks
