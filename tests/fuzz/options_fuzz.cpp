// The command line: arguments are the input's NUL-separated pieces.
#include <algorithm>

#include "base/writer.hpp"
#include "fuzz.hpp"
#include "scrubber/run/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = ks::fuzz::split(ks::fuzz::asText(data, size), '\0');
  ks::stringWriter errOut;
  auto [opt, err] = ks::parseArgs(args, errOut);
  if (err) return 0;
  // The base directories are the arguments left after the options, as they were given.
  FUZZ_CHECK(opt.baseDirs.size() <= args.size());
  FUZZ_CHECK(std::equal(opt.baseDirs.begin(), opt.baseDirs.end(),
                        args.end() - static_cast<std::ptrdiff_t>(opt.baseDirs.size())));
  FUZZ_CHECK(opt.restorePath.empty() || !opt.restore.empty());
  FUZZ_CHECK(!opt.tmpDirs.empty());
  // A command line that parses prints nothing.
  FUZZ_CHECK(errOut.str().empty());
  return 0;
}
