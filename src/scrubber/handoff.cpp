#include "scrubber/handoff.hpp"

#include "scrubber/run.hpp"

namespace ks {

// Sample submission and rescan requests are not in this build: the file phase calls these at
// its hand-off points, and they hand nothing over yet. Infected and surface files stay queued
// in the run record (r.infected, r.surface) for the code that will send them.
void drainMRSPending(run&) {}
void submitToMRS(run&) {}
void requestRescan(run&) {}
void finishHandoff(run&) {}

}  // namespace ks
