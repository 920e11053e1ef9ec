/*
 * Lists a root's WordPress auto-execute files and offers each regular, non-empty one to the
 * agent's scanner. surfacePaths builds the candidates from wp-config.php, the three drop-in names
 * under wp-content and up to muPluginLimit PHP files of mu-plugins. scanSurface then drops the
 * program's own path, handled paths and excluded paths. It records each remaining file with its
 * reason and queues the non-empty ones in r.handoff.surface for the rescan.
 */
#include "scrubber/detect/surface.hpp"

#include <array>

#include "base/path.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr std::array<const char*, 3> wpDropIns = {"object-cache.php", "advanced-cache.php",
                                                  "db.php"};
constexpr const char* surfaceReason =
    "WordPress auto-execute surface, offered to the agent's scanner";

}  // namespace

std::vector<std::string> surfacePaths(run& r, const std::string& root) {
  std::vector<std::string> paths;
  paths.push_back(joinPath(root, "wp-config.php"));
  std::string content = joinPath(root, "wp-content");
  for (const char* name : wpDropIns) paths.push_back(joinPath(content, name));

  std::string muDir = joinPath(content, "mu-plugins");
  auto [entries, err] = r.fs->readDir(muDir);
  // An absent or unreadable mu-plugins still leaves the four fixed paths, which scanSurface checks
  // one by one.
  if (err) return paths;
  int count = 0;
  for (const dirEntry& e : entries) {
    if (S_ISDIR(e.type) || extension(e.name) != ".php") continue;
    // The rest of a crowded mu-plugins directory is still read by the content scan.
    if (count == muPluginLimit) {
      vlogf(r,
            "  surface: mu-plugins of {} holds more than {} PHP files, the rest is left to the "
            "content scan",
            tsvEscape(root), muPluginLimit);
      break;
    }
    paths.push_back(joinPath(muDir, e.name));
    ++count;
  }
  return paths;
}

void scanSurface(run& r, const std::string& root) {
  for (const std::string& path : surfacePaths(r, root)) {
    if (path == r.detect.self || isHandled(r, path)) continue;
    if (r.config.excludes && r.config.excludes->covers(path)) continue;  // the walks counted it
    // lstat does not follow links, so a link at a surface name fails isRegular and is passed over.
    auto [info, err] = lstat(*r.fs, path);
    if (err || !info.isRegular()) continue;
    ++r.surfaceSeen;
    // An empty file is recorded under its own action but not queued, as it holds nothing to
    // rescan.
    if (info.size == 0) {
      recordFrom(r, action::surfaceEmpty, surfaceReason, path, path);
      continue;
    }
    recordFrom(r, action::surface, surfaceReason, path, path);
    r.handoff.surface.push_back(path);
  }
}

}  // namespace ks
