// The agent hand-off points of the file phase: rescan requests for infected and surface files
// and sample submission of quarantined files. Sample submission and rescan requests are not
// part of this build yet; these are the points where the file phase hands over.
#pragma once

namespace ks {

struct run;

void drainMRSPending(run& r);
void submitToMRS(run& r);
void requestRescan(run& r);
void finishHandoff(run& r);

}  // namespace ks
