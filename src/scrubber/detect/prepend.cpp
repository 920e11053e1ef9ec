#include "scrubber/detect/prepend.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "base/path.hpp"
#include "base/pattern.hpp"
#include "base/text.hpp"
#include "scrubber/detect/markers.hpp"
#include "scrubber/detect/named.hpp"
#include "scrubber/detect/scan.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr const char* gateReason = "SC auto_prepend_file loader";
constexpr const char* strippedReason = "SC auto_prepend_file loader removed, original backed up";
constexpr std::string_view directive = "auto_prepend_file";

bool isCandidateName(std::string_view base) {
  return base == ".htaccess" || base == ".user.ini" || base == "php.ini";
}

// Where "auto_prepend_file" first appears in any letter case, or npos.
size_t findDirective(std::string_view text) {
  auto it =
      std::search(text.begin(), text.end(), directive.begin(), directive.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

bool mentionsDirective(std::string_view content) {
  return findDirective(content) != std::string_view::npos;
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The lines of a file as its reader sees them, each with its own line end, so that joining
// them gives back the same bytes.
std::vector<std::string_view> splitLines(std::string_view content, configKind kind) {
  const char* ends = kind == configKind::ini ? "\r\n" : "\n";
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < content.size();) {
    size_t at = content.find_first_of(ends, pos);
    size_t end = content.size();
    if (at != std::string_view::npos) {
      end = at + 1;
      // CR LF is one line end, not a line end and an empty line.
      if (content[at] == '\r' && end < content.size() && content[end] == '\n') ++end;
    }
    lines.push_back(content.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The value the directive at the start of `line` sets: read from the line's first
// auto_prepend_file, never from a later one (a trailing comment may name anything).
std::optional<std::string> lineValue(std::string_view line) {
  const size_t from = findDirective(line);
  if (from == std::string_view::npos) return std::nullopt;
  re2::StringPiece sub[4];
  if (!sig().prependValRE.Match(piece(line), from, line.size(), RE2::ANCHOR_START, sub, 4))
    return std::nullopt;
  const re2::StringPiece& v = !sub[1].empty() ? sub[1] : !sub[2].empty() ? sub[2] : sub[3];
  return std::string(v.data(), v.size());
}

}  // namespace

configKind configKindOf(std::string_view path) {
  return baseName(path) == ".htaccess" ? configKind::htaccess : configKind::ini;
}

std::string prependTarget(std::string_view dir, std::string_view value) {
  return value.starts_with("/") ? cleanPath(value) : joinPath(dir, value);
}

std::string removePrependLines(std::string_view content, const std::set<std::string>& targets,
                               std::string_view dir, configKind kind) {
  std::vector<std::string_view> lines = splitLines(content, kind);

  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (std::string_view line : lines) {
    bool drop = false;
    if (!targets.empty() && RE2::PartialMatch(piece(line), sig().prependDirRE)) {
      std::optional<std::string> value = lineValue(line);
      drop = value && targets.contains(prependTarget(dir, *value));
    }
    if (!drop) kept.push_back(line);
  }

  // One pass only: an outer wrapper that becomes empty here stays until the next run.
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < kept.size();) {
    if (RE2::PartialMatch(piece(withoutLineEnd(kept[i])), sig().ifModuleOpen)) {
      size_t j = i + 1;
      while (j < kept.size() && isBlank(kept[j])) ++j;
      if (j < kept.size() && RE2::PartialMatch(piece(withoutLineEnd(kept[j])), sig().ifModuleEnd)) {
        i = j + 1;
        continue;
      }
    }
    out.append(kept[i]);
    ++i;
  }
  return out;
}

void fixPrepend(run& r, const std::string& path, std::string_view content,
                const fileInfo* scanInfo) {
  std::set<std::string> targets;
  // The distinct targets of this file, each judged once; past the first prependTargetLimit
  // the rest are only counted.
  std::set<std::string> seen;
  std::vector<std::string> values;  // the SC targets as the lines name them
  size_t unjudged = 0;
  re2::StringPiece input = piece(content);
  re2::StringPiece quoted, single, bare;
  while (RE2::FindAndConsume(&input, sig().prependValRE, &quoted, &single, &bare)) {
    re2::StringPiece v = !quoted.empty() ? quoted : !single.empty() ? single : bare;
    std::string value(v.data(), v.size());
    if (!value.starts_with("/")) value = joinPath(dirName(path), value);
    std::string target = prependTarget(dirName(path), value);
    if (!seen.insert(target).second) continue;
    if (seen.size() > prependTargetLimit) {
      ++unjudged;
      continue;
    }
    std::optional<bool> sc = judgeSCTarget(r, value);
    // Cut by the budget: the file is left whole for the next run, not half judged.
    if (!sc) return;
    if (!*sc) continue;
    targets.insert(std::move(target));
    values.push_back(std::move(value));
  }
  if (unjudged > 0)
    logf(r,
         "WARNING: {} names {} auto_prepend_file target(s) beyond the first {}, which were not "
         "judged; their lines stay",
         tsvEscape(path), unjudged, prependTargetLimit);
  if (targets.empty()) return;
  std::string cleaned = removePrependLines(content, targets, dirName(path), configKindOf(path));
  stripOutcome done{false, "no active setting names it"};
  if (cleaned != content) {
    r.quarantine.handled.insert(path);
    done = writeDisinfected(r, path, cleaned, content, scanInfo, gateReason, strippedReason);
  }
  // Each line says what became of it, not what was meant to.
  for (const std::string& value : values) {
    if (!done.stripped)
      logf(r, "  auto_prepend_file -> {} left in {}: {}", tsvEscape(value), tsvEscape(path),
           done.left);
    else if (r.apply)
      logf(r, "  auto_prepend_file -> {} removed from {}", tsvEscape(value), tsvEscape(path));
    else
      logf(r, "  auto_prepend_file -> {} would be removed from {}", tsvEscape(value),
           tsvEscape(path));
  }
}

void prependScan(run& r, const std::string& root) {
  walkFiles(r, root, [&](const walkEntry& e) {
    const std::string& path = e.path();
    if (!isCandidateName(baseName(path))) return;
    const auto& [info, err] = e.info();
    if (err || info.size > prependFileLimit || isHandled(r, path)) return;
    std::optional<std::string> content = readRegular(e, prependFileLimit);
    if (!content || !mentionsDirective(*content)) return;
    fixPrepend(r, path, *content, &info);
  });
}

}  // namespace ks
