#include "scrubber/handoff/mrs.hpp"

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/replace.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr const char* statusSubmitted = "submitted";
constexpr const char* statusDisabled = "skipped-disabled";
constexpr const char* statusSmall = "skipped-small";
constexpr const char* statusSize = "skipped-size";
constexpr const char* statusFailedFinal = "failed-final";

void sortByBlob(std::vector<mrsCandidate>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const mrsCandidate& a, const mrsCandidate& b) { return a.blob < b.blob; });
}

std::string pendingPath(const run& r) {
  return joinPath(r.opt.quarantine, mrsPendingName);
}

// `list` reordered round-robin by owner: next comes the owner with the fewest samples offered
// so far (`offered` counts earlier hand-off points of the run), ties in order of first
// appearance; each owner's own samples keep their order.
std::vector<const mrsCandidate*> roundRobin(const std::vector<mrsCandidate>& list,
                                            const std::map<std::string, int64_t>& offered) {
  std::map<std::string, size_t> index;
  std::vector<std::deque<const mrsCandidate*>> queues;
  for (const mrsCandidate& c : list) {
    auto [it, added] = index.emplace(c.owner, queues.size());
    if (added) queues.emplace_back();
    queues[it->second].push_back(&c);
  }
  std::set<std::pair<int64_t, size_t>> next;
  for (const auto& [owner, i] : index) {
    auto o = offered.find(owner);
    next.emplace(o == offered.end() ? 0 : o->second, i);
  }
  std::vector<const mrsCandidate*> out;
  out.reserve(list.size());
  while (!next.empty()) {
    auto [count, i] = *next.begin();
    next.erase(next.begin());
    out.push_back(queues[i].front());
    queues[i].pop_front();
    if (!queues[i].empty()) next.emplace(count + 1, i);
  }
  return out;
}

void deferSample(run& r, const mrsCandidate& c) {
  r.handoff.mrsStatus[c.blob] = statusDeferred;
  r.handoff.mrsPending.push_back(c);
}

// A sample whose call failed with it alone: one more failure to its count, and given up
// when that reaches the limit.
void failedAlone(run& r, mrsCandidate c) {
  ++r.mrsFailed;
  c.failures = std::max<int64_t>(c.failures, 0) + 1;
  if (c.failures < mrsFinalFailures) {
    r.handoff.mrsStatus[c.blob] = statusFailed;
    r.handoff.mrsPending.push_back(c);
    return;
  }
  r.handoff.mrsStatus[c.blob] = statusFailedFinal;
  ++r.handoff.mrsFailedFinal;
  logf(r, "WARNING: mrs: sample {} ({}) failed alone in {} runs: it is not offered again", c.blob,
       tsvEscape(c.path), mrsFinalFailures);
}

// One agent call for the samples. A failed call is split in halves and each is sent again
// while the budget lasts, so a sample the agent refuses holds back only itself; the first
// failure of a batch is its run error.
void sendSplit(run& r, const std::vector<mrsCandidate>& batch, bool& reported) {
  if (batch.empty()) return;
  std::vector<std::string> args = {"malware", "send", "files", "--reason", "sc_cleanup", "--files"};
  for (const mrsCandidate& c : batch) args.push_back(c.blob);
  auto [res, cut] = runAgentWithin(r, args, handoffCallLimit(r, r.config.execTimeout));
  if (cut) {
    // The budget's cut, not the samples' fault: they wait in the pending file.
    for (const mrsCandidate& c : batch) deferSample(r, c);
    return;
  }
  if (!res.err) {
    for (const mrsCandidate& c : batch) r.handoff.mrsStatus[c.blob] = statusSubmitted;
    r.mrsSubmitted += static_cast<int64_t>(batch.size());
    return;
  }
  if (!reported) {
    fail(r, error::wrap("mrs: send files", res.err));
    reported = true;
  }
  if (batch.size() == 1) {
    failedAlone(r, batch[0]);
    return;
  }
  if (handoffOverBudget(r)) {
    // Not tried alone: failed, its count unchanged, and tried again by the next run.
    for (const mrsCandidate& c : batch) {
      r.handoff.mrsStatus[c.blob] = statusFailed;
      r.handoff.mrsPending.push_back(c);
    }
    r.mrsFailed += static_cast<int64_t>(batch.size());
    return;
  }
  const auto half = static_cast<std::ptrdiff_t>(batch.size() / 2);
  sendSplit(r, std::vector<mrsCandidate>(batch.begin(), batch.begin() + half), reported);
  sendSplit(r, std::vector<mrsCandidate>(batch.begin() + half, batch.end()), reported);
}

void sendBatch(run& r, std::vector<mrsCandidate>& batch) {
  bool reported = false;
  sendSplit(r, batch, reported);
  batch.clear();
}

// A uid as the manifest writes it; anything else read back from the pending file is no owner.
bool isUIDText(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::optional<mrsCandidate> parsePendingLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\t') == std::string_view::npos) {
    // The older form: a bare blob path.
    line = trimSpace(line);
    if (line.empty()) return std::nullopt;
    mrsCandidate c;
    c.blob = std::string(line);
    c.path = mrsQueuedPath;
    return c;
  }
  std::vector<std::string_view> f;
  size_t at = 0;
  for (size_t tab; f.size() < 3 && (tab = line.find('\t', at)) != std::string_view::npos;
       at = tab + 1)
    f.push_back(line.substr(at, tab - at));
  f.push_back(line.substr(at));
  if (f.size() < 4) return std::nullopt;
  mrsCandidate c;
  c.blob = std::string(trimSpace(f[0]));
  int64_t n = 0;
  if (parseInt64(f[1], n)) c.failures = std::clamp<int64_t>(n, 0, mrsFinalFailures - 1);
  if (isUIDText(f[2])) c.owner = std::string(f[2]);
  c.path = f[3].empty() ? std::string(mrsQueuedPath) : tsvUnescape(f[3]);
  return c;
}

void appendPending(run& r, const mrsCandidate& c) {
  const std::string path = pendingPath(r);
  const std::string line = pendingLine(c);
  auto [f, err] =
      r.fs->open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!err) {
    auto [fi, serr] = f->stat();
    if (serr) {
      err = serr;
    } else if (!fi.isRegular()) {
      err = error::make("not a regular file");
    } else if (fi.size + static_cast<int64_t>(line.size()) > mrsPendingReadLimit) {
      // Past the read limit the line would be lost anyway; this run's hand-off still offers
      // the sample, and the rewrite after it keeps it if it is not sent.
      if (!r.handoff.mrsPendingFull)
        logf(r,
             "WARNING: {} is full: samples moved from now on are noted there only at the "
             "hand-off",
             tsvEscape(path));
      r.handoff.mrsPendingFull = true;
    } else if ((err = f->write(line.data(), line.size()))) {
      // A torn line would run into the next one: cut the file back to its last whole line.
      (void)f->truncate(fi.size);
    }
    error cerr = f->close();
    if (!err) err = cerr;
  }
  // Reported once: the samples are still offered by this run's hand-off.
  if (err && !r.handoff.mrsNoteFailed) {
    r.handoff.mrsNoteFailed = true;
    fail(r, error::wrap("note sample in " + tsvEscape(path), err));
  }
}

}  // namespace

std::optional<mrsCandidate> sampleOf(const manifestEntry& e) {
  if (e.Action != action::moved || endsWith(e.Path, ".zip")) return std::nullopt;
  const std::string blob = e.blobSource();
  if (blob.empty()) return std::nullopt;
  int64_t size = 0;
  if (!parseInt64(e.Size, size)) return std::nullopt;
  mrsCandidate c{blob, e.SHA, e.Path, size, false};
  c.owner = e.UID;
  return c;
}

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
    if (e.Action != action::moved || endsWith(e.Path, ".zip")) continue;
    const std::string blob = e.blobSource();
    if (blob.empty()) continue;
    if (!r.handoff.mrsSeen.insert(blob).second) {
      ++r.handoff.mrsDuplicates;
      continue;
    }
    if (std::optional<mrsCandidate> c = sampleOf(e)) out.push_back(std::move(*c));
  }
  r.handoff.mrsScanned = total;
  sortByBlob(out);
  return out;
}

std::string pendingLine(const mrsCandidate& c) {
  std::string path = c.path;
  if (path.size() > mrsPendingPathKeep) path = path.substr(0, mrsPendingPathKeep) + "...";
  return fmt::format("{}\t{}\t{}\t{}\n", c.blob, c.failures, isUIDText(c.owner) ? c.owner : "",
                     tsvEscape(path));
}

std::vector<mrsCandidate> readPending(run& r) {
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
  std::vector<mrsCandidate> out;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    if (nl == std::string::npos) nl = data.size();
    if (auto c = parsePendingLine(std::string_view(data).substr(at, nl - at)))
      out.push_back(std::move(*c));
    at = nl + 1;
  }
  return out;
}

void writePending(run& r, const std::vector<mrsCandidate>& samples) {
  // This run's moved samples that no hand-off point has decided yet stay noted.
  std::vector<mrsCandidate>& unoffered = r.handoff.mrsUnoffered;
  unoffered.erase(
      std::remove_if(unoffered.begin(), unoffered.end(),
                     [&](const mrsCandidate& c) { return r.handoff.mrsStatus.count(c.blob) != 0; }),
      unoffered.end());
  std::vector<mrsCandidate> all = samples;
  all.insert(all.end(), unoffered.begin(), unoffered.end());
  const std::string path = pendingPath(r);
  if (all.empty()) {
    (void)r.fs->remove(path);
    return;
  }
  std::string text;
  for (const mrsCandidate* c : roundRobin(all, {})) text += pendingLine(*c);
  if (error err = replaceFile(r, path, text)) fail(r, error::wrap("write " + tsvEscape(path), err));
  r.handoff.mrsPendingFull = false;
}

std::vector<mrsCandidate> pendingSamples(run& r) {
  std::vector<mrsCandidate> out;
  for (mrsCandidate& c : readPending(r)) {
    // This run's own samples come from its rows.
    if (r.handoff.mrsNoted.count(c.blob) != 0) continue;
    if (!r.handoff.mrsSeen.insert(c.blob).second) continue;
    if (!isQuarantineBlob(r, c.blob)) continue;
    // Looked at without following a link: a blob is always a regular file of its own.
    auto [fi, err] = lstat(*r.fs, c.blob);
    if (err || !fi.isRegular()) continue;
    c.sha = baseName(c.blob);
    c.size = fi.size;
    c.queued = true;
    out.push_back(std::move(c));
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

void noteSample(run& r, const manifestEntry& e) {
  if (!r.apply) return;
  std::optional<mrsCandidate> c = sampleOf(e);
  if (!c || r.handoff.mrsSeen.count(c->blob) != 0) return;
  if (!r.handoff.mrsNoted.insert(c->blob).second) return;
  r.handoff.mrsUnoffered.push_back(*c);
  appendPending(r, *c);
}

void watchSamples(run& r) {
  if (r.apply) r.quarantine.onCountedRow = noteSample;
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
  std::vector<mrsCandidate> eligible;
  for (const mrsCandidate& c : list) {
    const char* status = nullptr;
    if (unknown) {
      deferSample(r, c);
      continue;
    }
    if (!sending) {
      status = statusDisabled;
    } else if (c.size < minUpload) {
      status = statusSmall;
      ++r.handoff.mrsSkippedSize;
    } else if (c.size > maxUpload) {
      status = statusSize;
      ++r.handoff.mrsSkippedSize;
    } else {
      eligible.push_back(c);
      continue;
    }
    r.handoff.mrsStatus[c.blob] = status;
  }
  // The cap is shared by owner: one owner's flood takes only its turn of the slots, and the
  // samples past the cap wait in the pending file like those the budget postponed.
  std::vector<mrsCandidate> batch;
  for (const mrsCandidate* c : roundRobin(eligible, r.handoff.mrsOfferedBy)) {
    if (handoffOverBudget(r)) {
      deferSample(r, *c);
    } else if (r.handoff.mrsOffered >= cap) {
      deferSample(r, *c);
      ++r.handoff.mrsCapped;
    } else {
      ++r.handoff.mrsOffered;
      ++r.handoff.mrsOfferedBy[c->owner];
      batch.push_back(*c);
      if (batch.size() == mrsBatchSize) sendBatch(r, batch);
    }
  }
  sendBatch(r, batch);
  r.handoff.mrsCandidates.insert(r.handoff.mrsCandidates.end(), list.begin(), list.end());
  // The statuses first: a run stopped between the two writes leaves a sample that was taken
  // off the pending file with its final status already recorded.
  writeMRSStatus(r, r.handoff.mrsCandidates);
  writePending(r, r.handoff.mrsPending);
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
