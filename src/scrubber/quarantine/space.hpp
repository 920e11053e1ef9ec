// The quarantine's free-space floor and its retention purges.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace ks {

struct run;

struct statfsResult {
  uint64_t avail = 0;
  uint64_t total = 0;
  error err;
};

namespace slots {
extern std::function<statfsResult(const std::string& path)> statfs;
}  // namespace slots

std::string spacePath(run& r);
// True when `n` more bytes may be stored beside what is reserved; a true answer reserves them.
bool hasSpaceFor(run& r, uint64_t n);
// True when `n` more bytes of the run's own records (manifest rows) keep the filesystem above
// the floor. Asked while a blob may still hold its grant although it is on disk already, so
// the grants are left out: they would count that blob twice.
bool rowFits(run& r, uint64_t n);
// Gives back a reservation once its bytes are on disk (the free space counts them from then
// on) or will not be written.
void releaseSpace(run& r, uint64_t n);
void noSpaceFor(run& r, const std::string& reason, const std::string& path);
uint64_t dirSize(filesystem& fs, const std::string& path);
bool requested(const run& r, const std::string& runID);
int64_t purgeRuns(run& r, const std::function<bool(const fileInfo&)>& test,
                  const std::string& reason);
int64_t truncateQuarantine(run& r);
int64_t purgeOldRuns(run& r);

}  // namespace ks
