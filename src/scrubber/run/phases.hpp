// The clean-up run's phase sequence and its finish.
#pragma once

#include "scrubber/run/run.hpp"

namespace ks {

int execute(run& r);
int finish(run& r, steadyPoint start);
void dbNote(run& r);

}  // namespace ks
