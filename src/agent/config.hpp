// The agent's merged configuration: the YAML document the suite's agent leaves for the tools it
// runs beside. Only what this program uses is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace ks::agent {

inline constexpr const char* mergedConfigPath =
    "/etc/sysconfig/kestrelhub/kestrelhub-merged.config";
// The merged file holds every setting of the suite; far beyond this it is not the agent's.
inline constexpr int64_t configReadLimit = int64_t{4} << 20;

struct config {
  struct errorReporting {
    bool enable = true;
  } ErrorReporting;
};

// Reads and decodes the file at `path`, never through a symbolic link that a user could have
// planted. A missing file and an empty document give the defaults without an error; anything
// else that cannot be read or decoded gives the defaults and the error.
std::pair<config, error> ReadConfig(const std::string& path);

// Decodes the YAML text of a merged configuration (`what` names it in errors).
std::pair<config, error> parseConfig(const std::string& text, const std::string& what);

}  // namespace ks::agent
