// The feature-flag document, read from an in-memory file.
#include <re2/re2.h>

#include "base/path.hpp"
#include "fuzz.hpp"
#include "scrubber/config/flags.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/restore/restore.hpp"
#include "scrubber/run/defaults.hpp"
#include "support/memfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ks::test::memFilesystem fs;
  const std::string path = "/flags.json";
  fs.put(path, ks::fuzz::asText(data, size));
  for (const char* name : {ks::flagPrevent, ks::flagRestore, ks::flagWorkaround, ""}) {
    (void)ks::featureFlagEnabled(fs, path, name);
    (void)ks::featureFlagParams(fs, path, name);
  }
  // Remote requests never name a malformed run or a path that could leave the run's tree.
  for (const auto& req : ks::loadRestoreRequests(fs, path)) {
    FUZZ_CHECK(RE2::FullMatch(req.runID, ks::quarantineNames().runIDRE));
    // An absolute clean path: no ".", ".." or empty element (a name may hold two dots).
    FUZZ_CHECK(req.path.empty() ||
               (ks::isAbsPath(req.path) && ks::cleanPath(req.path) == req.path));
  }
  return 0;
}
