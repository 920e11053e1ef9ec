#include "scrubber/detect/hints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "scrubber/detect/named.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

using json = nlohmann::json;

// The value of `key` in an object, matched without regard to letter case; the last matching
// key wins. nullptr when there is none.
const json* field(const json& obj, std::string_view key) {
  const json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (toLower(it.key()) == key) found = &it.value();
  return found;
}

// A text field: missing or null reads as empty; any other non-text value is a decoding error.
std::pair<std::string, error> textField(const json& obj, std::string_view key) {
  const json* v = field(obj, key);
  if (v == nullptr || v->is_null()) return {"", error()};
  if (!v->is_string())
    return {"", error::make(fmt::format("field {} of an item is not a text", key))};
  return {v->get<std::string>(), error()};
}

std::string sinceArg(duration since, timePoint now) {
  auto start = std::chrono::floor<std::chrono::seconds>(subSat(now, since));
  return std::to_string(start.time_since_epoch().count());
}

}  // namespace

std::pair<std::vector<hint>, error> parseShieldList(const std::string& bytes) {
  auto bad = [](const std::string& why) {
    return std::pair<std::vector<hint>, error>{{},
                                               error::wrap("parse shield list", error::make(why))};
  };
  auto [doc, derr] = decodeJSON(bytes, "shield list");
  if (derr) return {{}, derr};
  if (!doc.is_object()) return bad("not a JSON object");
  const json* items = field(doc, "items");
  if (items == nullptr || items->is_null()) return {{}, error()};
  if (!items->is_array()) return bad("items is not a list");

  std::vector<hint> hints;
  std::set<std::string> seen;
  for (const json& item : *items) {
    if (item.is_null()) continue;
    if (!item.is_object()) return bad("an item is not an object");
    auto [act, e1] = textField(item, "action");
    auto [host, e2] = textField(item, "host");
    auto [path, e3] = textField(item, "path");
    for (const error& e : {e1, e2, e3})
      if (e) return {{}, error::wrap("parse shield list", e)};
    if (path.empty() || toUpper(act).find("BLOCK") == std::string::npos) continue;
    if (host.empty()) host = "-";
    if (!seen.insert(host + "\t" + path).second) continue;
    hints.push_back({std::move(host), std::move(path)});
  }
  std::stable_sort(hints.begin(), hints.end(),
                   [](const hint& a, const hint& b) { return a.Path < b.Path; });
  return {std::move(hints), error()};
}

std::pair<std::vector<hint>, error> collectHints(const agentRunner& runner, duration since,
                                                 timePoint now) {
  std::vector<std::string> args = {"shield", "list",    "--search",           "SC",    "--limit",
                                   "99999",  "--since", sinceArg(since, now), "--json"};
  commandResult res = runner(args);
  if (res.err) return {{}, error::wrap("shield list", res.err)};
  return parseShieldList(res.output);
}

std::string wpRoot(filesystem& fs, const std::string& path) {
  // A ".." or "." is the kernel's to resolve after the links before it; cleaned as text it
  // would name another place.
  if (!isCanonicalPath(path)) return std::string();
  if (auto root = findWPRoot(fs, path)) return *root;
  std::string dir = dirName(path);
  size_t at = (dir + "/").find("/wp-content/");
  if (at != std::string::npos) return dir.substr(0, at);
  return dir;
}

bool coveredBy(const run& r, const std::string& root) {
  auto covers = [&](const std::string& d) {
    // "/" covers every absolute root, though "/" + "/" prefixes none.
    if (d == "/") return startsWith(root, "/");
    return root == d || startsWith(root, d + "/");
  };
  return std::any_of(r.opt.baseDirs.begin(), r.opt.baseDirs.end(), covers) ||
         std::any_of(r.detect.hintDirs.begin(), r.detect.hintDirs.end(), covers);
}

void collectHints(run& r) {
  logf(r, "== RS hints (last {})", formatDuration(r.opt.since));
  if (!r.gate || !r.gate->ok) {
    logf(r, "WARNING: kestrelhub-agent not usable, RS hints unavailable");
    return;
  }
  auto [hints, err] = collectHints(
      [&r](const std::vector<std::string>& args) { return runAgent(r, args); }, r.opt.since, r.now);
  if (is(err, errStopped())) {
    logf(r, "  RS hints not collected: the run was interrupted");
    return;
  }
  if (err) {
    fail(r, err);
    return;
  }
  for (const hint& h : hints) {
    ++r.detect.hintCount;
    std::string host = tsvEscape(h.Host);
    std::string path = tsvEscape(h.Path);
    auto ignored = [&](const std::string& why) {
      vlogf(r, "  hint: domain={} file={} -> {}, ignored", host, path, why);
    };
    // Only a path the kernel would read as written is looked at: relative, ".", ".." and
    // empty components are left to no interpretation of ours.
    if (!isCanonicalPath(h.Path)) {
      ignored("path is not canonical");
      continue;
    }
    // The site root is searched for from the directory as the chase reaches it, so that every
    // component above the file is a real directory (an administrator's link is followed, a
    // user's one is not).
    const std::string dir = dirName(h.Path);
    auto [resolved, rerr] = r.fs->evalSymlinks(dir);
    if (is(rerr, errUnsafeLink)) {
      ignored(fmt::format("{} passes through a user's symbolic link", tsvEscape(dir)));
      continue;
    }
    if (rerr) {
      ignored("file cannot be examined");
      continue;
    }
    const std::string file = joinPath(resolved, baseName(h.Path));
    std::string root = wpRoot(*r.fs, file);
    if (root.empty()) {
      ignored("no site root");
      continue;
    }
    if (root == "/") {
      ignored("resolves to the filesystem root");
      continue;
    }
    // A root is scanned to full depth as root, so it must be one user's own tree: the owner of
    // the file the event names, not root, and nobody else may write in it. A script run from
    // a shared or world-writable directory would otherwise make that whole directory a root.
    auto [fi, ferr] = lstat(*r.fs, file);
    if (ferr || !fi.hasSys) {
      ignored("file cannot be examined");
      continue;
    }
    if (fi.uid == 0) {
      ignored("file belongs to root");
      continue;
    }
    auto [ri, rierr] = lstat(*r.fs, root);
    if (rierr || !ri.hasSys || !ri.isDir()) {
      ignored(fmt::format("root {} cannot be examined", tsvEscape(root)));
      continue;
    }
    if (ri.uid != fi.uid) {
      ignored(fmt::format("root {} is not owned by the file's owner", tsvEscape(root)));
      continue;
    }
    if ((ri.perm() & (S_IWGRP | S_IWOTH)) != 0) {
      ignored(fmt::format("root {} is writable by group or others", tsvEscape(root)));
      continue;
    }
    if (r.config.excludes && r.config.excludes->covers(root)) {
      vlogf(r, "  hint: domain={} file={} (root {} excluded)", host, path, tsvEscape(root));
      r.config.excluded++;
      continue;
    }
    if (coveredBy(r, root)) {
      vlogf(r, "  hint: domain={} file={} (root {} already covered)", host, path, tsvEscape(root));
      continue;
    }
    r.detect.hintDirs.push_back(root);
    vlogf(r, "  hint: domain={} file={} -> scanning {}", host, path, tsvEscape(root));
  }
  logf(r, "  {} RS BLOCK event(s) in the last {}, {} extra root(s)", r.detect.hintCount,
       formatDuration(r.opt.since), r.detect.hintDirs.size());
}

}  // namespace ks
