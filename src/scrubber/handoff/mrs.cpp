#include "scrubber/handoff/mrs.hpp"

#include <fcntl.h>

#include <algorithm>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr const char* statusSubmitted = "submitted";
constexpr const char* statusFailed = "failed";
constexpr const char* statusDisabled = "skipped-disabled";
constexpr const char* statusSmall = "skipped-small";
constexpr const char* statusSize = "skipped-size";
constexpr const char* statusDeferred = "deferred";
constexpr const char* statusCapped = "skipped-cap";

void sortByBlob(std::vector<mrsCandidate>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const mrsCandidate& a, const mrsCandidate& b) { return a.blob < b.blob; });
}

// Writes `data` beside `path` and renames it over, so that a reader (the next run, an admin)
// sees the old file or the new one, never half of one; a link planted at either name is
// replaced, never written through.
error replaceFile(run& r, const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  (void)r.fs->remove(tmp);
  auto [f, err] = r.fs->open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err) return err;
  error werr = f->write(data.data(), data.size());
  if (!werr && f->fd() >= 0)
    if (error serr = slots::syncFile(f->fd())) werr = error::wrap(tmp, serr);
  error cerr = f->close();
  if (!werr && !cerr) cerr = r.fs->chmod(tmp, 0600);
  if (!werr && !cerr) cerr = r.fs->rename(tmp, path);
  if (werr || cerr) {
    (void)r.fs->remove(tmp);
    return werr ? werr : cerr;
  }
  if (!r.fs->isOS()) return error();
  const std::string dir = dirName(path);
  auto [d, derr] = r.fs->open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (derr) return derr;
  error serr = slots::syncFile(d->fd());
  (void)d->close();
  return serr ? error::wrap(dir, serr) : error();
}

std::string pendingPath(const run& r) {
  return joinPath(r.opt.quarantine, mrsPendingName);
}

// One agent call for a batch; every path of it shares the outcome.
void sendBatch(run& r, std::vector<std::string>& batch) {
  if (batch.empty()) return;
  std::vector<std::string> args = {"malware", "send", "files", "--reason", "sc_cleanup", "--files"};
  args.insert(args.end(), batch.begin(), batch.end());
  auto [res, cut] = runAgentWithin(r, args, handoffCallLimit(r, r.config.execTimeout));
  const auto n = static_cast<int64_t>(batch.size());
  if (cut) {
    // The budget's cut, not the sample's fault: the batch waits in the pending file.
    for (const std::string& blob : batch) {
      r.handoff.mrsStatus[blob] = statusDeferred;
      r.handoff.mrsPending.push_back(blob);
    }
  } else if (res.err) {
    fail(r, error::wrap("mrs: send files", res.err));
    for (const std::string& blob : batch) {
      r.handoff.mrsStatus[blob] = statusFailed;
      r.handoff.mrsPending.push_back(blob);
    }
    r.mrsFailed += n;
  } else {
    for (const std::string& blob : batch) r.handoff.mrsStatus[blob] = statusSubmitted;
    r.mrsSubmitted += n;
  }
  batch.clear();
}

}  // namespace

bool isQuarantineBlob(const run& r, const std::string& path) {
  if (!isAbsPath(path) || cleanPath(path) != path) return false;
  const std::string digest = baseName(path);
  if (!RE2::FullMatch(digest, quarantineNames().blobSHARE)) return false;
  const std::string runDir = dirName(dirName(dirName(dirName(path))));
  if (dirName(runDir) != cleanPath(r.opt.quarantine)) return false;
  if (!RE2::FullMatch(baseName(runDir), quarantineNames().runDirRE)) return false;
  return blobPathFor(runDir, digest) == path;
}

std::vector<mrsCandidate> newSamples(run& r) {
  std::vector<mrsCandidate> out;
  const auto total = static_cast<int64_t>(r.entries.size());
  for (int64_t i = std::clamp<int64_t>(r.handoff.mrsScanned, 0, total); i < total; ++i) {
    const manifestEntry& e = r.entries[static_cast<size_t>(i)];
    // Quarantined archives are not sent; only the exact lower-case extension marks one.
    if (e.Action != action::moved || endsWith(e.Path, ".zip")) continue;
    const std::string blob = e.blobSource();
    if (blob.empty()) continue;
    if (!r.handoff.mrsSeen.insert(blob).second) {
      ++r.handoff.mrsDuplicates;
      continue;
    }
    int64_t size = 0;
    if (!parseInt64(e.Size, size)) continue;
    out.push_back({blob, e.SHA, e.Path, size, false});
  }
  r.handoff.mrsScanned = total;
  sortByBlob(out);
  return out;
}

std::vector<std::string> readPending(run& r) {
  const std::string path = pendingPath(r);
  auto [f, err] = r.fs->open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (err) return {};
  auto [fi, serr] = f->stat();
  if (serr || !fi.isRegular()) {
    (void)f->close();
    return {};
  }
  auto [data, rerr] = readAll(*f, static_cast<size_t>(mrsPendingReadLimit) + 1);
  (void)f->close();
  if (rerr) return {};
  // Past the limit only whole lines count: a path cut in half would name nothing.
  if (data.size() > static_cast<size_t>(mrsPendingReadLimit)) {
    data.resize(static_cast<size_t>(mrsPendingReadLimit));
    size_t end = data.rfind('\n');
    data.resize(end == std::string::npos ? 0 : end);
  }
  std::vector<std::string> paths;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    if (nl == std::string::npos) nl = data.size();
    std::string_view line = trimSpace(std::string_view(data).substr(at, nl - at));
    if (!line.empty()) paths.emplace_back(line);
    at = nl + 1;
  }
  return paths;
}

void writePending(run& r, const std::vector<std::string>& paths) {
  const std::string path = pendingPath(r);
  if (paths.empty()) {
    (void)r.fs->remove(path);
    return;
  }
  std::string text;
  for (const std::string& p : paths) text += p + "\n";
  if (error err = replaceFile(r, path, text)) fail(r, error::wrap("write " + path, err));
}

std::vector<mrsCandidate> pendingSamples(run& r) {
  std::vector<mrsCandidate> out;
  for (const std::string& blob : readPending(r)) {
    if (!r.handoff.mrsSeen.insert(blob).second) continue;
    if (!isQuarantineBlob(r, blob)) continue;
    // Looked at without following a link: a blob is always a regular file of its own.
    auto [fi, err] = lstat(*r.fs, blob);
    if (err || !fi.isRegular()) continue;
    out.push_back({blob, baseName(blob), mrsQueuedPath, fi.size, true});
  }
  sortByBlob(out);
  return out;
}

std::vector<mrsCandidate> quarantinedSamples(run& r) {
  std::vector<mrsCandidate> out;
  if (!r.handoff.mrsDrained) {
    r.handoff.mrsDrained = true;
    out = pendingSamples(r);
  }
  std::vector<mrsCandidate> fresh = newSamples(r);
  out.insert(out.end(), fresh.begin(), fresh.end());
  return out;
}

void submitCandidates(run& r, const std::vector<mrsCandidate>& list) {
  if (list.empty()) return;
  r.handoff.mrsStarted = true;
  const int64_t cap = r.handoff.mrsMaxSamples > 0 ? r.handoff.mrsMaxSamples : defaultMrsMaxSamples;
  // An agent configuration that could not be read says nothing about sending: the samples
  // wait for a run that can read it, instead of being dropped as if sending were off.
  const bool unknown = !r.gate || !r.gate->ok;
  const bool sending = !unknown && r.gate->sendsFiles;
  const int64_t minUpload = r.gate ? r.gate->minUpload : 0;
  const int64_t maxUpload = r.gate ? r.gate->maxUpload : cleanupGate{}.maxUpload;
  std::vector<std::string> batch;
  for (const mrsCandidate& c : list) {
    const char* status = nullptr;
    if (unknown) {
      status = statusDeferred;
      r.handoff.mrsPending.push_back(c.blob);
    } else if (!sending) {
      status = statusDisabled;
    } else if (c.size < minUpload) {
      status = statusSmall;
      ++r.handoff.mrsSkippedSize;
    } else if (c.size > maxUpload) {
      status = statusSize;
      ++r.handoff.mrsSkippedSize;
    } else if (handoffOverBudget(r)) {
      status = statusDeferred;
      r.handoff.mrsPending.push_back(c.blob);
    } else if (r.handoff.mrsOffered >= cap) {
      if (c.queued) {
        status = statusDeferred;
        r.handoff.mrsPending.push_back(c.blob);
      } else {
        status = statusCapped;
        ++r.handoff.mrsCapped;
      }
    } else {
      ++r.handoff.mrsOffered;
      batch.push_back(c.blob);
      if (batch.size() == mrsBatchSize) sendBatch(r, batch);
      continue;
    }
    r.handoff.mrsStatus[c.blob] = status;
  }
  sendBatch(r, batch);
  r.handoff.mrsCandidates.insert(r.handoff.mrsCandidates.end(), list.begin(), list.end());
  writePending(r, r.handoff.mrsPending);
  writeMRSStatus(r, r.handoff.mrsCandidates);
}

void writeMRSStatus(run& r, const std::vector<mrsCandidate>& list) {
  if (r.runDir.empty() || list.empty()) return;
  std::string text = "blob\tstatus\tsha256\tsize\toriginal_path\n";
  bool any = false;
  for (const mrsCandidate& c : list) {
    auto it = r.handoff.mrsStatus.find(c.blob);
    if (it == r.handoff.mrsStatus.end()) continue;
    text +=
        fmt::format("{}\t{}\t{}\t{}\t{}\n", c.blob, it->second, c.sha, c.size, tsvEscape(c.path));
    any = true;
  }
  if (!any) return;
  if (error err = replaceFile(r, joinPath(r.runDir, mrsStatusName), text))
    fail(r, error::wrap(fmt::format("write {}", mrsStatusName), err));
}

void drainMRSPending(run& r) {
  if (!r.apply || r.handoff.mrsDrained) return;
  r.handoff.mrsDrained = true;
  submitCandidates(r, pendingSamples(r));
  writePending(r, r.handoff.mrsPending);
}

void submitToMRS(run& r) {
  if (!r.apply) return;
  submitCandidates(r, quarantinedSamples(r));
}

}  // namespace ks
