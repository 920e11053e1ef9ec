// Sample submission to the suite's sample-analysis service (MRS): the files a run moved into
// the quarantine are offered to the agent, and what could not be sent waits in a pending file
// for the next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scrubber/handoff/state.hpp"

namespace ks {

struct run;

inline constexpr const char* mrsPendingName = "mrs-pending.tsv";
inline constexpr const char* mrsStatusName = "mrs.tsv";
inline constexpr const char* mrsQueuedPath = "(queued by an earlier run)";
inline constexpr size_t mrsBatchSize = 50;
// The pending file is read up to this size; a blob path is under 200 bytes, so this holds tens
// of thousands of carried-over samples, far more than the per-run cap can send.
inline constexpr int64_t mrsPendingReadLimit = int64_t{4} << 20;

// Candidates from the counted rows recorded since the last call, in blob order.
std::vector<mrsCandidate> newSamples(run& r);
// Candidates from the pending file that are not yet seen in this run, in blob order.
std::vector<mrsCandidate> pendingSamples(run& r);
// The new samples, after the pending ones when the pending file was not drained yet.
std::vector<mrsCandidate> quarantinedSamples(run& r);

// The blob paths of the pending file; nothing when it is missing, unreadable or not a regular
// file (it is never reached through a link).
std::vector<std::string> readPending(run& r);
// Replaces the pending file with the paths (0600), or removes it when there are none.
void writePending(run& r, const std::vector<std::string>& paths);
// True when `path` names a blob of a run directory of this quarantine, in the storage layout
// (<quarantine>/<run id>/storage/<d0d1>/<d2d3>/<digest>): the only paths the pending file may
// offer, since its lines are read back as outside input.
bool isQuarantineBlob(const run& r, const std::string& path);

// Decides every candidate's status and sends the eligible ones in batches of 50; then rewrites
// the pending file and mrs.tsv.
void submitCandidates(run& r, const std::vector<mrsCandidate>& list);
// Replaces mrs.tsv in the run directory with the status of every candidate that has one.
void writeMRSStatus(run& r, const std::vector<mrsCandidate>& list);

// The hand-off points of the file phase (apply mode only): the pending samples, once per run,
// before the first root; the samples quarantined since the last call, after each root.
void drainMRSPending(run& r);
void submitToMRS(run& r);

}  // namespace ks
