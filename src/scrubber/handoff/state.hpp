// What the agent hand-off keeps of a run: each path's rescan status and each sample's status
// (the run report lists them), what was already offered, the samples waiting for a later
// hand-off, and the hand-off's own counters. Only the hand-off writes these; the detection
// phases add the auto-execute files to `surface`, the report reads the rest.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scrubber/run/defaults.hpp"

namespace ks {

// Status words of both hand-offs: a call that failed, and a path or sample a later run offers
// again.
inline constexpr const char* statusFailed = "failed";
inline constexpr const char* statusDeferred = "deferred";

// A quarantined file offered for submission.
struct mrsCandidate {
  std::string blob;
  std::string sha;
  std::string path;
  int64_t size = 0;
  bool queued = false;  // carried over from the pending file
  // The owner's uid as the manifest gives it (empty when unknown): the per-run cap is shared
  // round-robin over these.
  std::string owner;
  // Agent calls that failed with this sample alone, counted across runs.
  int64_t failures = 0;
};

struct handoffState {
  std::map<std::string, std::string> mrsStatus;
  std::map<std::string, std::string> rescanStatus;
  int64_t mrsMaxSamples = defaultMrsMaxSamples;
  std::vector<std::string> surface;
  std::set<std::string> mrsSeen;
  std::vector<mrsCandidate> mrsPending;
  std::vector<mrsCandidate> mrsCandidates;
  // Moved samples of this run already appended to the pending file (so a run killed before
  // its hand-off still leaves them to the next run), and those of them without a status yet.
  std::set<std::string> mrsNoted;
  std::vector<mrsCandidate> mrsUnoffered;
  bool mrsNoteFailed = false;
  bool mrsPendingFull = false;
  // Samples offered per owner in this run, so a later hand-off point starts with the owners
  // that got the fewest.
  std::map<std::string, int64_t> mrsOfferedBy;
  int64_t rescanSent = 0;
  int64_t tooLargeSent = 0;
  int64_t surfaceSent = 0;
  int64_t mrsScanned = 0;
  int64_t mrsOffered = 0;
  bool mrsDrained = false;
  bool mrsStarted = false;
  bool rescanStarted = false;
  int64_t mrsDuplicates = 0;
  int64_t mrsCapped = 0;
  int64_t mrsFailedFinal = 0;
  int64_t mrsSkippedSize = 0;
  int64_t rescanDeferred = 0;
  int64_t surfaceTooLarge = 0;
};

}  // namespace ks
