// Random identifiers.
#pragma once

#include <string>

namespace ks {

// A random (version 4) UUID in lower-case hex without its hyphens: 32 characters.
std::string newUUIDHex();

}  // namespace ks
