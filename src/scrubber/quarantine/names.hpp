// The shapes of the names that the quarantine itself decides by: the program's own names
// (owner index, run id, run directory, blob digest) and the tempnam leftovers that a moved
// directory's empty files are judged by. Built once, read-only afterwards.
#pragma once

#include "base/pattern.hpp"

namespace ks {

struct quarantineNameSet {
  RE2 ownerNameRE, runIDRE, runDirRE, blobSHARE;
  // sc_/scw/scd and six characters; the random part has at least one capital or digit.
  RE2 tempnamLeftoverRE, tempnamRandomRE;

  quarantineNameSet();
  quarantineNameSet(const quarantineNameSet&) = delete;
  quarantineNameSet& operator=(const quarantineNameSet&) = delete;
};

// The program-wide set (built on first use).
const quarantineNameSet& quarantineNames();

}  // namespace ks
