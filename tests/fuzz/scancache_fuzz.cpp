// The scan cache read back from arbitrary bytes. With an odd first byte the rest is made to get
// past the outer checks (this build's magic, format and digest in the header, the entry count
// the size gives, the checksum appended), so that the entries themselves are explored; with an
// even one the bytes are the file as they come.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/path.hpp"
#include "base/writer.hpp"
#include "fuzz.hpp"
#include "scrubber/detect/scancache.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/detect/state.hpp"
#include "scrubber/run/run.hpp"

namespace {

// One quarantine root per fuzzing process, removed when it exits.
struct scratch {
  std::string dir;
  std::string file;
  scratch() {
    char tmpl[] = "/tmp/ks-cache-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    file = ks::joinPath(dir, ks::scanCacheName);
  }
  ~scratch() {
    (void)unlink(file.c_str());
    (void)rmdir(dir.c_str());
  }
};

const scratch& scratchDir() {
  static scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(ks::fuzz::asText(data + 1, size - 1));
  if (data[0] & 1) {
    constexpr size_t headerSize = 72;
    bytes.resize(std::max(bytes.size(), headerSize), '\0');
    bytes.resize(headerSize + (bytes.size() - headerSize) / 16 * 16);
    std::memcpy(bytes.data(), "KSSCACHE", 8);
    const uint32_t format = ks::scanCacheFormat;
    std::memcpy(bytes.data() + 8, &format, 4);
    const auto digest = ks::signatureDigest();
    std::memcpy(bytes.data() + 16, digest.data(), digest.size());
    const uint64_t count = (bytes.size() - headerSize) / 16;
    std::memcpy(bytes.data() + 64, &count, 8);
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
    bytes.append(reinterpret_cast<const char*>(sum), sizeof sum);
  }
  const scratch& s = scratchDir();
  ks::run r;
  r.fs = std::make_shared<ks::osFilesystem>();
  FUZZ_CHECK(!r.fs->writeFile(s.file, bytes, 0600));
  FUZZ_CHECK(::chmod(s.file.c_str(), 0600) == 0);
  ks::stringWriter out;
  r.out = &out;
  r.opt.verbose = true;
  r.opt.quarantine = s.dir;
  r.apply = true;
  ks::openScanCache(r);
  // Whatever the file holds, the run goes on: with a cache or without, one line at most about
  // it, and no run error.
  FUZZ_CHECK(r.errs.empty());
  const std::string printed = out.str();
  size_t lines = 0;
  for (char c : printed) lines += c == '\n';
  FUZZ_CHECK(lines <= 2);
  return 0;
}
