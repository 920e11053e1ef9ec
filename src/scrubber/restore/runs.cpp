#include "scrubber/restore/runs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

bool parseOctal(std::string_view s, mode_t& out) {
  if (s.empty() || s.size() > 11) return false;
  mode_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
    v = static_cast<mode_t>(v * 8 + static_cast<mode_t>(c - '0'));
  }
  out = v;
  return true;
}

std::pair<std::string, error> readRunFile(filesystem& fs, const std::string& path) {
  return fs.readFile(path, runFileReadLimit);
}

}  // namespace

mode_t perm(const manifestEntry& e) {
  mode_t m = 0;
  if (parseOctal(e.Mode, m)) return m & 0777;
  return e.Action == action::movedDir ? 0700 : 0600;
}

std::pair<int64_t, int64_t> ids(const manifestEntry& e) {
  int64_t uid = -1, gid = -1;
  // An id beyond what the system can name would come back as some other account.
  constexpr int64_t maxID = static_cast<int64_t>(static_cast<uid_t>(-1)) - 1;
  if (!parseInt64(e.UID, uid) || !parseInt64(e.GID, gid) || uid < 0 || gid < 0 || uid > maxID ||
      gid > maxID)
    return {-1, -1};
  return {uid, gid};
}

std::pair<std::vector<manifestEntry>, error> readManifest(filesystem& fs, const std::string& dir) {
  auto [text, err] = readRunFile(fs, joinPath(dir, "manifest.tsv"));
  if (err) return {{}, err};
  return {parseManifest(text), error()};
}

std::set<std::string> readLedger(filesystem& fs, const std::string& dir) {
  std::set<std::string> paths;
  auto [text, err] = readRunFile(fs, joinPath(dir, ledgerName));
  if (err) return paths;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= ledgerLineLimit) break;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.substr(0, tab) != action::restored) continue;
    std::string_view field = line.substr(tab + 1);
    field = field.substr(0, field.find('\t'));
    paths.insert(tsvUnescape(field));
  }
  return paths;
}

std::string ledgerTime(timePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  long off = lt.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off % 3600 / 60);
}

error appendLedger(filesystem& fs, const std::string& dir, const std::string& quarantined,
                   const std::string& written) {
  auto [f, err] =
      fs.open(joinPath(dir, ledgerName), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (err) return err;
  // One write of the whole line: an interrupted run leaves whole lines or none.
  std::string line = fmt::format("restored\t{}\t{}\t{}\n", tsvEscape(quarantined),
                                 tsvEscape(written), ledgerTime(slots::now()));
  error werr = f->write(line.data(), line.size());
  error cerr = f->close();
  if (werr && cerr) return error::make(werr.text() + "\n" + cerr.text());
  return werr ? werr : cerr;
}

std::vector<runSummary> listRuns(filesystem& fs, const std::string& root) {
  std::vector<runSummary> runs;
  auto [entries, err] = fs.readDir(root);
  if (err) return runs;
  for (const auto& de : entries) {
    if (!RE2::FullMatch(de.name, quarantineNames().runDirRE)) continue;
    std::string dir = joinPath(root, de.name);
    mode_t type = de.type;
    if (type == 0) {
      auto [fi, lerr] = fs.lstat(dir);
      if (lerr) continue;
      type = fi.mode & S_IFMT;
    }
    if (!S_ISDIR(type)) continue;
    runSummary s;
    s.ID = de.name;
    if (auto [rows, merr] = readManifest(fs, dir); !merr) {
      for (const auto& e : rows) {
        if (e.Action == action::moved || e.Action == action::movedDir) s.Moved++;
        if (e.Action == action::stripped) s.Stripped++;
      }
    }
    s.Restored = static_cast<int64_t>(readLedger(fs, dir).size());
    runs.push_back(std::move(s));
  }
  std::sort(runs.begin(), runs.end(),
            [](const runSummary& a, const runSummary& b) { return a.ID < b.ID; });
  return runs;
}

int printRuns(filesystem& fs, const std::string& root, writer& out) {
  for (const auto& s : listRuns(fs, root))
    out.write(fmt::format("{}\tmoved={}\tstripped={}\trestored={}\n", s.ID, s.Moved, s.Stripped,
                          s.Restored));
  return 0;
}

int showRun(run& r, const std::string& id, writer& out, writer& errOut) {
  if (!RE2::FullMatch(id, quarantineNames().runIDRE)) {
    errOut.write(fmt::format("{}: invalid run id {}\n", programName, quote(id)));
    return 2;
  }
  std::string dir = joinPath(r.opt.quarantine, id);
  auto [rows, err] = readManifest(*r.fs, dir);
  if (err) {
    errOut.write(fmt::format("{}: run {}: {}\n", programName, id, err.text()));
    return 1;
  }
  std::sort(rows.begin(), rows.end(),
            [](const manifestEntry& a, const manifestEntry& b) { return a.Path < b.Path; });
  out.write(fmt::format("run {}: {} manifest rows\n", id, rows.size()));
  std::set<std::string> restored = readLedger(*r.fs, dir);
  for (const auto& e : rows) {
    std::string_view p = e.Path;
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    std::string indent(2 * static_cast<size_t>(std::count(p.begin(), p.end(), '/')), ' ');
    size_t slash = e.Path.rfind('/');
    std::string name = slash == std::string::npos ? e.Path : e.Path.substr(slash + 1);
    std::string sha = e.SHA.size() > 12 ? e.SHA.substr(0, 12) : e.SHA;
    out.write(fmt::format("{}{}  {}  {}  {}{}\n", indent, tsvEscape(name), e.Action, e.Size, sha,
                          restored.count(e.Path) != 0 ? "  [restored]" : ""));
  }
  return 0;
}

}  // namespace ks
