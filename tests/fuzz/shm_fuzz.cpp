// The shared-memory verdict over a segment's bytes. An input whose first byte is 'F' is the
// payload of a frame built here with the right digest, so that the fuzzer also explores
// well-formed frames; any other input is the segment as it is, judged with each thing its
// bytes past the first 16 MiB could be.
#include <re2/re2.h>

#include "base/digest.hpp"
#include "fuzz.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/live/shm.hpp"

namespace {

bool hasMarker(std::string_view s) {
  return RE2::PartialMatch(s, ks::sig().markerRE);
}

bool allZero(std::string_view s) {
  return s.find_first_not_of('\0') == std::string_view::npos;
}

// Any verdict, for any bytes, must be one of those the phase knows how to act on. Whatever is
// backed up is the whole SC content: zero bytes only follow it in what was examined.
void checkVerdict(std::string_view bytes, const ks::shmVerdict& v) {
  FUZZ_CHECK(int{v.sc} + int{v.forged} + int{v.partial} <= 1);
  FUZZ_CHECK(v.partial != v.notWhole.empty());
  if (!v.sc) {
    FUZZ_CHECK(v.data.empty());
    return;
  }
  const std::string_view examined = bytes.substr(0, ks::shmExamineLimit);
  FUZZ_CHECK(hasMarker(v.data));
  FUZZ_CHECK(examined.starts_with(v.data));
  FUZZ_CHECK(allZero(examined.substr(v.data.size())));
  if (v.framing == "raw PHP") {
    FUZZ_CHECK(v.data.starts_with("<?php") && v.data.back() != '\0');
  } else {
    // A frame that is kept verifies on its own.
    ks::parsedFrame pf = ks::parseFrame(v.data);
    FUZZ_CHECK(pf.valid && hasMarker(pf.payload));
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
  const ks::shmVerdict whole = ks::examineSegment(text);
  checkVerdict(text, whole);
  // The rest of a larger segment can only take an SC verdict away, never give or change another.
  for (ks::shmTail tail : {ks::shmTail::nonZero, ks::shmTail::unread, ks::shmTail::unknown}) {
    ks::shmVerdict v = ks::examineSegment(text, tail);
    checkVerdict(text, v);
    FUZZ_CHECK(!v.sc && v.partial == whole.sc && v.forged == whole.forged);
    FUZZ_CHECK(v.framing == whole.framing);
  }
  ks::parsedFrame pf = ks::parseFrame(text);
  if (pf.valid) {
    FUZZ_CHECK(pf.payload.data() >= text.data() &&
               pf.payload.data() + pf.payload.size() <= text.data() + text.size());
    ks::frameSpan span = ks::frameLength(text);
    FUZZ_CHECK(span.found && span.total <= text.size());
  }
  return 0;
}
