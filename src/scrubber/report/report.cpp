/*
 * Builds the run report as one info-level Sentry event with attachments and sends it. buildReport
 * writes a tab-separated table of every manifest entry with its MRS and rescan status. It also
 * keeps bounded "files" and "errors" lists inside the event, adds the counters, and attaches the
 * run directory's manifest and MRS status files. truncateForReport and cutForReport keep
 * attachments and single texts within their bounds. sendRunReport sends within what is left of the
 * reporting bound and only logs the outcome, adding no run error.
 */
#include "scrubber/report/report.hpp"

#include <fcntl.h>

#include "base/path.hpp"
#include "scrubber/handoff/mrs.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/report/sentry.hpp"

namespace ks {

std::string truncateForReport(std::string bytes) {
  if (bytes.size() <= reportAttachmentMax) return bytes;
  const size_t room = reportAttachmentMax - truncationLine.size();  // 8 MiB - 64
  // Cuts at the last newline that still leaves room for the marker, so the report ends on a whole
  // line.
  size_t lf = bytes.rfind('\n', room - 1);
  // A newline at position 0 would leave only "\n"; in that case, or with no newline at all, the
  // cut falls at exactly room bytes.
  if (lf != std::string::npos && lf >= 1)
    bytes.resize(lf + 1);
  else
    bytes.resize(room);
  bytes += truncationLine;
  return bytes;
}

std::optional<sentry::attachment> attachRunFile(const run& r, const std::string& name) {
  if (r.runDir.empty()) return std::nullopt;
  auto [f, err] = r.fs->open(joinPath(r.runDir, name), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (err) return std::nullopt;
  // One byte past the limit tells truncateForReport that there was more.
  auto [data, rerr] = readAll(*f, reportAttachmentMax + 1);
  f->close();
  // A missing, unreadable or empty file adds no attachment and no error.
  if (rerr || data.empty()) return std::nullopt;
  return sentry::attachment{fmt::format("{}-{}-{}", reportName, baseName(r.runDir), name),
                            reportContentType, truncateForReport(std::move(data))};
}

std::string cutForReport(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t keep = max;
  // Back to the start of a character, at most three continuation bytes.
  for (int i = 0; i < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++i)
    --keep;
  return fmt::format("{}...[{} bytes cut]", text.substr(0, keep), text.size() - keep);
}

namespace {

// The bytes a text takes in the event as sent, with its quotes and a separator.
size_t encodedSize(const std::string& text) {
  // Invalid UTF-8 is replaced rather than thrown on, and the extra byte is the comma between list
  // items.
  return nlohmann::ordered_json(text)
             .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
             .size() +
         1;
}

std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

}  // namespace

runReport buildReport(const run& r, duration elapsed) {
  const std::string runID = baseName(r.runDir);
  std::string table;
  for (const char* c : manifestColumns) table += std::string(c) + "\t";
  table += "mrs\trescan\n";
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  size_t filesBytes = 0;
  bool filesFull = false;
  for (const manifestEntry& e : r.entries) {
    table += e.line() + "\t" + lookup(r.handoff.mrsStatus, e.blobSource()) + "\t" +
             lookup(r.handoff.rescanStatus, e.Path) + "\n";
    // The table keeps every entry; only the files list stops, at reportFilesListed items or at the
    // first item that would pass reportListBytes.
    if (filesFull || files.size() >= reportFilesListed) continue;
    std::string item = e.Action + " " + cutForReport(e.Path, reportTextMax) + " " + e.SHA;
    const size_t size = encodedSize(item);
    if (filesBytes + size > reportListBytes) {
      // Once one item does not fit, later and shorter ones are skipped too, so the list stays a
      // prefix of the entries.
      filesFull = true;
      continue;
    }
    filesBytes += size;
    files.push_back(std::move(item));
  }

  runReport rep;
  sentry::event& ev = rep.event;
  ev.level = "info";
  ev.message = fmt::format(
      "{} run {}: moved={} infected={} stripped={} restored={} killed={} shm={} mrs={}/{} "
      "rescan={}/{} errors={}",
      reportName, runID, r.moved, r.infected.size(), r.stripped, r.restored, r.killed, r.shmRemoved,
      r.mrsSubmitted, r.mrsFailed, r.rescanRequested, r.rescanTooLarge, r.errs.size());
  ev.fingerprint = {reportName, "run-report"};
  ev.tags = {{"name", reportName}, {"run_id", runID}};
  nlohmann::ordered_json& x = ev.extra;
  x["run_dir"] = cutForReport(r.runDir, reportTextMax);
  // files_total is the full count, showing how much the list left out.
  x["files_total"] = r.entries.size();
  x["files"] = std::move(files);
  const std::pair<const char*, int64_t> counters[] = {
      {"moved", r.moved},
      {"moved_dirs", r.movedDirs},
      {"infected", static_cast<int64_t>(r.infected.size())},
      {"stripped", r.stripped},
      {"restored", r.restored},
      {"killed", r.killed},
      {"shm_removed", r.shmRemoved},
      {"skipped_no_cleanup", r.noClean},
      {"skipped_no_space", r.noSpace},
      {"skipped_lookalikes", r.lookalikes},
      {"purged_runs", r.purged},
      {"hints", r.detect.hintCount},
      {"mrs_submitted", r.mrsSubmitted},
      {"mrs_failed", r.mrsFailed},
      {"rescan_requested", r.rescanRequested},
      {"rescan_too_large", r.rescanTooLarge},
      {"mrs_duplicates", r.handoff.mrsDuplicates},
      {"mrs_capped", r.handoff.mrsCapped},
      {"mrs_skipped_size", r.handoff.mrsSkippedSize},
      {"rescan_deferred", r.handoff.rescanDeferred},
      {"unscannable", r.detect.unscannable},
      {"removed_empty", r.quarantine.removedEmpty},
      {"unentered_dirs", r.unentered},
  };
  for (const auto& [k, v] : counters) x[k] = v;
  x["budget_exceeded"] = r.budgetExceeded;
  x["interrupted"] = r.interrupted != 0;
  int64_t ns = elapsed.count();
  x["duration_sec"] =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (!r.errs.empty()) {
    nlohmann::ordered_json errs = nlohmann::ordered_json::array();
    size_t bytes = 0;
    for (size_t i = 0; i < r.errs.size() && i < reportErrorsListed; ++i) {
      std::string text = cutForReport(r.errs[i].text(), reportTextMax);
      const size_t size = encodedSize(text);
      // The errors list is also a prefix: the first text past the byte bound ends it.
      if (bytes + size > reportListBytes) break;
      bytes += size;
      errs.push_back(std::move(text));
    }
    // The closing line counts every error the list left out and is added even past the byte bound.
    if (r.errs.size() > errs.size())
      errs.push_back(
          fmt::format("... and {} more error(s), not listed", r.errs.size() - errs.size()));
    x["errors"] = std::move(errs);
    // Run errors whose exception events were not sent (past the per-run number of events,
    // past the reporting bound, or refused): their texts are in "errors" above.
    x["error_events_not_sent"] = r.report.unsent;
  }

  rep.attachments.push_back({fmt::format("{}-{}.tsv", reportName, runID), reportContentType,
                             truncateForReport(std::move(table))});
  for (const char* name : {"manifest.tsv", mrsStatusName})
    if (auto a = attachRunFile(r, name)) rep.attachments.push_back(std::move(*a));
  return rep;
}

void sendRunReport(run& r, duration elapsed) {
  runReport rep = buildReport(r, elapsed);
  const duration left = reportingLeft(r);
  // A spent bound is logged like a failed send, with no attempt to send.
  error err = left.count() > 0 ? slots::sendSentryEvent(rep.event, rep.attachments, left)
                               : error::make(fmt::format("the {} reporting bound is spent",
                                                         formatDuration(reportingBound)));
  if (err) {
    // A nonzero status means the server answered and refused; anything else is a failure to
    // deliver.
    if (long status = sentry::refusedStatus(err))
      logf(r, "WARNING: sentry: run report refused (HTTP {})", status);
    else
      logf(r, "WARNING: sentry: run report not sent: {}", err.text());
    return;
  }
  logf(r, "== sentry: run report accepted ({} files listed, {} attachment(s))", r.entries.size(),
       rep.attachments.size());
}

}  // namespace ks
