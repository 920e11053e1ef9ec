#include "scrubber/restore/runs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/lines.hpp"
#include "base/path.hpp"
#include "base/sorter.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/sys.hpp"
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

// Opens a run file to read: never through a link, never blocking on a pipe put in its place,
// and only a regular file.
std::pair<std::unique_ptr<file>, error> openRunFile(filesystem& fs, const std::string& path) {
  auto [f, err] = fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (err) return {nullptr, err};
  auto [fi, serr] = f->stat();
  if (serr) {
    (void)f->close();
    return {nullptr, serr};
  }
  if (!fi.isRegular()) {
    (void)f->close();
    return {nullptr, error::make("read " + path + ": not a regular file")};
  }
  return {std::move(f), error()};
}

error appendLedgerLine(filesystem& fs, const std::string& dir, const std::string& line) {
  auto [f, err] =
      fs.open(joinPath(dir, ledgerName), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (err) return err;
  // One write of the whole line: an interrupted run leaves whole lines or none.
  error werr = f->write(line.data(), line.size());
  error cerr = f->close();
  if (werr && cerr) return error::make(werr.text() + "\n" + cerr.text());
  return werr ? werr : cerr;
}

// A file for the show's sorted runs that no other process can reach: anonymous in the system's
// temporary directory, or where it has no anonymous files one tmpfile(3) unlinks at once.
std::pair<std::unique_ptr<file>, error> openSpillFile() {
  const std::string dir = P_tmpdir;
  auto [d, derr] = openDirChased(dir, true);
  if (derr) return {nullptr, derr};
  uniqueFd fd(slots::openTmpfile(d.get(), 0600));
  if (!fd) {
    const int anonErr = errno;
    std::FILE* tf = std::tmpfile();
    if (tf == nullptr) return {nullptr, pathError("open", dir, anonErr)};
    fd.reset(::fcntl(fileno(tf), F_DUPFD_CLOEXEC, 0));
    const int dupErr = errno;
    std::fclose(tf);
    if (!fd) return {nullptr, pathError("open", dir, dupErr)};
  }
  return {std::make_unique<osFile>(std::move(fd), dir + "/(sorted run)"), error()};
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

error forEachManifestRow(filesystem& fs, const std::string& dir,
                         const std::function<bool(const manifestEntry&)>& fn, rowCounts* counts) {
  rowCounts local;
  rowCounts& c = counts != nullptr ? *counts : local;
  auto [f, err] = openRunFile(fs, joinPath(dir, "manifest.tsv"));
  if (err) return err;
  lineReader lines(*f, manifestRowLimit);
  bool header = true;
  for (;;) {
    auto [kind, text, rerr] = lines.next();
    if (kind == lineKind::end) {
      (void)f->close();
      return rerr;
    }
    if (std::exchange(header, false)) continue;
    manifestEntry e;
    if (kind == lineKind::tooLong || !parseManifestRow(text, e)) {
      // An empty line holds no row to lose (a file ending in "\n\n"); a torn or an over-long
      // line is a row lost.
      if (kind == lineKind::line && text.empty()) continue;
      c.damaged++;
      continue;
    }
    c.rows++;
    if (!fn(e)) {
      (void)f->close();
      return error();
    }
  }
}

std::pair<std::vector<manifestEntry>, error> readManifest(filesystem& fs, const std::string& dir) {
  std::vector<manifestEntry> rows;
  error err = forEachManifestRow(fs, dir, [&](const manifestEntry& e) {
    rows.push_back(e);
    return true;
  });
  if (err) return {{}, err};
  return {std::move(rows), error()};
}

ledgerView readLedgerView(filesystem& fs, const std::string& dir) {
  ledgerView v;
  auto [f, err] = openRunFile(fs, joinPath(dir, ledgerName));
  if (err) return v;
  lineReader lines(*f, ledgerLineLimit - 1);
  for (;;) {
    auto [kind, line, rerr] = lines.next();
    if (kind == lineKind::end) break;
    if (kind == lineKind::tooLong) {
      v.damaged++;
      continue;
    }
    size_t tab = line.find('\t');
    std::string_view word = line.substr(0, tab);
    const bool isRestored = word == action::restored, isRefused = word == ledgerRefused;
    if (!isRestored && !isRefused) continue;
    if (tab == std::string_view::npos) {
      v.damaged++;
      continue;
    }
    // The path is enough; a line cut short of its later fields leaves them empty.
    auto f2 = splitTabs(line.substr(tab + 1));
    std::string path = tsvUnescape(f2[0]);
    std::string second = f2.size() > 1 ? tsvUnescape(f2[1]) : std::string();
    if (isRestored)
      v.restored.emplace(std::move(path), std::move(second));
    else
      v.refused.insert_or_assign(std::move(path), std::move(second));
  }
  (void)f->close();
  return v;
}

std::set<std::string> readLedger(filesystem& fs, const std::string& dir) {
  std::set<std::string> paths;
  for (auto& [p, written] : readLedgerView(fs, dir).restored) paths.insert(p);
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
  return appendLedgerLine(fs, dir,
                          fmt::format("{}\t{}\t{}\t{}\n", action::restored, tsvEscape(quarantined),
                                      tsvEscape(written), ledgerTime(slots::now())));
}

error appendRefusal(filesystem& fs, const std::string& dir, const std::string& quarantined,
                    const std::string& reason) {
  return appendLedgerLine(fs, dir,
                          fmt::format("{}\t{}\t{}\t{}\n", ledgerRefused, tsvEscape(quarantined),
                                      tsvEscape(reason), ledgerTime(slots::now())));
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
    rowCounts counts;
    // A manifest that cannot be read lists as no rows, as a run that never wrote one.
    (void)forEachManifestRow(
        fs, dir,
        [&](const manifestEntry& e) {
          const std::string& a = e.Action;
          if (a == action::moved) s.MovedFiles++;
          if (a == action::movedDir) s.MovedDirs++;
          if (a == action::stripped) s.Stripped++;
          if (a == action::infected) s.Infected++;
          if (a == action::killed) s.Killed++;
          if (a == action::shmRemoved) s.Shm++;
          return true;
        },
        &counts);
    s.Damaged = counts.damaged;
    const ledgerView ledger = readLedgerView(fs, dir);
    s.Restored = static_cast<int64_t>(ledger.restored.size());
    for (const auto& [path, why] : ledger.refused)
      if (ledger.restored.count(path) == 0) s.Refused++;
    runs.push_back(std::move(s));
  }
  std::sort(runs.begin(), runs.end(),
            [](const runSummary& a, const runSummary& b) { return a.ID < b.ID; });
  return runs;
}

std::string runStartUTC(const std::string& id) {
  // "YYYYMMDD-HHMMSS-" then the pid: the start in the local time of the host that ran it.
  struct tm lt {};
  if (id.size() < 16 || id[8] != '-' || id[15] != '-') return "";
  int64_t date = 0, time = 0;
  if (!parseInt64(std::string_view(id).substr(0, 8), date) ||
      !parseInt64(std::string_view(id).substr(9, 6), time) || date < 0 || time < 0)
    return "";
  lt.tm_year = static_cast<int>(date / 10000) - 1900;
  lt.tm_mon = static_cast<int>(date / 100 % 100) - 1;
  lt.tm_mday = static_cast<int>(date % 100);
  lt.tm_hour = static_cast<int>(time / 10000);
  lt.tm_min = static_cast<int>(time / 100 % 100);
  lt.tm_sec = static_cast<int>(time % 100);
  lt.tm_isdst = -1;
  if (lt.tm_mon < 0 || lt.tm_mon > 11 || lt.tm_mday < 1 || lt.tm_mday > 31 || lt.tm_hour > 23 ||
      lt.tm_min > 59 || lt.tm_sec > 60)
    return "";
  const std::time_t t = std::mktime(&lt);
  struct tm ut {};
  if (t == static_cast<std::time_t>(-1) || gmtime_r(&t, &ut) == nullptr) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &ut);
  return buf;
}

namespace {

// The JSON text of one object: compact, and bytes that are not UTF-8 (a name can hold any)
// as U+FFFD rather than an exception.
std::string jsonLine(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

int printRuns(filesystem& fs, const std::string& root, writer& out, bool json) {
  for (const auto& s : listRuns(fs, root)) {
    // One table for both forms, so the text and the JSON name every count alike.
    const std::pair<const char*, int64_t> counts[] = {
        {"moved_files", s.MovedFiles}, {"moved_dirs", s.MovedDirs}, {"stripped", s.Stripped},
        {"infected", s.Infected},      {"killed", s.Killed},        {"shm", s.Shm},
        {"restored", s.Restored},      {"refused", s.Refused},      {"damaged", s.Damaged},
    };
    if (json) {
      nlohmann::ordered_json j;
      j["id"] = s.ID;
      j["start"] = runStartUTC(s.ID);
      // Only an applying run makes a run directory: a dry run writes nothing.
      j["mode"] = "apply";
      for (const auto& [name, n] : counts) j[name] = n;
      out.write(jsonLine(j));
      continue;
    }
    std::string line = s.ID;
    for (const auto& [name, n] : counts) {
      // The damage count only when there is some.
      if (std::string_view(name) == "damaged" && n == 0) continue;
      line += fmt::format("\t{}={}", name, n);
    }
    out.write(line + "\n");
  }
  return 0;
}

std::string missingRunLine(filesystem& fs, const std::string& root, const std::string& id) {
  if (!RE2::FullMatch(id, quarantineNames().runIDRE)) return "";
  auto [fi, err] = fs.lstat(joinPath(root, id));
  if (!is(err, ENOENT)) return "";
  return fmt::format("no run {} in {} (see --list-runs)", id, tsvEscape(root));
}

namespace {

// The show's line of one row in a directory's listing, its line feed included: the base name
// (the whole path for a row that names no file), action, size, the digest's start and what
// the ledger says.
std::string shownRow(const manifestEntry& e, const ledgerView& ledger, bool inDir) {
  std::string name = inDir ? baseName(e.Path) : e.Path;
  std::string sha = e.SHA.size() > 12 ? e.SHA.substr(0, 12) : e.SHA;
  const char* mark = "";
  if (ledger.restored.count(e.Path) != 0)
    mark = "  [restored]";
  else if (ledger.refused.count(e.Path) != 0)
    mark = "  [refused]";
  return fmt::format("{}{}  {}  {}  {}{}\n", inDir ? "  " : "", tsvEscape(name),
                     tsvEscape(e.Action), tsvEscape(e.Size), tsvEscape(sha), mark);
}

std::string rowJSON(const manifestEntry& e) {
  const std::string* fields[] = {&e.Action, &e.Reason, &e.Path, &e.SHA,  &e.Owner,
                                 &e.UID,    &e.GID,    &e.Mode, &e.Size, &e.Blob};
  static_assert(std::size(fields) == manifestColumns.size());
  nlohmann::ordered_json j;
  for (size_t i = 0; i < manifestColumns.size(); i++) j[manifestColumns[i]] = *fields[i];
  return jsonLine(j);
}

// Gathers output into writes of about 64 KiB rather than one per line.
class batchWriter {
 public:
  explicit batchWriter(writer& out) : out_(out) {}
  ~batchWriter() { flush(); }
  void write(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= (64 << 10)) flush();
  }
  void flush() {
    if (!buf_.empty()) out_.write(buf_);
    buf_.clear();
  }

 private:
  writer& out_;
  std::string buf_;
};

}  // namespace

int showRun(run& r, const std::string& id, writer& out, writer& errOut, size_t sortRunBytes) {
  if (!RE2::FullMatch(id, quarantineNames().runIDRE)) {
    errOut.write(fmt::format("{}: invalid run id {}\n", programName, quote(id)));
    return 2;
  }
  if (std::string missing = missingRunLine(*r.fs, r.opt.quarantine, id); !missing.empty()) {
    errOut.write(fmt::format("{}: {}\n", programName, missing));
    return 2;
  }
  const bool json = r.opt.json;
  std::string dir = joinPath(r.opt.quarantine, id);
  const ledgerView ledger = readLedgerView(*r.fs, dir);
  // The count heads the listing, so every row is read (and sorted) before the first is printed.
  // The key orders by directory, then by name in it ("\0" sorts below every byte of a name, so
  // a directory comes before the ones below it); the value carries the directory's printed
  // form, then a line feed (escaped text holds none), then the row's line.
  externalSorter sorted(sortRunBytes, openSpillFile);
  rowCounts counts;
  error serr;
  error err = forEachManifestRow(
      *r.fs, dir,
      [&](const manifestEntry& e) {
        const bool inDir = isAbsPath(e.Path);
        std::string parent = inDir ? dirName(e.Path) : std::string();
        std::string key = parent;
        key += '\0';
        key += inDir ? baseName(e.Path) : e.Path;
        std::string value = json ? std::string() : tsvEscape(parent);
        value += '\n';
        value += json ? rowJSON(e) : shownRow(e, ledger, inDir);
        serr = sorted.add(std::move(key), std::move(value));
        return !serr;
      },
      &counts);
  if (!err && serr) err = error::wrap("show", serr);
  if (err) {
    errOut.write(fmt::format("{}: run {}: {}\n", programName, id, err.text()));
    return 1;
  }
  batchWriter b(out);
  if (!json) b.write(fmt::format("run {}: {} manifest rows\n", id, counts.rows));
  std::string current;
  err = sorted.drain([&](std::string_view, std::string_view value) {
    const size_t nl = value.find('\n');
    std::string_view parent = value.substr(0, nl), line = value.substr(nl + 1);
    if (!json && !parent.empty() && parent != current) {
      b.write(parent);
      b.write("\n");
      current = parent;
    }
    b.write(line);
    return true;
  });
  if (err) {
    b.flush();
    errOut.write(fmt::format("{}: run {}: show: {}\n", programName, id, err.text()));
    return 1;
  }
  if (counts.damaged != 0) {
    // The JSON lines stay JSON: the count goes to standard error there.
    if (json) {
      b.flush();
      errOut.write(fmt::format("{}: run {}: {} damaged manifest rows skipped\n", programName, id,
                               counts.damaged));
    } else {
      b.write(fmt::format("{} damaged manifest rows skipped\n", counts.damaged));
    }
  }
  return 0;
}

}  // namespace ks
