// The SC block grammar over arbitrary file content.
#include "fuzz.hpp"
#include "scrubber/detect/markers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ks::fuzz::asText(data, size);

  ks::cutResult cut = ks::cutSCBlocks(text);
  if (cut.bodies.empty()) {
    FUZZ_CHECK(cut.remainder == text);
  } else {
    // Cutting only takes bytes away: the remainder and the bodies fit in the text.
    size_t taken = cut.remainder.size();
    for (const auto& b : cut.bodies) {
      FUZZ_CHECK(text.find(b) != std::string_view::npos);
      taken += b.size();
    }
    FUZZ_CHECK(taken < text.size());
  }
  FUZZ_CHECK(ks::stripSCBlocks(text).size() <= text.size());

  // Inert means: blocks were found, and each holds comments only.
  if (ks::inertRemnant(text)) {
    FUZZ_CHECK(!cut.bodies.empty());
    for (const auto& b : cut.bodies) FUZZ_CHECK(ks::commentsOnly(b));
  }
  (void)ks::commentsOnly(text);
  (void)ks::isEngineFile(text);
  (void)ks::isTrivialPHP(text);
  return 0;
}
