// How the program compiles its regular expressions: every pattern, the SC signatures and the
// program's own names alike, with the same options; a pattern that does not compile is a fault.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

namespace ks {

using re2::RE2;

// The options every signature is compiled with: bytes as Latin-1 (one byte, one character),
// RE2's own error logging off, and a memory budget that keeps the DFA on 16 MiB inputs.
const RE2::Options& patternOptions();

// Compiles `text` with patternOptions(); a pattern that does not compile is a fault of the
// program: the pattern and RE2's error go to standard error and the process aborts.
std::unique_ptr<RE2> compilePattern(std::string_view text);

// Aborts with the pattern and RE2's error when `re` did not compile.
void mustCompile(const RE2& re);

// The view RE2's matchers take.
inline re2::StringPiece piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}

}  // namespace ks
