// The restore ledger. An input whose first byte is 'L' lists paths (NUL-separated) that are
// written as the program writes its ledger lines and must all read back; any other input is
// the ledger file as it is.
#include <set>

#include "fuzz.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/restore/runs.hpp"
#include "support/memfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ks::fuzz::asText(data, size);
  ks::test::memFilesystem fs;
  if (!text.empty() && text[0] == 'L') {
    std::set<std::string> want;
    std::string ledger;
    for (const auto& p : ks::fuzz::split(text.substr(1), '\0')) {
      std::string line = std::string("restored\t") + ks::tsvEscape(p) + "\t" + ks::tsvEscape(p) +
                         "\t2026-01-01T00:00:00Z\n";
      if (line.size() >= ks::ledgerLineLimit) continue;
      ledger += line;
      want.insert(p);
    }
    fs.put("/run/" + std::string(ks::ledgerName), ledger);
    FUZZ_CHECK(ks::readLedger(fs, "/run") == want);
    return 0;
  }
  fs.put("/run/" + std::string(ks::ledgerName), text);
  // Only "restored" lines count, and no line gives more than one path.
  std::set<std::string> got = ks::readLedger(fs, "/run");
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(got.size() <= lines + 1);
  return 0;
}
