// Encoded payloads: gzip, raw DEFLATE, base64 and the record frame, over arbitrary bytes.
#include <zlib.h>

#include "fuzz.hpp"
#include "scrubber/detect/named.hpp"

namespace {

// The input compressed as raw DEFLATE (windowBits < 0) or gzip (windowBits > 15).
std::string deflateAs(std::string_view in, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    abort();
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ks::fuzz::asText(data, size);
  if (auto out = ks::inflate(text)) {
    FUZZ_CHECK(!out->empty() && out->size() <= static_cast<size_t>(ks::decodedPayloadLimit));
  }
  if (auto out = ks::decodedPayload(text)) {
    FUZZ_CHECK(!out->empty() && out->size() <= static_cast<size_t>(ks::decodedPayloadLimit));
  }
  (void)ks::hasEncodedMarker(text);

  // What zlib compresses inflates back to the same bytes, in either wrapping, and a gzip stream
  // of two members gives both.
  if (!text.empty()) {
    auto raw = ks::inflate(deflateAs(text, -MAX_WBITS));
    FUZZ_CHECK(raw && *raw == text);
    std::string gz = deflateAs(text, 16 + MAX_WBITS);
    auto one = ks::inflate(gz);
    FUZZ_CHECK(one && *one == text);
    auto two = ks::inflate(gz + gz);
    FUZZ_CHECK(two && *two == std::string(text) + std::string(text));
  }
  return 0;
}
