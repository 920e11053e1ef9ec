// The manifest's escaping and its reader.
#include "fuzz.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace {

bool sameRow(const ks::manifestEntry& a, const ks::manifestEntry& b) {
  return a.Action == b.Action && a.Reason == b.Reason && a.Path == b.Path && a.SHA == b.SHA &&
         a.Owner == b.Owner && a.UID == b.UID && a.GID == b.GID && a.Mode == b.Mode &&
         a.Size == b.Size && a.Blob == b.Blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ks::fuzz::asText(data, size);

  // Any bytes escape to one field of one line and read back exactly.
  std::string esc = ks::tsvEscape(text);
  FUZZ_CHECK(esc.find_first_of("\t\n\r") == std::string::npos);
  FUZZ_CHECK(ks::tsvUnescape(esc) == text);

  // The escaped columns of a row read back exactly from the manifest.
  std::vector<std::string> parts = ks::fuzz::split(text, '\0');
  parts.resize(4);
  ks::manifestEntry e;
  e.Action = ks::action::moved;
  e.Reason = parts[0];
  e.Path = parts[1];
  e.Owner = parts[2];
  e.Blob = parts[3];
  std::vector<ks::manifestEntry> back =
      ks::parseManifest(ks::manifestHeader() + "\n" + e.line() + "\n");
  FUZZ_CHECK(back.size() == 1 && sameRow(back[0], e));

  // A damaged manifest gives whole rows only, and every row it gives writes back as itself.
  for (const auto& row : ks::parseManifest(text)) {
    auto again = ks::parseManifest(ks::manifestHeader() + "\n" + row.line());
    FUZZ_CHECK(again.size() == 1 && sameRow(again[0], row));
  }
  return 0;
}
