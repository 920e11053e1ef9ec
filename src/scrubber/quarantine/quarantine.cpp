#include "scrubber/quarantine/quarantine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

std::string lookupUserOS(int64_t uid) {
  if (uid < 0 || uid > static_cast<int64_t>(static_cast<uid_t>(-1) - 1)) return std::to_string(uid);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return std::to_string(uid);
    return pw.pw_name;
  }
}

std::string modeField(uint32_t mode) {
  return fmt::format("0{:o}", mode & 0777);
}

// Rows never follow a link, never wait on a FIFO and never take a terminal as the run's own.
constexpr int rowOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

ownerInfo ownerOf(const fileInfo& fi) {
  if (!fi.hasSys) return {0, "root"};
  return {static_cast<int64_t>(fi.uid), slots::lookupUser(fi.uid)};
}

// Owner, uid, gid, mode and size of a row from one status; the digest of an empty file too,
// which needs no read.
void fillFromStatus(manifestEntry& e, const fileInfo& fi) {
  ownerInfo o = ownerOf(fi);
  e.Owner = o.name;
  e.UID = std::to_string(o.uid);
  e.GID = std::to_string(fi.hasSys ? static_cast<int64_t>(fi.gid) : 0);
  e.Mode = modeField(fi.mode);
  if (fi.isDir()) {
    e.Size = "dir";
  } else if (fi.isRegular()) {
    e.Size = std::to_string(fi.size);
    if (fi.size == 0) e.SHA = std::string(emptySHA256);
  }
}

}  // namespace

std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

namespace slots {
std::function<ownerInfo(filesystem&, const std::string&)> fileOwner = defaultFileOwner;
std::function<std::string(int64_t)> lookupUser = lookupUserOS;
}  // namespace slots

std::string manifestEntry::line() const {
  std::string s;
  s.reserve(Action.size() + Reason.size() + Path.size() + SHA.size() + Owner.size() + Blob.size() +
            40);
  s += Action;
  s += '\t';
  s += tsvEscape(Reason);
  s += '\t';
  s += tsvEscape(Path);
  s += '\t';
  s += SHA;
  s += '\t';
  s += tsvEscape(Owner);
  s += '\t';
  s += UID;
  s += '\t';
  s += GID;
  s += '\t';
  s += Mode;
  s += '\t';
  s += Size;
  s += '\t';
  s += tsvEscape(Blob);
  return s;
}

std::string manifestEntry::blobSource() const {
  if (Blob == "-") return "";
  return Blob;
}

std::string manifestHeader() {
  std::string s;
  for (size_t i = 0; i < manifestColumns.size(); i++) {
    if (i > 0) s += '\t';
    s += manifestColumns[i];
  }
  return s;
}

bool parseManifestRow(std::string_view line, manifestEntry& e) {
  auto f = splitTabs(line);
  if (f.size() < 10) return false;
  e.Action = std::string(f[0]);
  e.Reason = tsvUnescape(f[1]);
  e.Path = tsvUnescape(f[2]);
  e.SHA = std::string(f[3]);
  e.Owner = tsvUnescape(f[4]);
  e.UID = std::string(f[5]);
  e.GID = std::string(f[6]);
  e.Mode = std::string(f[7]);
  e.Size = std::string(f[8]);
  e.Blob = tsvUnescape(f[9]);
  return true;
}

std::vector<manifestEntry> parseManifest(std::string_view text) {
  std::vector<manifestEntry> rows;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return rows;
  text.remove_prefix(nl + 1);
  while (!text.empty()) {
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // As the run readers see it: a "\r" before the line feed is part of the line end.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    manifestEntry e;
    if (parseManifestRow(line, e)) rows.push_back(std::move(e));
  }
  return rows;
}

std::pair<fileInfo, error> lstat(filesystem& fs, const std::string& path) {
  return fs.lstat(path);
}

ownerInfo defaultFileOwner(filesystem& fs, const std::string& path) {
  auto [fi, err] = lstat(fs, path);
  if (err) return {-1, "?"};
  return ownerOf(fi);
}

int64_t fileGID(filesystem& fs, const std::string& path) {
  auto [fi, err] = lstat(fs, path);
  if (err || !fi.hasSys) return 0;
  return fi.gid;
}

std::string fileSHA256(run& r, file& f, const fileInfo& fi) {
  if (!fi.isRegular() || fi.size > digestReadLimit) return "-";
  // Reading stops one byte past the size seen at open: a file that keeps growing must not hold
  // the run, and content that is not the size it was opened with has no digest to give.
  pacedFile bounded(f, [&r] { return overBudget(r); });
  auto [sha, err] = hashExactly(bounded, fi.size, "");
  return err ? "-" : sha;
}

std::string fileSHA256(run& r, const std::string& path) {
  auto [f, err] = r.fs->open(path, rowOpenFlags);
  if (err) return "-";
  auto [fi, serr] = f->stat();
  std::string sha = serr ? "-" : fileSHA256(r, *f, fi);
  (void)f->close();
  return sha;
}

bool recordFrom(run& r, const std::string& act, const std::string& reason, const std::string& path,
                const std::string& statPath) {
  manifestEntry e;
  e.Action = act;
  e.Reason = reason;
  e.Path = path;
  if (statPath != "-") {
    auto [f, oerr] = r.fs->open(statPath, rowOpenFlags);
    if (!oerr) {
      auto [fi, serr] = f->stat();
      if (!serr) {
        fillFromStatus(e, fi);
        if (fi.isRegular() && fi.size > 0) e.SHA = fileSHA256(r, *f, fi);
      }
      (void)f->close();
    } else if (auto [fi, lerr] = lstat(*r.fs, statPath); !lerr) {
      // A link or a socket does not open without being followed; its own status, no digest.
      fillFromStatus(e, fi);
    }
  }
  return recordEntry(r, e);
}

void recordFromContent(run& r, const std::string& act, const std::string& reason,
                       const std::string& path, std::string_view content) {
  manifestEntry e;
  e.Action = act;
  e.Reason = reason;
  e.Path = path;
  if (auto [fi, err] = lstat(*r.fs, path); !err) {
    fillFromStatus(e, fi);
    if (fi.isRegular())
      e.SHA = static_cast<uint64_t>(fi.size) == content.size() ? sha256Hex(content) : "-";
  }
  recordEntry(r, e);
}

manifestEntry storedRow(const std::string& act, const std::string& reason, const std::string& path,
                        const stored& s) {
  manifestEntry e;
  e.Action = act;
  e.Reason = reason;
  e.Path = path;
  e.SHA = s.sha;
  e.Owner = slots::lookupUser(s.uid);
  e.UID = std::to_string(s.uid);
  e.GID = std::to_string(s.gid);
  e.Mode = modeField(s.mode);
  e.Size = std::to_string(s.size);
  e.Blob = s.blob.empty() ? "-" : s.blob;
  return e;
}

void recordStored(run& r, const std::string& act, const std::string& reason,
                  const std::string& path, const stored& s) {
  recordEntry(r, storedRow(act, reason, path, s));
}

bool isCountedAction(std::string_view act) {
  return act == action::moved || act == action::movedDir || act == action::stripped ||
         act == action::infected || act == action::unscannable || act == action::removedEmpty ||
         act == action::shmRemoved || act == action::restored || act == action::skippedTooLarge;
}

namespace {

// Past its row cap an owner's rows are refused, which stops the steps they record: the items
// stay in place for the next run. Said once per owner. What a restore puts back is never held
// back by it.
bool ownerCapped(run& r, const manifestEntry& e) {
  if (e.Action == action::restored) return false;
  int64_t& rows = r.quarantine.ownerRows[e.Owner];
  if (rows < r.quarantine.maxRowsPerOwner) {
    ++rows;
    return false;
  }
  if (int64_t uid = -1; parseInt64(e.UID, uid)) r.quarantine.cappedUIDs.insert(uid);
  if (rows++ == r.quarantine.maxRowsPerOwner)
    logf(r,
         "WARNING: owner {} reached the limit of {} rows in this run (max_rows_per_owner): the "
         "rest of their SC items are left in place for the next run",
         quote(e.Owner.empty() ? "-" : e.Owner), r.quarantine.maxRowsPerOwner);
  r.rowCapped++;
  return true;
}

// The manifest's own growth counts against the free-space floor: rows are what an owner can
// make without storing a byte (empty SC-named files under long paths). The row that records a
// refusal for want of space still goes in; the owner cap bounds those.
bool rowBelowFloor(run& r, const manifestEntry& e, uint64_t bytes) {
  if (!r.manifest || !r.fs->isOS() || e.Action == action::skippedNoSpace) return false;
  if (rowFits(r, bytes)) return false;
  r.noSpace++;
  if (!r.quarantine.rowsRefused)
    logf(r,
         "WARNING: the quarantine filesystem is below the free-space floor: rows are no longer "
         "written, and what they would record is left in place for the next run");
  r.quarantine.rowsRefused = true;
  return true;
}

}  // namespace

const error errRowRefused = error::sentinel("row refused");

error writeRow(run& r, const manifestEntry& e) {
  if (ownerCapped(r, e)) return errRowRefused;
  if (!r.manifest) return error();
  std::string text = e.line();
  text += '\n';
  if (rowBelowFloor(r, e, text.size())) return errRowRefused;
  // Whoever listens hears of a counted row before it is written (a moved file's blob is
  // already whole then): a run killed between the two leaves a note whose file is still in
  // place, never a row that nobody was told of.
  if (r.quarantine.onCountedRow && isCountedAction(e.Action)) r.quarantine.onCountedRow(r, e);
  auto [before, serr] = r.manifest->stat();
  if (serr) return error::wrap("manifest row not written", serr);
  if (error err = r.manifest->write(text.data(), text.size())) {
    // A torn row would run into the next one and name a wrong path: cut the manifest back to
    // its last whole row (the descriptor is not in append mode, so its offset goes back too).
    (void)r.manifest->truncate(before.size);
    (void)r.manifest->seek(before.size);
    return error::wrap("manifest row not written", err);
  }
  ++r.quarantine.rowsWritten;
  return error();
}

void announceRow(run& r, const manifestEntry& e) {
  if (r.opt.verbose && r.out != nullptr) r.out->write(e.line() + "\n");
  if (isCountedAction(e.Action)) r.entries.push_back(e);
}

bool recordEntry(run& r, const manifestEntry& e) {
  error err = writeRow(r, e);
  // Refused rows were said once; what they would record did not happen.
  if (is(err, errRowRefused)) return false;
  // The row is still printed and counted: what happened did happen, only its record is short.
  if (err) fail(r, error::wrap(fmt::format("record {} {}", e.Action, tsvEscape(e.Path)), err));
  announceRow(r, e);
  return !err;
}

bool isHandled(const run& r, const std::string& path) {
  std::string p = path;
  while (p != "/" && p != "." && !p.empty()) {
    if (r.quarantine.handled.count(p) != 0) return true;
    p = dirName(p);
  }
  return false;
}

bool skipUnlessCleanup(run& r, const std::string& owner, const std::string& path,
                       const std::string& reason, bool isFile) {
  std::string act = "unknown";
  if (r.gate && r.gate->ok) {
    act = ownerAction(*r.gate, owner);
    if (act == "cleanup") return true;
  }
  recordFrom(r, action::skippedNoCleanup,
             fmt::format("{} [owner {}: default_action={}]", reason, owner, act), path,
             isFile ? path : "-");
  r.noClean++;
  return false;
}

void writeOwnerIndexes(run& r) {
  if (!r.manifest || r.entries.empty()) return;
  std::map<std::string, std::vector<const manifestEntry*>> byOwner;
  for (const auto& e : r.entries) {
    // Only names fit for a file name get an index; "?" and "-" rows stay out.
    if (!RE2::PartialMatch(e.Owner, quarantineNames().ownerNameRE)) continue;
    byOwner[e.Owner].push_back(&e);
  }
  if (byOwner.empty()) return;
  std::string dir = joinPath(r.runDir, "users");
  if (error err = r.fs->mkdirAll(dir, 0700)) {
    fail(r, error::wrap("owner index", err));
    return;
  }
  const std::string header = manifestHeader() + "\n";
  for (const auto& [owner, rows] : byOwner) {
    std::string text = header;
    for (const manifestEntry* e : rows) {
      text += e->line();
      text += '\n';
    }
    if (error err = r.fs->writeFile(joinPath(dir, owner + ".tsv"), text, 0600))
      fail(r, error::wrap(fmt::format("owner index {}", owner), err));
  }
}

}  // namespace ks
