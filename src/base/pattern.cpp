#include "base/pattern.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ks {

namespace {

[[noreturn]] void patternFault(const RE2& re) {
  std::fprintf(stderr, "kestrel-scrubber: pattern %s does not compile: %s\n", re.pattern().c_str(),
               re.error().c_str());
  std::abort();
}

}  // namespace

void mustCompile(const RE2& re) {
  if (!re.ok()) patternFault(re);
}

const RE2::Options& patternOptions() {
  static const RE2::Options opts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    // With the default 8 MiB a DFA that keeps flushing its cache on large content gives way
    // to the far slower NFA; content is searched up to 16 MiB at a time.
    o.set_max_mem(int64_t{64} << 20);
    return o;
  }();
  return opts;
}

std::unique_ptr<RE2> compilePattern(std::string_view text) {
  auto re = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), patternOptions());
  mustCompile(*re);
  return re;
}

}  // namespace ks
