// Sample submission to the suite's sample-analysis service (MRS): the files a run moved into
// the quarantine are offered to the agent, and what is not sent yet waits in a pending file for
// the next run (from the moment it is moved, so a run stopped early loses none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scrubber/handoff/state.hpp"

namespace ks {

struct run;
struct manifestEntry;

inline constexpr const char* mrsPendingName = "mrs-pending.tsv";
inline constexpr const char* mrsStatusName = "mrs.tsv";
inline constexpr const char* mrsQueuedPath = "(queued by an earlier run)";
inline constexpr size_t mrsBatchSize = 50;
// A sample that failed alone in this many runs is given up ("failed-final").
inline constexpr int64_t mrsFinalFailures = 3;
// The original path kept in the pending file is cut to this many bytes (it only informs
// mrs.tsv): a hostile owner's 30 KB paths must not crowd the other owners' samples out.
inline constexpr size_t mrsPendingPathKeep = 512;
// The pending file is read up to this size; a line is under 2.2 KiB (escaping can quadruple
// the kept path), so this holds thousands of carried-over samples, and usually tens of
// thousands. The file is written round-robin by owner, so what a cut drops is shared.
inline constexpr int64_t mrsPendingReadLimit = int64_t{16} << 20;

// The sample a counted row gives, when it gives one: a moved file with a blob and a size,
// not a quarantined archive (only the exact lower-case ".zip" marks one).
std::optional<mrsCandidate> sampleOf(const manifestEntry& e);

// Candidates from the counted rows recorded since the last call, in blob order.
std::vector<mrsCandidate> newSamples(run& r);
// Candidates from the pending file that are not yet seen in this run, in blob order.
std::vector<mrsCandidate> pendingSamples(run& r);
// The new samples, after the pending ones when the pending file was not drained yet.
std::vector<mrsCandidate> quarantinedSamples(run& r);

// One line of the pending file: blob, alone-failure count, owner uid and the original path
// (escaped), tab-separated. readPending also takes the older form of a bare blob path.
std::string pendingLine(const mrsCandidate& c);
// The samples of the pending file (blob, original path, owner, failure count); nothing when
// it is missing, unreadable or not a regular file (it is never reached through a link).
std::vector<mrsCandidate> readPending(run& r);
// Replaces the pending file (0600) with the samples and with this run's moved samples that
// have no status yet, or removes it when there are none.
void writePending(run& r, const std::vector<mrsCandidate>& samples);
// True when `path` names a blob of a run directory of this quarantine, in the storage layout
// (<quarantine>/<run id>/storage/<d0d1>/<d2d3>/<digest>): the only paths the pending file may
// offer, since its lines are read back as outside input.
bool isQuarantineBlob(const run& r, const std::string& path);

// Appends the sample of a just-recorded row to the pending file (one write), so that a run
// stopped before its hand-off leaves it to the next run. Apply mode only.
void noteSample(run& r, const manifestEntry& e);
// Has every counted row of this run go through noteSample (apply mode only).
void watchSamples(run& r);

// Decides every candidate's status and sends the eligible ones in batches of 50, the per-run
// cap shared round-robin by owner; a failed batch is split and retried down to single samples
// while the budget lasts. Then rewrites the pending file and mrs.tsv.
void submitCandidates(run& r, const std::vector<mrsCandidate>& list);
// Replaces mrs.tsv in the run directory with the status of every candidate that has one.
void writeMRSStatus(run& r, const std::vector<mrsCandidate>& list);

// The hand-off points of the file phase (apply mode only): the pending samples, once per run,
// before the first root; the samples quarantined since the last call, after each root.
void drainMRSPending(run& r);
void submitToMRS(run& r);

}  // namespace ks
