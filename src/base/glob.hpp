// Path patterns an administrator writes: an absolute path, or a glob over the whole path in
// which "*" and "?" stay within one component and "**" crosses components.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

// The regular expression of one pattern (to be matched against a whole clean path), or nullopt
// when the pattern is neither an absolute path nor a glob that starts with "**".
std::optional<std::string> globRegex(std::string_view pattern);

class pathGlobs {
 public:
  pathGlobs() = default;
  // Compiles the regular expressions of `globRegex` as one set; false when they do not compile
  // together (too large).
  bool compile(const std::vector<std::string>& regexes);
  bool empty() const { return set_ == nullptr; }
  // Whether the clean path itself matches a pattern.
  bool matches(std::string_view path) const;
  // Whether the path or a directory above it matches: what lies inside an excluded tree.
  bool covers(std::string_view path) const;

 private:
  std::unique_ptr<re2::RE2::Set> set_;
};

}  // namespace ks
