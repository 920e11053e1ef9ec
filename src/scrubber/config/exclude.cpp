/*
 * Builds the exclusion set for a run. Patterns from the command line come first, then those from
 * an exclude file that must be a root-owned regular file not writable by group or others. Each
 * pattern is converted to a regex by globRegex, subject to a length limit and a count limit, and
 * the regexes are compiled together into a pathGlobs. Every rejected pattern or file produces a
 * WARNING line and is skipped. Only a failed compile makes the result null.
 */
#include "scrubber/config/exclude.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace ks {

namespace {

// The file's patterns, or nullopt (with the warning printed) when it is not to be trusted.
std::optional<std::vector<std::string>> filePatterns(filesystem& fs, const std::string& file,
                                                     writer& out) {
  auto warn = [&](const std::string& why) {
    out.write(fmt::format("WARNING: exclude file {} ignored: {}\n", tsvEscape(file), why));
    return std::nullopt;
  };
  // Never through a planted link, and never held up by a FIFO put in its place.
  auto [f, err] = fs.open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A missing file contributes no patterns and prints no warning.
  if (is(err, ENOENT)) return std::vector<std::string>{};
  if (err) return warn(err.text());
  auto [fi, serr] = f->stat();
  if (serr) return warn(serr.text());
  if (!fi.isRegular()) return warn("not a regular file");
  if (fi.uid != 0 || (fi.perm() & (S_IWGRP | S_IWOTH)) != 0)
    return warn("not root's, or writable by group or others");
  // Reading one byte past the limit tells "exactly at the limit" from "over it". A file of 1048576
  // bytes is accepted; one of 1048577 is refused.
  auto [text, rerr] = readAll(*f, static_cast<size_t>(excludeFileLimit) + 1);
  if (rerr) return warn(rerr.text());
  if (text.size() > static_cast<size_t>(excludeFileLimit))
    return warn(fmt::format("larger than {} bytes", excludeFileLimit));
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    // A last line with no line feed is still taken, and the loop ends once nothing is left.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

std::shared_ptr<pathGlobs> loadExcludes(filesystem& fs, const std::vector<std::string>& cli,
                                        const std::string& file, writer& out) {
  std::vector<std::string> patterns = cli;
  if (!file.empty())
    if (auto lines = filePatterns(fs, file, out))
      patterns.insert(patterns.end(), lines->begin(), lines->end());
  std::vector<std::string> regexes;
  size_t dropped = 0;
  for (const std::string& p : patterns) {
    // Command-line patterns come first, so they are the ones kept when the total is over the cap.
    if (regexes.size() == excludePatternsMax) {
      dropped++;
      continue;
    }
    // An over-long pattern is never passed to globRegex; it gets the same warning as a malformed
    // one.
    std::optional<std::string> re = p.size() <= excludePatternMax ? globRegex(p) : std::nullopt;
    if (!re) {
      out.write(fmt::format(
          "WARNING: exclude pattern {} ignored: not an absolute path or a glob starting with "
          "\"**\" (of at most {} bytes)\n",
          quote(p.substr(0, 256)), excludePatternMax));
      continue;
    }
    regexes.push_back(std::move(*re));
  }
  if (dropped > 0)
    out.write(fmt::format("WARNING: {} exclude pattern(s) beyond the first {} ignored\n", dropped,
                          excludePatternsMax));
  auto globs = std::make_shared<pathGlobs>();
  // Patterns that cannot be honoured must not silently let the run into what they keep out.
  if (!globs->compile(regexes)) return nullptr;
  return globs;
}

}  // namespace ks
