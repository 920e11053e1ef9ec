/*
 * Generates a random UUID with libuuid, formats it in lower case and keeps every character but the
 * hyphens.
 */
#include "base/uuid.hpp"

#include <uuid/uuid.h>

namespace ks {

std::string newUUIDHex() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  std::string out;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != '-') out += *p;
  return out;
}

}  // namespace ks
