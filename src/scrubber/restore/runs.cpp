#include "scrubber/restore/runs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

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
          if (e.Action == action::moved || e.Action == action::movedDir) s.Moved++;
          if (e.Action == action::stripped) s.Stripped++;
          return true;
        },
        &counts);
    s.Damaged = counts.damaged;
    s.Restored = static_cast<int64_t>(readLedgerView(fs, dir).restored.size());
    runs.push_back(std::move(s));
  }
  std::sort(runs.begin(), runs.end(),
            [](const runSummary& a, const runSummary& b) { return a.ID < b.ID; });
  return runs;
}

int printRuns(filesystem& fs, const std::string& root, writer& out) {
  for (const auto& s : listRuns(fs, root)) {
    // The damage count only when there is some: readers of the four fields stay as they were.
    std::string damaged = s.Damaged != 0 ? fmt::format("\tdamaged={}", s.Damaged) : "";
    out.write(fmt::format("{}\tmoved={}\tstripped={}\trestored={}{}\n", s.ID, s.Moved, s.Stripped,
                          s.Restored, damaged));
  }
  return 0;
}

namespace {

// The show's line of one row, its line feed included.
std::string shownRow(const manifestEntry& e, const ledgerView& ledger) {
  std::string_view p = e.Path;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  std::string indent(2 * static_cast<size_t>(std::count(p.begin(), p.end(), '/')), ' ');
  size_t slash = e.Path.rfind('/');
  std::string name = slash == std::string::npos ? e.Path : e.Path.substr(slash + 1);
  std::string sha = e.SHA.size() > 12 ? e.SHA.substr(0, 12) : e.SHA;
  const char* mark = "";
  if (ledger.restored.count(e.Path) != 0)
    mark = "  [restored]";
  else if (ledger.refused.count(e.Path) != 0)
    mark = "  [refused]";
  return fmt::format("{}{}  {}  {}  {}{}\n", indent, tsvEscape(name), tsvEscape(e.Action),
                     tsvEscape(e.Size), tsvEscape(sha), mark);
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
  std::string dir = joinPath(r.opt.quarantine, id);
  const ledgerView ledger = readLedgerView(*r.fs, dir);
  // The count heads the listing, so every row is read (and sorted) before the first is printed.
  externalSorter sorted(sortRunBytes, openSpillFile);
  rowCounts counts;
  error serr;
  error err = forEachManifestRow(
      *r.fs, dir,
      [&](const manifestEntry& e) {
        serr = sorted.add(e.Path, shownRow(e, ledger));
        return !serr;
      },
      &counts);
  if (!err && serr) err = error::wrap("show", serr);
  if (err) {
    errOut.write(fmt::format("{}: run {}: {}\n", programName, id, err.text()));
    return 1;
  }
  batchWriter b(out);
  b.write(fmt::format("run {}: {} manifest rows\n", id, counts.rows));
  err = sorted.drain([&](std::string_view, std::string_view line) {
    b.write(line);
    return true;
  });
  if (err) {
    b.flush();
    errOut.write(fmt::format("{}: run {}: show: {}\n", programName, id, err.text()));
    return 1;
  }
  if (counts.damaged != 0)
    b.write(fmt::format("{} damaged manifest rows skipped\n", counts.damaged));
  return 0;
}

}  // namespace ks
