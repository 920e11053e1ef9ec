// The WordPress auto-execute surface of a root: wp-config.php, drop-ins, must-use plugins.
#pragma once

#include <string>
#include <vector>

namespace ks {

struct run;

inline constexpr int muPluginLimit = 50;

std::vector<std::string> surfacePaths(run& r, const std::string& root);
void scanSurface(run& r, const std::string& root);

}  // namespace ks
