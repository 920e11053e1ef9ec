// The log file's text as the tests compare it: every line carries a time prefix, and each run
// adds a first and a last line of its own that standard output never shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ks::test {

// The length of the line's time prefix ("2026-12-16T16:33:36.123+01:00 "), or 0 without one.
size_t logStampLength(std::string_view line);
// The log's lines with their time prefixes taken off (a line without one is kept as it is).
std::vector<std::string> unstampedLines(const std::string& log);
// The log's text with every time prefix taken off.
std::string unstamped(const std::string& log);
// What standard output showed of the log's runs: unstamped, without the runs' first and last
// lines.
std::string logAsOutput(const std::string& log);
// Whether an unstamped line is a run's first ("== run ID: MODE, started ...") or last
// ("== run ID: ended ...") line.
bool isRunFrameLine(std::string_view line);

}  // namespace ks::test
