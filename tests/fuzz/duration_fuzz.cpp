// Durations, as the command line and the tuning items give them.
#include <cstring>

#include "base/duration.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [d, err] = ks::parseDuration(ks::fuzz::asText(data, size));
  if (!err) {
    // Whatever parses prints in a form that reads back as the same span.
    auto [again, err2] = ks::parseDuration(ks::formatDuration(d));
    FUZZ_CHECK(!err2 && again == d);
  }
  // And every span, the two bounds included, prints in a form that reads back exactly.
  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    auto [back, err3] = ks::parseDuration(ks::formatDuration(ks::duration(n)));
    FUZZ_CHECK(!err3 && back.count() == n);
  }
  return 0;
}
