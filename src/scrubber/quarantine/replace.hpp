// Replacing a small file of the quarantine's own (cursors, status tables) as a whole.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ks {

struct run;

// Writes `data` beside `path` and renames it over, so that a reader (the next run, an admin)
// sees the old file or the new one, never half of one; a link planted at either name is
// replaced, never written through. The file is 0600 and on disk, with its directory, before
// this returns.
error replaceFile(run& r, const std::string& path, std::string_view data);

}  // namespace ks
