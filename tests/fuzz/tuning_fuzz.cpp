// The tuning items of the workaround flag. An input starting with '{' or '[' is the whole
// flag document; any other is one item per line, wrapped in a well-formed document so that the
// fuzzer spends its time on the items themselves.
#include <nlohmann/json.hpp>

#include "base/writer.hpp"
#include "fuzz.hpp"
#include "scrubber/config/tuning.hpp"
#include "scrubber/run/defaults.hpp"
#include "support/memfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ks::fuzz::asText(data, size);
  std::string doc;
  if (!text.empty() && (text[0] == '{' || text[0] == '[')) {
    doc = std::string(text);
  } else {
    nlohmann::json j;
    j["params"][ks::flagWorkaround] = ks::fuzz::split(text, '\n');
    doc = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  ks::test::memFilesystem fs;
  fs.put("/flags.json", doc);
  ks::stringWriter out;
  ks::tuningValues t = ks::loadTuning(fs, "/flags.json", out);

  // Whatever the items say, only values inside their bounds come out.
  for (ks::duration d : {t.maxDuration, t.execTimeout})
    FUZZ_CHECK(d == ks::duration(0) || (d > ks::duration(0) && d <= ks::tuningDurationCap));
  FUZZ_CHECK(t.quarantineMaxAge >= ks::duration(0));
  FUZZ_CHECK(t.quarantineMaxAgeSet || t.quarantineMaxAge == ks::duration(0));
  FUZZ_CHECK(t.mrsMaxSamples >= 0 && t.mrsMaxSamples <= ks::mrsMaxSamplesCap);
  FUZZ_CHECK(t.mrsMinSize >= 0 && t.mrsMaxSize >= 0);
  FUZZ_CHECK(t.mrsMinSize == 0 || t.mrsMaxSize == 0 || t.mrsMinSize <= t.mrsMaxSize);
  // Every line printed is a whole warning line.
  std::string printed = out.str();
  FUZZ_CHECK(printed.empty() || printed.back() == '\n');
  for (const std::string& line : ks::fuzz::split(
           std::string_view(printed).substr(0, printed.empty() ? 0 : printed.size() - 1), '\n'))
    FUZZ_CHECK(line.starts_with("WARNING: feature-flag param"));
  return 0;
}
