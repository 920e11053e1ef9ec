#include "scrubber/detect/markers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <re2/re2.h>
#include <sys/vfs.h>

#include <optional>
#include <set>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/pattern.hpp"
#include "base/text.hpp"
#include "scrubber/detect/named.hpp"
#include "scrubber/detect/scan.hpp"
#include "scrubber/detect/scancache.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr const char* inertReason = "SC block already emptied by a cleanup, nothing left to do";
constexpr const char* engineReason = "SC engine file (version comment or alias table)";
constexpr const char* markerLeftReason = "SC marker in file, left for the scanner";
constexpr const char* wholeBlockReason = "file is entirely an SC block";
constexpr const char* legitReason = "SC block in legitimate file, left for the scanner";

constexpr size_t engineAliasCount = 16;
constexpr size_t trivialCodeBytes = 8;

bool found(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(piece(text), re);
}

// Kernel and pseudo filesystems: their "regular files" are views of the system (the kernel
// log, a process's memory), which a user's line must not make root read.
bool onPseudoFilesystem(int fd) {
  // Not in every linux/magic.h. devtmpfs has none of its own (it reports tmpfs); what it
  // holds is device nodes, which are no regular files.
  constexpr __fsword_t configfsMagic = 0x62656570;
  struct statfs sf {};
  // A filesystem that cannot be named is not known to be a disk.
  if (retryEintr([&] { return ::fstatfs(fd, &sf); }) != 0) return true;
  switch (sf.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case configfsMagic:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> readPrependTarget(run& r, const std::string& path) {
  // Examined before the open: opening a device or a FIFO can itself do something.
  auto [seen, lerr] = lstat(*r.fs, path);
  if (lerr || !seen.isRegular() || seen.size > markerFileLimit) return std::nullopt;
  auto [f, oerr] = r.fs->open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (oerr) return std::nullopt;
  std::optional<std::string> out;
  if (f->fd() < 0 || !onPseudoFilesystem(f->fd())) {
    auto [opened, serr] = f->stat();
    if (!serr && opened.isRegular() && opened.size <= markerFileLimit &&
        (!seen.hasSys || !opened.hasSys || seen.sameFile(opened))) {
      // One byte past the limit tells a file that grew since the look.
      auto [data, rerr] = readAll(*f, static_cast<size_t>(markerFileLimit) + 1);
      if (!rerr && data.size() <= static_cast<size_t>(markerFileLimit)) out = std::move(data);
    }
  }
  (void)f->close();
  return out;
}

cutResult cutSCBlocks(std::string_view text) {
  const RE2& begin = sig().blockBeginRE;
  re2::StringPiece whole = piece(text);
  re2::StringPiece groups[3];
  cutResult res;
  size_t pos = 0;
  while (pos <= text.size() && begin.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    size_t beginAt = static_cast<size_t>(groups[0].data() - text.data());
    size_t bodyAt = beginAt + groups[0].size();
    std::string endMarker =
        fmt::format("/* SC_{}_END:{} */", std::string_view(groups[1]), std::string_view(groups[2]));
    size_t endAt = text.find(endMarker, bodyAt);
    // An unclosed block ends the cutting: it and everything after it stay as written.
    if (endAt == std::string_view::npos) break;
    res.remainder.append(text.substr(pos, beginAt - pos));
    res.bodies.emplace_back(text.substr(bodyAt, endAt - bodyAt));
    pos = endAt + endMarker.size();
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  if (res.bodies.empty()) {
    res.remainder.assign(text);
    return res;
  }
  res.remainder.append(text.substr(pos));
  return res;
}

std::string stripSCBlocks(std::string_view text) {
  std::string out = cutSCBlocks(text).remainder;
  RE2::Replace(&out, sig().thLoaderRE, "");
  RE2::GlobalReplace(&out, sig().wpCacheRE, "");
  return out;
}

bool inertRemnant(std::string_view text) {
  cutResult cut = cutSCBlocks(text);
  if (cut.bodies.empty() || found(sig().markerRE, cut.remainder)) return false;
  for (const auto& body : cut.bodies)
    if (!commentsOnly(body)) return false;
  return true;
}

bool commentsOnly(std::string_view body) {
  for (;;) {
    size_t start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return true;
    body.remove_prefix(start);
    if (body.starts_with("/*")) {
      size_t close = body.find("*/", 2);
      if (close == std::string_view::npos) return false;
      body.remove_prefix(close + 2);
      continue;
    }
    // "#[" opens a PHP attribute, which is code.
    if (body.starts_with("//") || (body[0] == '#' && !body.starts_with("#["))) {
      size_t eol = body.find_first_of("\r\n");
      std::string_view comment = body.substr(0, eol);
      // "?>" ends a line comment in PHP: what follows it would be output.
      if (comment.find("?>") != std::string_view::npos) return false;
      body.remove_prefix(comment.size());
      continue;
    }
    return false;
  }
}

bool isEngineFile(std::string_view text) {
  if (found(sig().versionCommentRE, text)) return true;
  std::set<std::string> names;
  re2::StringPiece input = piece(text);
  re2::StringPiece name;
  while (RE2::FindAndConsume(&input, sig().aliasEntryRE, &name)) {
    names.emplace(name.data(), name.size());
    if (names.size() >= engineAliasCount) return true;
  }
  return false;
}

bool isTrivialPHP(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, sig().trivialRE, "");
  std::string_view rest = s;
  if (rest.starts_with("<?php")) rest.remove_prefix(5);
  if (rest.ends_with("?>")) rest.remove_suffix(2);
  return rest.size() < trivialCodeBytes;
}

std::optional<bool> judgeSCTarget(run& r, const std::string& path) {
  // Tested before the look as well as the read: reaching a target of thousands of levels
  // costs as much as reading one.
  if (overBudget(r)) return std::nullopt;
  auto [info, err] = lstat(*r.fs, path);
  // A target that is gone or is no plain file can only be judged by its name, or by this run
  // having taken it away.
  if (err || !info.isRegular()) return isHandled(r, path) || found(sig().loaderPathRE, path);
  // One reading per file: sixty lines naming one large file, or sixty hard links to it, cost
  // what one does.
  const std::string key =
      info.hasSys ? fmt::format("{}:{}", info.dev, info.ino) : "path:" + cleanPath(path);
  auto known = r.detect.prependTargets.find(key);
  targetContent content = targetContent::unread;
  if (known != r.detect.prependTargets.end()) {
    content = known->second;
  } else {
    std::optional<std::string> data = readPrependTarget(r, path);
    if (data && found(sig().markerRE, *data))
      content = inertRemnant(*data) ? targetContent::inert : targetContent::marker;
    else if (data)
      content = targetContent::plain;
    r.detect.prependTargets.emplace(key, content);
  }
  if (content == targetContent::marker) return true;
  // Emptied blocks leave a legitimate file (a firewall's loader, say): its line stays. Unless
  // it lies in a directory this run takes away, where it goes with the rest.
  if (content == targetContent::inert) return isHandled(r, dirName(path));
  // The name scan can judge a file SC without markers; in a dry run or refused by the gate
  // such a file is still here.
  return isHandled(r, path);
}

bool isSCTarget(run& r, const std::string& path) {
  return judgeSCTarget(r, path).value_or(false);
}

namespace {

void sourceChanged(run& r, const std::string& path) {
  fail(r, error::make(
              fmt::format("strip {}: source changed since it was judged, left for the next run",
                          tsvEscape(path))));
}

}  // namespace

stripOutcome writeDisinfected(run& r, const std::string& path, std::string_view newContent,
                              std::string_view judged, const fileInfo* scanInfo,
                              const std::string& reason, const std::string& strippedReason) {
  ownerInfo owner = slots::fileOwner(*r.fs, path);
  if (!skipUnlessCleanup(r, owner.name, path, reason))
    return {false, "clean-up is not enabled for its owner"};
  storeResult backup = backupCopy(r, path);
  if (is(backup.err, errNoSpace)) {
    noSpaceFor(r, reason, path);
    return {false, "the quarantine filesystem is below the free-space floor"};
  }
  if (is(backup.err, errTooLarge)) {
    tooLargeFor(r, reason, path, backup.s.size);
    return {false, "too large to back up"};
  }
  if (is(backup.err, errBudget)) {
    logf(r,
         "WARNING: quarantine {}: the time budget ran out while its copy was stored; it is "
         "cleaned by the next run",
         tsvEscape(path));
    return {false, "the time budget ran out"};
  }
  if (backup.err) {
    fail(r, error::wrap(fmt::format("backup {}", tsvEscape(path)), backup.err));
    return {false, "its backup failed"};
  }
  if (!r.apply) {
    recordFrom(r, action::wouldStrip, strippedReason, path, path);
    ++r.stripped;
    return {true, ""};
  }
  // The cleaned content was made from the bytes the scan judged: the copy must be of those
  // very bytes, or an edit made between the two reads would be in neither the file nor the
  // copy.
  if (backup.s.sha != sha256Hex(judged)) {
    sourceChanged(r, path);
    return {false, "it changed since it was judged"};
  }
  // The row that names the backup is in the manifest before the file is rewritten.
  manifestEntry row = storedRow(action::stripped, strippedReason, path, backup.s);
  if (error err = replaceContent(
          *r.fs, path, newContent, scanInfo, [&] { return writeRow(r, row); }, judged)) {
    if (is(err, errSourceChanged)) {
      sourceChanged(r, path);
      return {false, "it changed since it was judged"};
    }
    if (is(err, errRowRefused)) return {false, "its row was refused"};
    fail(r, error::wrap(fmt::format("write {}", tsvEscape(path)), err));
    return {false, "it could not be rewritten"};
  }
  announceRow(r, row);
  ++r.stripped;
  return {true, ""};
}

void disinfect(run& r, const std::string& path, std::string_view content) {
  if (isHandled(r, path)) return;
  if (inertRemnant(content)) {
    r.quarantine.handled.insert(path);
    recordFromContent(r, action::skippedInert, inertReason, path, content);
    return;
  }
  std::string remainder = stripSCBlocks(content);
  if (isEngineFile(remainder)) {
    moveOut(r, path, engineReason);
    return;
  }
  const char* reason = markerLeftReason;
  if (!found(sig().markerRE, remainder)) {
    if (isTrivialPHP(remainder)) {
      moveOut(r, path, wholeBlockReason);
      return;
    }
    reason = legitReason;
  }
  r.quarantine.handled.insert(path);
  size_t before = r.entries.size();
  // The digest is of the bytes just judged, not of a second read that could see other ones.
  recordFromContent(r, action::infected, reason, path, content);
  // "infected" is a counted action, so the row just recorded is the last counted one.
  if (r.entries.size() > before) r.infected.push_back(r.entries.back());
}

void markerScan(run& r, const std::string& root) {
  walkFiles(r, root, [&](const walkEntry& e) {
    const std::string& path = e.path();
    if (extension(path) != ".php") return;
    const auto& [info, err] = e.info();
    if (err || info.size > markerFileLimit) return;
    if (path == r.detect.self || isHandled(r, path)) return;
    // Nothing read: unreadable, or unchanged since a run found it clean.
    markerRead got = readForMarkers(r, e, markerFileLimit);
    if (!got.content) return;
    if (found(sig().markerRE, *got.content))
      disinfect(r, path, *got.content);
    else if (got.stamp)
      keepCleanVerdict(r, *got.stamp);
  });
}

}  // namespace ks
