#include "scrubber/run/phases.hpp"

#include "base/text.hpp"
#include "scrubber/config/flags.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/detect/hints.hpp"
#include "scrubber/detect/scan.hpp"
#include "scrubber/handoff/mrs.hpp"
#include "scrubber/live/procs.hpp"
#include "scrubber/live/shm.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/report/metrics.hpp"
#include "scrubber/report/report.hpp"
#include "scrubber/restore/restore.hpp"
#include "scrubber/run/budget.hpp"

namespace ks {

namespace {

// What an interrupted run gives the error reports still queued at its end.
constexpr duration interruptedReportBound = std::chrono::seconds(2);

void modeLine(run& r) {
  if (r.apply) {
    logf(r, "apply mode (the default; feature flag {} is not set in {}), quarantine run dir {}",
         flagPrevent, r.opt.flagsFile, r.runDir);
  } else {
    logf(r,
         "DRY RUN (--dry-run given, or feature flag '{}' is set in {}): none of this host's files "
         "will be changed (the quarantine is still truncated, see above). Quarantine would be {}",
         flagPrevent, r.opt.flagsFile, r.runDir);
    // Restoring is not cleaning: the prevent flag alone leaves the suite's requests to run.
    if (!r.opt.dryRun && !r.restore.restoreReqs.empty())
      logf(r,
           "  the feature flag '{}' alone prevents clean-up, not restores: the restore requests "
           "below are carried out",
           flagPrevent);
  }
}

void gateLines(run& r) {
  if (r.gate && r.gate->ok) {
    logf(r, "kestrelhub config: default_action={} user_override_malware_actions={}",
         tsvEscape(r.gate->globalAction), r.gate->userOverride);
    if (r.gate->globalAction != "cleanup" && !r.gate->userOverride)
      logf(r,
           "WARNING: malware cleanup is not enabled on this server and users cannot override it: "
           "everything will be skipped");
  } else if (stopping(r)) {
    // The stop request ended the agent's answer: nothing is cleaned either way.
    logf(r, "kestrelhub config: not read, the run was interrupted");
  } else {
    logf(r,
         "WARNING: cannot read kestrelhub-agent config: cleanup-enabled state unknown, every "
         "owner is treated as not enabled");
  }
}

}  // namespace

int execute(run& r) {
  steadyPoint start = slots::steadyNow();
  modeLine(r);
  gateLines(r);
  for (const std::string& bad : r.restore.malformedReqs)
    logf(r,
         "WARNING: remote restore request {} is malformed (not ID or ID:/absolute/path), "
         "ignored",
         quote(bad));
  if (!r.restore.restoreReqs.empty()) {
    logf(r, "== remote restore requests (feature flag {}): {}", flagRestore,
         r.restore.restoreReqs.size());
    if (int64_t total = remoteRestore(r); total > 0) {
      if (r.opt.dryRun)
        logf(r, "  would restore {} {} on request, and skip clean-up in that run", total,
             entryWord(total));
      else
        logf(r, "  restored {} {} on request, skipping clean-up in this run", total,
             entryWord(total));
      return finish(r, start);
    }
    vlogf(r, "  nothing left to restore");
  }
  if (r.apply && !stopping(r)) {
    if (r.gate && r.gate->ok) {
      // The shorter of the two bounds is the one that keeps runs: say that one.
      const duration age = r.quarantine.quarantineMaxAge;
      if (r.quarantine.truncates && age < std::chrono::hours(24) * r.gate->keepDays)
        logf(r,
             "== quarantine retention: runs are kept {} (quarantine_max_age, shorter than the "
             "agent's keep_original_files_days={})",
             age.count() == 0 ? std::string("until the next run") : "for " + formatDuration(age),
             r.gate->keepDays);
      else
        logf(r, "== quarantine retention: {} days (the agent's keep_original_files_days)",
             r.gate->keepDays);
      r.purged += purgeOldRuns(r);
    } else {
      logf(r,
           "== quarantine retention skipped: agent config unavailable, keep_original_files_days "
           "unknown");
    }
  }
  // From here on a moved sample is noted in the pending file before its row is written, so a
  // run stopped before its hand-off still leaves it to the next run.
  watchSamples(r);
  if (r.opt.hints) collectHints(r);
  if (r.opt.baseDirs.empty() && r.detect.hintDirs.empty())
    logf(r, "no BASEDIR given and no RS hints: file scan has nothing to do");
  if (r.opt.procs) cleanProcs(r);
  if (r.opt.files) cleanFiles(r);
  if (r.opt.shm) cleanShm(r);
  dbNote(r);
  return finish(r, start);
}

int finish(run& r, steadyPoint start) {
  // A request that came after the last safe point still ends the run as an interrupted one.
  (void)stopping(r);
  progressEnd(r);
  const duration elapsed = std::chrono::duration_cast<duration>(slots::steadyNow() - start);
  // Items left on the host for want of quarantine space are not a clean run.
  if (r.noSpace > 0)
    fail(r, error::make(fmt::format("{} SC item(s) left in place: the quarantine filesystem is "
                                    "below the free-space floor",
                                    r.noSpace)));
  logf(r,
       "== summary: roots={}/{} moved={} moved-dirs={} infected={} stripped={} restored={} "
       "killed={} shm={} "
       "skipped-no-cleanup={} skipped-no-space={} skipped-lookalikes={} purged-runs={} mrs={}/{} "
       "rescan={}/{} surface={}/{} budget-exceeded={} interrupted={} exec-timeouts={} errors={} "
       "unentered={} "
       "row-capped={} excluded={}{}",
       r.rootsDone, r.rootsTotal, r.moved, r.movedDirs, r.infected.size(), r.stripped, r.restored,
       r.killed, r.shmRemoved, r.noClean, r.noSpace, r.lookalikes, r.purged, r.mrsSubmitted,
       r.mrsFailed, r.rescanRequested, r.rescanTooLarge, r.surfaceRescanned, r.surfaceSeen,
       r.budgetExceeded, r.interrupted != 0, r.execTimeouts, r.errs.size(), r.unentered,
       r.rowCapped, r.config.excluded, r.apply ? "" : " (dry run)");
  if (r.apply) {
    writeOwnerIndexes(r);
    logf(r, "manifest: {}/manifest.tsv", r.runDir);
  }
  if (r.interrupted != 0) {
    if (r.apply)
      logf(r, "interrupted: {} row(s) recorded in run {} (undo with --restore {})",
           r.quarantine.rowsWritten, r.runID, r.runID);
    else
      logf(r, "interrupted: dry run, nothing changed");
    // The administrator waits for the prompt: what is left to send gets seconds, not the
    // whole reporting bound.
    const steadyPoint cap = addSat(slots::steadyNow(), interruptedReportBound);
    if (!r.report.end || *r.report.end > cap) r.report.end = cap;
  }
  if (r.sentryOn) {
    // Held back until now, so that a slow service never costs the phases' time.
    sendReportEvents(r);
    if (r.apply) sendRunReport(r, elapsed);
  }
  // Last: whatever the NATS peer does to its client can then cost the metrics alone, never the
  // owner indexes or the run report. A failure here is still a run error.
  if (r.opt.metrics) publishSummary(r, elapsed);
  if (r.interrupted != 0) return 128 + r.interrupted;
  return r.errs.empty() ? 0 : 1;
}

void dbNote(run& r) {
  logf(r, "== database: not implemented (run with -v for the manual clean-up commands)");
  static const char* const lines[] = {
      "  The engine also lives in each site's database and WILL rebuild the files once RS stops "
      "blocking:",
      "   - wp_options: sc_payload_persistent, sc_own_rec, sc_sync_bk, sc_persist_manifest, "
      "sc_own_manifest,",
      "     sc_boot_ver, sc_interval and every other 'sc_%' option, plus hex-named options holding "
      "payload chunks",
      "   - WP-cron: sc_cron_fetch on the 'sc_interval' schedule and the injected hooks in the "
      "'cron' option",
      "   - active_plugins entries pointing at the quarantined plugins/<word-word-word>/ copy",
      "  Until this step exists, remove them per site as the site user, e.g.:",
      "    wp option list --search='sc_%' --field=option_name | xargs -n1 wp option delete",
      "    wp cron event list --format=csv | grep -i sc_ ; wp plugin list --status=active",
  };
  // What was cleaned comes back from the databases: an apply run that found SC says so plainly.
  const bool foundSC = r.moved + r.stripped + r.killed + r.shmRemoved > 0 || !r.infected.empty();
  if (r.apply && foundSC && !r.opt.verbose)
    logf(r,
         "WARNING: SC also lives in the sites' databases (sc_% options, WP-cron hooks) and will "
         "rebuild what this run removed: run with -v for the manual clean-up commands");
  if (!r.opt.verbose) return;
  if (r.apply && foundSC)
    logf(r,
         "WARNING: SC also lives in the sites' databases and will rebuild what this run removed:");
  for (const char* l : lines) logLine(r, l);
}

}  // namespace ks
