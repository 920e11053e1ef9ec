/*
 * Lexical path handling on strings, touching the system only through absPath's getcwd call.
 * cleanPath is the core: it splits on slashes, drops empty and "." elements, and resolves ".."
 * against a stack of kept names. joinPath, dirName, absPath and relPath each pass their result
 * through it, so their outputs share one normal form.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

namespace ks {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    size_t j = i;
    while (j < p.size() && p[j] != '/') j++;
    std::string_view el = p.substr(i, j - i);
    i = j;
    // Empty elements come from repeated or trailing slashes; skipping them is what folds "a//b/"
    // to "a/b".
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the name before it. At the root it is simply dropped ("/../x" gives "/x"),
      // while a relative path keeps it ("../../x" stays as is), since nothing before it can be
      // cancelled.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can reduce to nothing, e.g. "a/.." becomes ".".
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" yield "/" rather than an empty string, which would clean to ".".
  return cleanPath(p.substr(0, i + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

bool isAbsPath(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

bool isCanonicalPath(std::string_view p) {
  if (!isAbsPath(p)) return false;
  if (p == "/") return true;
  for (size_t i = 1;;) {
    size_t j = p.find('/', i);
    std::string_view el = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

std::optional<std::string> absPath(std::string_view p) {
  if (isAbsPath(p)) return cleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return joinPath(buf, p);
}

std::string relPath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  if (b == t) return ".";
  // Under the root, an absolute target is made relative by dropping its leading slash: "/a/b"
  // gives "a/b".
  if (b == "/") return t.size() > 1 && t[0] == '/' ? t.substr(1) : std::string();
  // The slash check keeps "/ab" from counting as inside "/a".
  if (t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/')
    return t.substr(b.size() + 1);
  return std::string();
}

std::string_view extension(std::string_view p) {
  for (size_t i = p.size(); i > 0; i--) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace ks
