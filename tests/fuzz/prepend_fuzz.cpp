// Removing auto_prepend_file lines. The first line of the input names the targets (separated by
// blanks, relative ones taken from /x); the rest is the configuration file. An odd first byte
// reads it as PHP's INI.
#include <set>

#include "fuzz.hpp"
#include "scrubber/detect/prepend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ks::configKind kind = (data[0] & 1) ? ks::configKind::ini : ks::configKind::htaccess;
  std::string_view text = ks::fuzz::asText(data + 1, size - 1);
  size_t nl = text.find('\n');
  std::string_view head = text.substr(0, nl);
  std::string_view content =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  std::set<std::string> targets;
  for (const auto& t : ks::fuzz::split(head, ' '))
    if (!t.empty()) targets.insert(ks::prependTarget("/x", t));

  std::string out = ks::removePrependLines(content, targets, "/x", kind);
  FUZZ_CHECK(out.size() <= content.size());
  if (kind == ks::configKind::htaccess) {
    // Lines are dropped whole, never changed: the output is the input's lines in order, less
    // some. A .htaccess line ends only at a line feed, so each kept line matches exactly.
    std::string_view rest = out;
    std::string_view in = content;
    while (!in.empty() && !rest.empty()) {
      size_t end = in.find('\n');
      std::string_view line = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
      in.remove_prefix(line.size());
      if (rest.starts_with(line)) rest.remove_prefix(line.size());
    }
    FUZZ_CHECK(rest.empty());
  }
  return 0;
}
