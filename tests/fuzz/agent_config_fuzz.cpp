// The agent's "config show" output.
#include "fuzz.hpp"
#include "scrubber/config/gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ks::agentConfigResult res = ks::parseAgentConfig(std::string(ks::fuzz::asText(data, size)));
  if (res.err) {
    // A refused document gives none of its values: the gate falls back to its defaults.
    FUZZ_CHECK(res.defaultAction.empty() && !res.sendsFiles && res.maxUpload == 0 &&
               res.maxScan == 0 && res.keepDays == 0 && !res.userOverride);
    FUZZ_CHECK(!res.err.text().empty());
    return 0;
  }
  for (char c : res.defaultAction) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  return 0;
}
