// The agent's Runtime Shield event list.
#include <set>

#include "fuzz.hpp"
#include "scrubber/detect/hints.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [hints, err] = ks::parseShieldList(std::string(ks::fuzz::asText(data, size)));
  if (err) {
    FUZZ_CHECK(hints.empty());
    return 0;
  }
  // Hints come sorted by path, each (host, path) once, never with an empty field.
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t i = 0; i < hints.size(); i++) {
    FUZZ_CHECK(!hints[i].Path.empty() && !hints[i].Host.empty());
    FUZZ_CHECK(seen.emplace(hints[i].Host, hints[i].Path).second);
    if (i > 0) FUZZ_CHECK(hints[i - 1].Path <= hints[i].Path);
  }
  return 0;
}
