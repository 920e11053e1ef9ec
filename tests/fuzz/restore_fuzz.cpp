// The sc_cleanup_restore parameters: one "run id:path" item per line.
#include <re2/re2.h>

#include "base/path.hpp"
#include "fuzz.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/restore/restore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> raw = ks::fuzz::split(ks::fuzz::asText(data, size), '\n');
  std::vector<ks::restoreReq> reqs = ks::parseRestoreParams(raw);
  FUZZ_CHECK(reqs.size() <= raw.size());
  size_t at = 0;
  for (const auto& req : reqs) {
    FUZZ_CHECK(RE2::FullMatch(req.runID, ks::quarantineNames().runIDRE));
    // An absolute clean path: no ".", ".." or empty element (a name may hold two dots).
    FUZZ_CHECK(req.path.empty() ||
               (ks::isAbsPath(req.path) && ks::cleanPath(req.path) == req.path));
    // Each request is one of the items, kept in order: the run id before the first colon
    // ("ID:" names no path and is not kept).
    while (at < raw.size() &&
           raw[at] != (req.path.empty() ? req.runID : req.runID + ":" + req.path))
      at++;
    FUZZ_CHECK(at < raw.size());
    at++;
  }
  return 0;
}
