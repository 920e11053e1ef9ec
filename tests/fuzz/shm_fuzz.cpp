// The shared-memory verdict over a segment's bytes. An input whose first byte is 'F' is the
// payload of a frame built here with the right digest, so that the fuzzer also explores
// well-formed frames; any other input is the segment as it is.
#include <re2/re2.h>

#include "base/digest.hpp"
#include "fuzz.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/live/shm.hpp"

namespace {

bool hasMarker(std::string_view s) {
  return RE2::PartialMatch(s, ks::sig().markerRE);
}

// Any verdict, for any bytes, must be one of the three the phase knows how to act on.
void checkVerdict(std::string_view bytes, const ks::shmVerdict& v) {
  FUZZ_CHECK(!(v.sc && v.forged));
  if (!v.sc) {
    FUZZ_CHECK(v.data.empty());
    return;
  }
  FUZZ_CHECK(hasMarker(v.data));
  FUZZ_CHECK(bytes.starts_with(v.data));
  if (v.framing == "raw PHP") {
    FUZZ_CHECK(v.data.starts_with("<?php") && v.data.find('\0') == std::string::npos);
  } else {
    // A frame that is kept verifies on its own, and only zero bytes followed it.
    ks::parsedFrame pf = ks::parseFrame(v.data);
    FUZZ_CHECK(pf.valid && hasMarker(pf.payload));
    FUZZ_CHECK(bytes.substr(v.data.size()).find_first_not_of('\0') == std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ks::fuzz::asText(data, size);
  if (size >= 2 && data[0] == 'F') {
    // A frame built right: the payload, its digest (MD5 on an odd second byte), zero padding.
    std::string_view rest = text.substr(2);
    size_t pad = data[1] % 8;
    std::string_view payload = rest;
    if (payload.empty()) return 0;
    std::string digest;
    if (data[1] & 1) {
      auto d = ks::md5(payload);
      digest = ks::hexEncode(d.data(), d.size());
    } else {
      digest = ks::sha256Hex(payload);
    }
    std::string seg = "SCSHM1:" + std::to_string(payload.size()) + ":" + digest + "\n";
    seg.append(payload);
    seg.append(pad, '\0');
    ks::parsedFrame pf = ks::parseFrame(seg);
    FUZZ_CHECK(pf.valid && pf.payload == payload);
    ks::frameSpan span = ks::frameLength(seg);
    FUZZ_CHECK(span.found && span.total == seg.size() - pad);
    ks::shmVerdict v = ks::examineSegment(seg);
    checkVerdict(seg, v);
    // A verified frame is SC exactly when its payload carries a marker; otherwise it is left.
    FUZZ_CHECK(v.sc == hasMarker(payload));
    return 0;
  }
  checkVerdict(text, ks::examineSegment(text));
  ks::parsedFrame pf = ks::parseFrame(text);
  if (pf.valid) {
    FUZZ_CHECK(pf.payload.data() >= text.data() &&
               pf.payload.data() + pf.payload.size() <= text.data() + text.size());
    ks::frameSpan span = ks::frameLength(text);
    FUZZ_CHECK(span.found && span.total <= text.size());
  }
  return 0;
}
