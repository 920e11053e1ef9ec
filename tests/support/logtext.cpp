/*
 * Removes the time prefix that starts each log line and drops each run's opening and closing frame
 * lines, so a log file can be compared with what standard output showed. unstampedLines does the
 * splitting and stripping, and the other two functions build on it.
 */
#include "support/logtext.hpp"

#include <re2/re2.h>

namespace ks::test {

size_t logStampLength(std::string_view line) {
  static const re2::RE2 stamp(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ))");
  re2::StringPiece whole;
  // The ^ anchor means only the start of the line is checked. For "2026-12-16T16:33:36.123+01:00
  // x" the capture is 30 bytes, the space included.
  if (!re2::RE2::PartialMatch(line, stamp, &whole)) return 0;
  return whole.size();
}

std::vector<std::string> unstampedLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    std::string_view line(log.data() + at, (nl == std::string::npos ? log.size() : nl) - at);
    line.remove_prefix(logStampLength(line));
    lines.emplace_back(line);
    // A final newline ends the last line without adding an empty one. Text after the last newline
    // still counts as a line.
    at = nl == std::string::npos ? log.size() : nl + 1;
  }
  return lines;
}

std::string unstamped(const std::string& log) {
  std::string out;
  // Every line gets a newline, so a log whose last line had none gains one.
  for (const std::string& line : unstampedLines(log)) out += line + "\n";
  return out;
}

bool isRunFrameLine(std::string_view line) {
  static const re2::RE2 frame(
      R"(^== run \d{8}-\d{6}-\d+: (ended |(apply|dry run|restore), started ))");
  return re2::RE2::PartialMatch(line, frame);
}

std::string logAsOutput(const std::string& log) {
  std::string out;
  for (const std::string& line : unstampedLines(log))
    if (!isRunFrameLine(line)) out += line + "\n";
  return out;
}

}  // namespace ks::test
