// The archive verdict over arbitrary bytes. An even first byte puts them in an in-memory file,
// an odd one in a real file, so that both ways the reader gets its bytes (a buffer, the file's
// own descriptor) are explored.
#include <unistd.h>

#include "fuzz.hpp"
#include "scrubber/detect/named.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"

namespace {

// One directory per fuzzing process, removed when it exits.
struct scratch {
  std::string dir;
  std::string file;
  scratch() {
    char tmpl[] = "/tmp/ks-zip-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    file = dir + "/a.zip";
  }
  ~scratch() {
    (void)unlink(file.c_str());
    (void)rmdir(dir.c_str());
  }
};

const std::string& scratchFile() {
  static scratch s;
  return s.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes = ks::fuzz::asText(data + 1, size - 1);
  ks::run r;
  std::string path;
  if (data[0] & 1) {
    path = scratchFile();
    auto fs = std::make_shared<ks::osFilesystem>();
    FUZZ_CHECK(!fs->writeFile(path, bytes, 0600));
    r.fs = fs;
  } else {
    path = "/site/a.zip";
    auto fs = std::make_shared<ks::test::memFilesystem>();
    fs->put(path, bytes);
    r.fs = fs;
  }
  ks::zipResult v = ks::zipVerdict(r, path);
  FUZZ_CHECK(v == ks::zipResult::clean || v == ks::zipResult::sc ||
             v == ks::zipResult::notFullyInspected);
  // An archive's verdict has no side effects on the run.
  FUZZ_CHECK(r.errs.empty() && r.quarantine.handled.empty() && !r.budgetExceeded);
  return 0;
}
