/*
 * Builds the quarantine's six name patterns with the shared pattern options and passes each to
 * mustCompile; quarantineNames hands out one such set, made on first use.
 */
#include "scrubber/quarantine/names.hpp"

namespace ks {

namespace {

constexpr const char* ownerNameText = R"re(^[A-Za-z0-9_][A-Za-z0-9._-]{0,63}$)re";
constexpr const char* runIDText = R"re(^[A-Za-z0-9][A-Za-z0-9_-]*$)re";
constexpr const char* runDirText = R"re(^[0-9]{8}-[0-9]{6}-[0-9]+$)re";
constexpr const char* blobSHAText = R"re(^[0-9a-f]{64}$)re";
// A path ending in "/sc", then "_", "w" or "d", then exactly six letters or digits:
// "/tmp/sc_Ab3xYz" matches, "/tmp/sc_Ab3xY" does not.
constexpr const char* tempnamLeftoverText = R"re(/sc[_wd][A-Za-z0-9]{6}$)re";
constexpr const char* tempnamRandomText = R"re(/sc[_wd][A-Za-z0-9]*[A-Z0-9][A-Za-z0-9]*$)re";

}  // namespace

quarantineNameSet::quarantineNameSet()
    : ownerNameRE(ownerNameText, patternOptions()),
      runIDRE(runIDText, patternOptions()),
      runDirRE(runDirText, patternOptions()),
      blobSHARE(blobSHAText, patternOptions()),
      tempnamLeftoverRE(tempnamLeftoverText, patternOptions()),
      tempnamRandomRE(tempnamRandomText, patternOptions()) {
  for (const RE2* re :
       {&ownerNameRE, &runIDRE, &runDirRE, &blobSHARE, &tempnamLeftoverRE, &tempnamRandomRE})
    mustCompile(*re);
}

const quarantineNameSet& quarantineNames() {
  // A function-local static: built on the first call, even if several threads make it at once, and
  // the same object on every later call.
  static const quarantineNameSet set;
  return set;
}

}  // namespace ks
