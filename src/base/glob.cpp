/*
 * Turns administrator path patterns into RE2 expressions and tests clean paths against them.
 * globRegex yields each expression, compile gathers them into one set anchored at both ends, and
 * matches and covers query that set; both answer false while it is empty.
 */
#include "base/glob.hpp"

#include "base/pattern.hpp"

namespace ks {

std::optional<std::string> globRegex(std::string_view pattern) {
  if (!pattern.starts_with('/') && !pattern.starts_with("**")) return std::nullopt;
  while (pattern.size() > 1 && pattern.ends_with('/')) pattern.remove_suffix(1);
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern.substr(i).starts_with("**/")) {
      out += "(?:.*/)?";  // no directory at all, or any number of them
      i += 3;
    } else if (pattern.substr(i).starts_with("**")) {
      out += ".*";
      i += 2;
    } else if (pattern[i] == '*') {
      out += "[^/]*";
      i++;
    } else if (pattern[i] == '?') {
      out += "[^/]";
      i++;
    } else {
      // Every other character is quoted, so a "." or "+" in a pattern matches only itself.
      out += RE2::QuoteMeta(std::string_view(&pattern[i], 1));
      i++;
    }
  }
  return out;
}

bool pathGlobs::compile(const std::vector<std::string>& regexes) {
  // Cleared first, so a failed compile leaves the set empty and matching nothing.
  set_.reset();
  if (regexes.empty()) return true;
  auto set = std::make_unique<RE2::Set>(patternOptions(), RE2::ANCHOR_BOTH);
  for (const std::string& r : regexes)
    if (set->Add(r, nullptr) < 0) return false;
  if (!set->Compile()) return false;
  set_ = std::move(set);
  return true;
}

bool pathGlobs::matches(std::string_view path) const {
  return set_ != nullptr && set_->Match(path, nullptr);
}

bool pathGlobs::covers(std::string_view path) const {
  if (set_ == nullptr) return false;
  for (;;) {
    if (matches(path)) return true;
    size_t slash = path.rfind('/');
    // Stops before "/": for "/a/b" it tries "/a/b" and then "/a", never the root.
    if (slash == std::string_view::npos || slash == 0) return false;
    path = path.substr(0, slash);
  }
}

}  // namespace ks
