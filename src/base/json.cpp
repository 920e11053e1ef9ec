#include "base/json.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>

#include "base/text.hpp"

namespace ks {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at `at`, or -1 when there is none.
int escapeUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = at + 2; k < at + 6; k++) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isSurrogate(int unit, int first) {
  return unit >= first && unit <= first + 0x3FF;
}

struct prepared {
  std::string text;
  bool tooDeep = false;
};

// The document as the decoder may take it: invalid UTF-8 and lone surrogate escapes replaced
// by U+FFFD, everything else byte for byte. Nesting is counted outside strings on the way.
prepared prepare(std::string_view in) {
  prepared p;
  std::string& out = p.text;
  out.reserve(in.size());
  bool inString = false;
  int depth = 0;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      decodedRune d = decodeRune(in.substr(i));
      if (d.valid)
        out.append(in.substr(i, d.size));
      else
        appendRune(out, 0xFFFD);
      i += d.size;
      continue;
    }
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > jsonMaxDepth) {
          p.tooDeep = true;
          return p;
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      out += c;
      i++;
      continue;
    }
    if (c != '\\') {
      if (c == '"') inString = false;
      out += c;
      i++;
      continue;
    }
    int unit = escapeUnit(in, i);
    if (unit < 0) {
      // Another escape, or a malformed one that the decoder reports: passed on as written, so
      // that an escaped quote does not end the string here.
      out += c;
      i++;
      if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out += in[i++];
      continue;
    }
    if (isSurrogate(unit, 0xD800) && isSurrogate(escapeUnit(in, i + 6), 0xDC00)) {
      out.append(in.substr(i, 12));
      i += 12;
    } else if (isSurrogate(unit, 0xD800) || isSurrogate(unit, 0xDC00)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(in.substr(i, 6));
      i += 6;
    }
  }
  return p;
}

// The decoder's message without its "[json.exception.parse_error.101] " tag.
std::string decoderMessage(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

}  // namespace

std::pair<nlohmann::json, error> decodeJSON(std::string_view bytes, std::string_view what) {
  auto fail = [&](const std::string& msg) {
    return std::pair<nlohmann::json, error>{
        nullptr, error::wrap(fmt::format("parse {}", what), error::make(msg))};
  };
  prepared p = prepare(bytes);
  if (p.tooDeep) return fail(fmt::format("nesting deeper than {} levels", jsonMaxDepth));
  try {
    return {nlohmann::json::parse(p.text), error()};
  } catch (const std::exception& e) {
    return fail(decoderMessage(e.what()));
  }
}

}  // namespace ks
