/*
 * Exercises the detection of SC-named files and archives. readRegular must return a file's bytes
 * only for a regular file within a size limit, findWPRoot must walk up to the nearest WordPress
 * root, and names and tokens are derived from that root. Encoded payloads are decoded, zipVerdict
 * inspects archives within bounds, and handleNamed confirms a name match by content or derived
 * name before recording or moving it. Helpers build gzip, raw DEFLATE, base64 and zip inputs in
 * memory, and swappedFs makes lstat report a different file than open reaches. The HandleNamed
 * fixture writes rows to a manifest that each check closes, parses and reopens for appending, so
 * rows pile up across calls in call order.
 */
#include "scrubber/detect/named.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/path.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {

// Verdicts print by name in failure messages.
void PrintTo(zipResult v, std::ostream* os) {
  *os << (v == zipResult::clean ? "clean" : v == zipResult::sc ? "sc" : "notFullyInspected");
}

namespace {

using test::exists;
using test::mkdirs;
using test::tempDir;
using test::testRun;
using test::writeFile;

// Cases that must be confirmed by content embed this text, either directly or inside an encoding.
constexpr const char* marker = "<?php /* SC_AUTO_PREPEND */ eval($x);";
// PHP with no marker, used wherever only the name or the derived token can make a match count.
constexpr const char* benign = "<?php echo 'hello';\n";

// zlib stream of `text`: windowBits 16+15 for gzip, -15 for raw DEFLATE.
std::string deflated(std::string_view text, int windowBits) {
  // Zero-initialised so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream zs{};
  // memLevel 8 with the default strategy are zlib's usual settings; a failed init is reported as a
  // non-fatal failure and the function carries on.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound is the worst case for the whole input, and the 64 extra bytes are a margin, so
  // one deflate call with Z_FINISH can write everything and return Z_STREAM_END.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out counts the bytes actually written, so this trims the unused tail of the bound-sized
  // buffer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
// Adding 16 to the window size makes zlib write a gzip header and trailer around the DEFLATE data.
std::string gzipOf(std::string_view text) {
  return deflated(text, 16 + MAX_WBITS);
}
// A negative window size gives bare DEFLATE with no header or checksum.
std::string rawOf(std::string_view text) {
  return deflated(text, -MAX_WBITS);
}

// Standard base64, broken into lines of `width` characters as encoders usually do.
std::string base64Of(std::string_view bytes, size_t width = 76) {
  // Room for 4 characters per started group of 3 bytes plus the terminating NUL that
  // EVP_EncodeBlock writes. For 10 bytes: 4 * ((10 + 2) / 3) + 1 = 17.
  std::string enc(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n counts the characters without the NUL, so the resize drops it.
  enc.resize(static_cast<size_t>(n));
  std::string out;
  // Every slice gets its own LF, including the last one. A width of 1 << 20 therefore yields one
  // line that ends in LF.
  for (size_t i = 0; i < enc.size(); i += width) out += enc.substr(i, width) + "\n";
  return out;
}

// One archive member: its name inside the archive, its bytes, and whether it is stored without
// compression.
struct zipMember {
  std::string name;
  std::string data;
  bool stored = false;  // no compression
};

void makeZip(const std::string& path, const std::vector<zipMember>& members) {
  int zerr = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  ASSERT_NE(za, nullptr) << "zip_open " << zerr;
  for (const auto& m : members) {
    // With freep 0 libzip does not free the buffer, and it reads the data only when zip_close
    // writes the archive, so `members` must outlive that call.
    zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << zip_strerror(za);
    // Stored members keep their bytes verbatim in the archive file, which is what lets
    // DamagedEntries find and flip one of them.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                             m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // A fatal assertion in a void helper leaves only the helper; the calling test keeps running.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// A file of `size` bytes that takes no space.
void sparseFile(const std::string& path, off_t size) {
  // The file is created empty first because truncate needs an existing path.
  writeFile(path, "");
  // Extending with truncate leaves a hole, so sizes above any scan limit cost no disk blocks.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Reports the status of `decoy` for `target`: what a check sees when the file is swapped
// between the look and the open.
class swappedFs : public osFilesystem {
 public:
  // target is the path whose lstat is redirected, and decoy is the path whose status is reported
  // in its place.
  swappedFs(std::string target, std::string decoy)
      : target_(std::move(target)), decoy_(std::move(decoy)) {}
  // Only lstat is redirected, and open still reaches the real path, so the checked status and the
  // opened file disagree exactly as after a swap.
  std::pair<fileInfo, error> lstat(const std::string& path) override {
    return osFilesystem::lstat(path == target_ ? decoy_ : path);
  }

 private:
  std::string target_, decoy_;
};

// Runs f, failing (and freeing the reader) when it stays blocked on the FIFO.
template <class F>
auto notBlockedBy(const std::string& fifo, F f) {
  // The call runs on its own thread so a blocking open cannot hang the test thread.
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked opening the FIFO " << fifo;
    // Opening the write end lets a reader stuck in open on the FIFO return, so fut.wait() can
    // finish. With no reader waiting, this non-blocking open fails and fd stays negative.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    fut.wait();
    if (fd >= 0) ::close(fd);
  }
  // Returns f's result, or rethrows what f threw.
  return fut.get();
}

// readRegular returns nullopt for anything it refuses and the exact bytes otherwise; an empty file
// under a zero limit gives "" rather than nullopt.
TEST(ReadRegular, ReadsOnlyRegularFilesWithinTheLimit) {
  tempDir tmp;
  writeFile(tmp / "small", "0123456789");
  writeFile(tmp / "empty", "");
  mkdirs(tmp / "dir");
  ASSERT_EQ(::symlink((tmp / "small").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  osFilesystem fs;
  // want is nullopt where the read must be refused.
  struct {
    std::string name;
    int64_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"small", 10, "0123456789"},  // exactly the limit
      {"small", 9, std::nullopt},  {"empty", 0, ""},
      {"dir", 100, std::nullopt},  {"link", 100, std::nullopt},  // a link is never followed
      {"fifo", 100, std::nullopt}, {"missing", 100, std::nullopt},
  };
  // The case name is streamed into the message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(readRegular(fs, tmp / c.name, c.limit), c.want) << c.name;
}

// Both halves pass lstat on the decoy's regular-file status, so the refusal has to come from what
// is found after the open.
TEST(ReadRegular, RefusesWhatWasSwappedInAfterTheLook) {
  tempDir tmp;
  writeFile(tmp / "decoy", "regular");
  writeFile(tmp / "other", "regular");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
  // A FIFO in place of the examined file: opened without blocking and refused.
  swappedFs fifoFs(tmp / "fifo", tmp / "decoy");
  // The FIFO has no writer, so a blocking open would wait forever. notBlockedBy fails the test
  // after ten seconds and then frees the reader.
  EXPECT_EQ(notBlockedBy(tmp / "fifo", [&] { return readRegular(fifoFs, tmp / "fifo", 100); }),
            std::nullopt);
  // Another regular file in its place: not the file that was examined.
  swappedFs otherFs(tmp / "other", tmp / "decoy");
  // Same type and same bytes as the decoy, so only the identity of the opened file can tell it
  // apart from the one that was examined.
  EXPECT_EQ(readRegular(otherFs, tmp / "other", 100), std::nullopt);
}

// Tree a has a wp-config.php file and tree b a wp-includes directory. In c, wp-config.php links to
// a real file. In d, wp-config.php is a dangling link and wp-includes is a plain file, so neither
// counts there.
TEST(FindWPRoot, FindsTheNearestDirectoryWithWordPressFiles) {
  tempDir tmp;
  writeFile(tmp / "a/wp-config.php", "");
  mkdirs(tmp / "a/wp-content/plugins/p");
  mkdirs(tmp / "b/wp-includes");
  mkdirs(tmp / "b/x");
  writeFile(tmp / "target-config", "");
  mkdirs(tmp / "c/x");
  ASSERT_EQ(::symlink((tmp / "target-config").c_str(), (tmp / "c/wp-config.php").c_str()), 0);
  mkdirs(tmp / "d/x");
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "d/wp-config.php").c_str()), 0);
  writeFile(tmp / "d/wp-includes", "");  // a file, not the directory
  osFilesystem fs;
  // From a file deep under wp-content the search walks up to a.
  EXPECT_EQ(findWPRoot(fs, tmp / "a/wp-content/plugins/p/f.php"), tmp / "a");
  // A file in the root itself resolves to its own directory.
  EXPECT_EQ(findWPRoot(fs, tmp / "a/wp-config.php"), tmp / "a");
  EXPECT_EQ(findWPRoot(fs, tmp / "b/x/f.php"), tmp / "b");
  EXPECT_EQ(findWPRoot(fs, tmp / "c/x/f.php"), tmp / "c");  // the link is followed
  // Neither the dangling link nor the wp-includes file qualifies d, and no directory above it
  // qualifies either.
  EXPECT_EQ(findWPRoot(fs, tmp / "d/x/f.php"), std::nullopt);
  // Text that cleaning would change names no place of its own: ".." after a link is the link
  // target's parent to the kernel.
  mkdirs(tmp / "e/deep/er");
  ASSERT_EQ(::symlink((tmp / "e/deep/er").c_str(), (tmp / "e/l").c_str()), 0);
  for (const char* rel :
       {"/e/l/../../a/x/f.php", "/a/wp-content/./f.php", "/a//wp-content/f.php", "/a/wp-content/"})
    EXPECT_EQ(findWPRoot(fs, tmp.path() + rel), std::nullopt) << rel;
}

// The expected tokens are fixed values for this root, so any change to the derivation shows up
// here.
TEST(DerivedNames, FollowTheRootToken) {
  auto names = derivedNames("/home/site1/public_html");
  EXPECT_EQ(names.archive, "6096e907.zip");
  EXPECT_EQ(names.dir, ".sc_dacd3c53");
  // A trailing slash yields the same name, so the root is normalised before hashing.
  EXPECT_EQ(derivedNames("/home/site1/public_html/").archive, "6096e907.zip");
  // derivedToken takes a label, so each kind of derived name has its own token for the same root.
  EXPECT_EQ(derivedToken("/home/site1/public_html", "oc"), "6b534958");  // .oc_6b534958
}

// hasEncodedMarker must accept gzip, raw DEFLATE and their base64 forms, with or without a framing
// prefix. It must reject malformed base64, truncated or trailing-garbage streams, and streams
// without the marker.
TEST(DecodedPayload, FindsCompressedContentInItsEncodings) {
  const std::string text = std::string("<?php // payload\n") + marker + "\n";
  const std::string gz = gzipOf(text), raw = rawOf(text);
  // One base64 line; the LF that base64Of always appends is removed next.
  std::string oneLine = base64Of(gz, 1 << 20);
  oneLine.pop_back();
  // A payload whose encoding needs padding, written without it.
  std::string unpadded;
  // Spaces are added to the text until the gzip size is not a multiple of 3, so its base64 form
  // needs '=' padding. For example, a size of 31 leaves 1 byte over and needs two '='. Padding and
  // LFs are then stripped.
  for (std::string pad; unpadded.empty(); pad += " ") {
    std::string z = gzipOf(text + pad);
    // continue still runs the loop's increment, so the next try has one more space.
    if (z.size() % 3 == 0) continue;
    unpadded = base64Of(z, 1 << 20);
    while (unpadded.back() == '\n' || unpadded.back() == '=') unpadded.pop_back();
  }
  // found is what hasEncodedMarker must return for content.
  struct {
    const char* name;
    std::string content;
    bool found;
  } cases[] = {
      {"gzip", gz, true},
      {"raw deflate", raw, true},
      {"base64 of gzip", "\n  " + base64Of(gz) + "\n", true},
      {"base64 of raw deflate in one line", base64Of(raw, 1 << 20), true},
      {"base64 of gzip with CRLF lines",
       [&] {
         std::string s;
         // Lines of 20 characters, each LF turned into CR LF.
         for (char c : base64Of(gz, 20)) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       true},
      {"record frame and base64", "SCAB1" + base64Of(gz), true},
      {"record frame and raw deflate", "SCX9" + raw, true},
      {"payload without marker", base64Of(gzipOf(benign)), false},
      {"plain text", marker, false},
      {"padding inside", oneLine.substr(0, oneLine.size() - 4) + "A=AA", false},
      {"character outside the alphabet", "*" + oneLine.substr(1), false},
      {"missing padding", unpadded, false},
      {"truncated gzip", gz.substr(0, gz.size() / 2), false},
      {"gzip followed by garbage", gz + "garbage!", false},
      {"empty gzip", gzipOf(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasEncodedMarker(c.content), c.found) << c.name;
  // decodedPayload returns the plain text, not just a yes or no.
  EXPECT_EQ(decodedPayload(base64Of(gz)), text);
  EXPECT_EQ(decodedPayload(gz + gzipOf("second")), text + "second");  // gzip members
}

// Exactly decodedPayloadLimit decoded bytes are accepted, one more makes inflate fail, and empty
// input fails as well rather than yielding "".
TEST(Inflate, BoundsTheDecompressedSize) {
  const std::string atLimit(decodedPayloadLimit, 'a');
  // value_or("") turns a failure into size 0, so it cannot pass as the expected size.
  EXPECT_EQ(inflate(gzipOf(atLimit)).value_or("").size(), atLimit.size());
  EXPECT_EQ(inflate(rawOf(atLimit + "a")), std::nullopt);
  EXPECT_EQ(inflate(""), std::nullopt);
}

// The run's second argument false makes it a dry run, so nothing is moved.
class ZipVerdict : public ::testing::Test {
 protected:
  tempDir tmp;
  testRun tr{tmp.path(), false};
  std::string zip = tmp / "0a1b2c3d.zip";
};

// zipVerdict finds a marker in any entry, including one in a subdirectory. An unreadable or
// missing archive counts as clean, not as not fully inspected.
TEST_F(ZipVerdict, JudgesTheEntries) {
  makeZip(zip, {{"a.txt", "nothing"}, {"dir/b.php", marker}});
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::sc);
  makeZip(zip, {{"a.txt", "nothing"}, {"b.php", benign, true}});
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::clean);
  writeFile(zip, "PK not really an archive");
  // The bytes start like an archive but are not one.
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::clean);
  EXPECT_EQ(zipVerdict(tr.r, tmp / "missing.zip"), zipResult::clean);
}

// All zipMaxEntries entries are read, but an archive with more is reported as not fully inspected
// even when its marker sits beyond the limit.
TEST_F(ZipVerdict, StopsAtTheEntryLimit) {
  std::vector<zipMember> members;
  // Zero-padded names keep the entries distinct.
  for (int i = 0; i < zipMaxEntries; i++) members.push_back({fmt::format("f{:04}", i), "x"});
  members.back().data = marker;  // the last entry that is inspected
  makeZip(zip, members);
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::sc);
  members.back().data = "x";
  members.push_back({"f1000", marker});  // one beyond
  makeZip(zip, members);
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::notFullyInspected);
}

// A read error inside an entry makes the verdict not fully inspected, unless a marker was already
// seen.
TEST_F(ZipVerdict, DamagedEntries) {
  // The first entry is stored, so its bytes sit in the file as written; one flipped byte
  // fails its checksum when it is read to the end.
  const std::string filler(4096, 'A');
  auto damage = [&] {
    std::string bytes = test::readFile(zip);
    // The filler is found verbatim only because the first entry is stored.
    size_t at = bytes.find(filler);
    ASSERT_NE(at, std::string::npos);
    // Offset 100 lies inside the 4096-byte filler, so only its data changes and not the archive
    // headers.
    bytes[at + 100] = 'B';
    writeFile(zip, bytes);
  };
  makeZip(zip, {{"first", filler, true}, {"second", marker}});
  damage();
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::notFullyInspected);
  // A marker read before the damage still counts.
  makeZip(zip, {{"first", std::string(marker) + filler, true}, {"second", "x"}});
  damage();
  // The marker comes before the flipped byte in the same entry, so it is read before the checksum
  // fails.
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::sc);
}

// Each limit (entry size, archive size, time) gives not fully inspected rather than clean.
TEST_F(ZipVerdict, NotFullyInspected) {
  // An entry larger than the per-entry read.
  makeZip(zip, {{"big", std::string(contentReadLimit + 1, 'z')}, {"later", marker}});
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::notFullyInspected);
  // An archive too large to open.
  sparseFile(zip, zipScanMaxSize + 1);
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::notFullyInspected);
  // Out of time before the first entry.
  makeZip(zip, {{"a", marker}});
  // A deadline already past stops the scan before any entry and marks the run's budget as
  // exceeded.
  tr.r.scanDeadline = slots::steadyNow() - std::chrono::seconds(1);
  EXPECT_EQ(zipVerdict(tr.r, zip), zipResult::notFullyInspected);
  EXPECT_TRUE(tr.r.budgetExceeded);
}

// Archives are read through the run's fs, so an in-memory filesystem with no real file works too.
TEST_F(ZipVerdict, ReadsArchivesOfAnyFilesystem) {
  makeZip(zip, {{"a.txt", "nothing"}, {"b.php", marker}});
  auto mem = std::make_shared<test::memFilesystem>();
  mem->put("/srv/site/0a1b2c3d.zip", test::readFile(zip));
  mem->put("/srv/site/other.zip", "not an archive");
  tr.r.fs = mem;
  EXPECT_EQ(zipVerdict(tr.r, "/srv/site/0a1b2c3d.zip"), zipResult::sc);
  EXPECT_EQ(zipVerdict(tr.r, "/srv/site/other.zip"), zipResult::clean);
  // readRegular also goes through the filesystem it is given.
  EXPECT_EQ(readRegular(*mem, "/srv/site/other.zip", 100), "not an archive");
}

// lstat reports the decoy archive that holds the marker, but the path is a FIFO. The verdict is
// clean and the open must not block.
TEST_F(ZipVerdict, RefusesAFifoSwappedIn) {
  const std::string fifo = tmp / "fifo.zip";
  makeZip(tmp / "decoy.zip", {{"a", marker}});
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  tr.r.fs = std::make_shared<swappedFs>(fifo, tmp / "decoy.zip");
  EXPECT_EQ(notBlockedBy(fifo, [&] { return zipVerdict(tr.r, fifo); }), zipResult::clean);
}

// handleNamed over a WordPress-shaped tree, in a dry run whose rows go to a manifest file.
class HandleNamed : public ::testing::Test {
 protected:
  // wp-config.php makes site a WordPress root. The manifest is opened through the run's fs and
  // gets its header before any row.
  void SetUp() override {
    writeFile(site + "/wp-config.php", "<?php\n");
    mkdirs(site + "/wp-content/plugins/p");
    auto [f, err] = tr.r.fs->open(rowsPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_FALSE(err) << err.text();
    std::string header = manifestHeader() + "\n";
    f->write(header.data(), header.size());
    tr.r.manifest = std::move(f);
  }
  // Closing flushes the rows, and the whole file is parsed. It is then reopened for appending so
  // that later handleNamed calls add to it. Returns every row written so far.
  std::vector<manifestEntry> rows() {
    (void)tr.r.manifest->close();
    auto out = parseManifest(test::readFile(rowsPath));
    auto [f, err] = tr.r.fs->open(rowsPath, O_WRONLY | O_APPEND, 0600);
    EXPECT_FALSE(err);
    tr.r.manifest = std::move(f);
    return out;
  }
  // The token derived for this fixture's site with the given label.
  std::string tok(std::string_view label) { return derivedToken(site, label); }
  // The reason of the first name rule of the kind.
  static std::string ruleReason(char kind, bool dir) {
    for (const auto& rule : sig().nameRules)
      if (rule.kind == kind && rule.dir == dir) return rule.reason;
    for (const auto& rule : sig().tmpRules)
      if (rule.kind == kind && rule.dir == dir) return rule.reason;
    // Non-fatal: the case still runs, with an empty reason.
    ADD_FAILURE() << "no rule of kind " << kind;
    return "";
  }

  tempDir tmp;
  testRun tr{tmp.path(), false};
  std::string site = tmp / "site";
  std::string rowsPath = tmp / "rows.tsv";
};

// handleNamed must record a row only for a confirmed match and count every other match as a
// look-alike.
TEST_F(HandleNamed, ConfirmsMatchesAndLeavesLookAlikes) {
  const std::string other = "0a1b2c3d";
  for (auto label : {"ldr", "htl", "sw", "inst", "g", "core", "own", "oc", "dir", "zip"})
    ASSERT_NE(tok(label), other);
  const std::string wc = site + "/wp-content/";
  const std::string derived = " (name derived from the WordPress root)";
  const std::string inside = " (SC content inside)";
  const std::string encoded = " (encoded SC content inside)";
  // The marker after one extra byte, gzip-compressed and then base64-encoded.
  const std::string gzB64 = base64Of(gzipOf(std::string("x") + marker));

  struct {
    char kind;
    bool dir;
    std::string path;
    // Directories are created empty.
    std::string content;  // unused for directories
    // The expected Action of the new row.
    std::string action;   // empty: no row
    // Appended to the rule's reason; empty where the reason is recorded unchanged.
    std::string suffix;   // appended to the rule's reason
    // In this table every case without a row is a look-alike, and each look-alike raises the run's
    // lookalikes counter by one.
    bool lookalike = false;
  } cases[] = {
      {'H', false, site + "/." + tok("ldr") + ".php", benign, "would-move", derived},
      {'H', false, site + "/." + tok("inst") + ".php", benign, "would-move", derived},
      {'H', false, site + "/." + other + ".php", benign, "", "", true},
      {'H', false, wc + "plugins/." + other + ".php", marker, "would-move", inside},
      {'X', false, wc + tok("sw") + ".php", benign, "would-move", derived},
      {'X', false, wc + "abcdef.php", benign, "", "", true},
      {'C', false, wc + "plugins/p/core_" + tok("core") + ".php", benign, "would-move", derived},
      {'C', false, wc + "plugins/p/own_" + tok("own") + ".php", benign, "would-move", derived},
      {'C', false, wc + "plugins/p/own_" + tok("core") + ".php", benign, "", "", true},
      {'G', false, site + "/.g_" + tok("g") + ".php", benign, "would-move", derived},
      {'G', false, site + "/.gr_0123456789abcdef0123456789abcdef.php", benign, "would-move", ""},
      {'G', false, site + "/.gk_settings", benign, "", "", true},
      {'G', false, site + "/.gm_cache", marker, "would-move", inside},
      {'D', true, site + "/.sc_" + tok("dir"), "", "would-move-dir", derived},
      {'D', true, site + "/.sc_" + other, "", "would-move-dir", ""},
      {'E', false, wc + ".oc_" + tok("oc"), benign, "would-move", derived},
      {'E', false, wc + ".wp-object-cache-" + tok("oc") + ".dat", benign, "would-move", derived},
      {'E', false, wc + ".oc_" + other, marker, "would-move", inside},
      {'E', false, wc + ".rd_gzip", gzB64, "would-move", encoded},
      {'E', false, wc + ".rd_raw", base64Of(rawOf(marker)), "would-move", encoded},
      {'E', false, wc + ".rd_framed", "SCAB1" + gzB64, "would-move", encoded},
      {'E', false, wc + ".rd_plain", "cache data", "", "", true},
      {'Q', false, wc + ".q_x", "", "would-remove-empty", ""},
      {'Q', false, wc + "plugins/.sd_y", "throttle", "would-move", ""},
      {'T', false, tmp / "t/sc_aB3dEf", "", "would-remove-empty", ""},
      {'T', false, tmp / "t/sc_abcdef", "", "", "", true},
      {'T', false, tmp / "t/scwAb12Cd", marker, "would-move", ""},
      {'T', false, tmp / "t/scdAb12Cd", "temp data", "", "", true},
      {'L', false, tmp / "t/sc_abc123.lock", "1", "would-move", ""},
      {'P', false, wc + ".sc_ts", "1", "would-move", ""},
  };
  // Every file is created before any call, so each call sees the whole tree.
  for (const auto& c : cases) {
    if (c.dir)
      mkdirs(c.path);
    else
      writeFile(c.path, c.content);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Counts are taken before each call, so each case is checked on its own.
    const int64_t before = tr.r.lookalikes;
    const size_t rowsBefore = rows().size();
    const std::string reason = ruleReason(c.kind, c.dir);
    handleNamed(tr.r, c.kind, c.dir, nullptr, reason, c.path);
    auto got = rows();
    EXPECT_EQ(tr.r.lookalikes - before, c.lookalike ? 1 : 0);
    if (c.action.empty()) {
      EXPECT_EQ(got.size(), rowsBefore);
      continue;
    }
    ASSERT_EQ(got.size(), rowsBefore + 1);
    EXPECT_EQ(got.back().Action, c.action);
    // The recorded reason is the rule's reason followed by what confirmed the match.
    EXPECT_EQ(got.back().Reason, reason + c.suffix);
    EXPECT_EQ(got.back().Path, c.path);
  }
}

// Archive names are confirmed by content or a derived name. An unreadable archive with a derived
// name still goes, while one with another name is recorded once as unscannable.
TEST_F(HandleNamed, JudgesArchives) {
  const std::string derivedZip = site + "/" + tok("zip") + ".zip";
  const std::string plainZip = site + "/wp-content/0a1b2c3d.zip";
  const std::string reason = ruleReason('Z', false);
  auto last = [&] { return rows().back(); };

  makeZip(derivedZip, {{"x.php", marker}});
  handleNamed(tr.r, 'Z', false, nullptr, reason, derivedZip);
  // Content and derived name both confirm, and the suffix joins them with "; " inside one pair of
  // parentheses.
  EXPECT_EQ(last().Reason,
            "SC zip archive (SC content inside; name derived from the WordPress root)");
  makeZip(plainZip, {{"x.php", marker}});
  handleNamed(tr.r, 'Z', false, nullptr, reason, plainZip);
  EXPECT_EQ(last().Reason, reason);
  EXPECT_EQ(last().Path, plainZip);

  makeZip(plainZip, {{"x.php", benign}});
  handleNamed(tr.r, 'Z', false, nullptr, reason, plainZip);
  // Benign content under a name that is not derived: no row, one look-alike.
  EXPECT_EQ(tr.r.lookalikes, 1);

  // 70 MiB: never opened. The derived name is quarantined anyway; another name stays and is
  // recorded once as not inspected.
  writeFile(tmp / "big/site/wp-config.php", "");
  const std::string bigToken = derivedToken(tmp / "big/site", "zip");
  const std::string bigDerivedZip = tmp / ("big/site/" + bigToken + ".zip");
  // 70 << 20 bytes is 70 MiB, stored as a hole.
  sparseFile(bigDerivedZip, 70 << 20);
  handleNamed(tr.r, 'Z', false, nullptr, reason, bigDerivedZip);
  EXPECT_EQ(last().Action, "would-move");
  EXPECT_EQ(last().Reason,
            "SC zip archive (name derived from the WordPress root; content not fully inspected)");

  const std::string bigPlain = tmp / "big/site/0a1b2c3d.zip";
  sparseFile(bigPlain, 70 << 20);
  size_t before = rows().size();
  // The second call adds neither a row nor a count, because the first one left the path marked as
  // handled.
  handleNamed(tr.r, 'Z', false, nullptr, reason, bigPlain);
  handleNamed(tr.r, 'Z', false, nullptr, reason, bigPlain);
  auto got = rows();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().Action, "unscannable");
  EXPECT_EQ(got.back().Reason, "SC-named archive not fully inspected (size/entry/time limits)");
  EXPECT_EQ(tr.r.detect.unscannable, 1);
  EXPECT_TRUE(isHandled(tr.r, bigPlain));
  EXPECT_TRUE(exists(bigPlain));
}

// Even with a derived name and a marker, the path in detect.self gets no row and is not counted.
TEST_F(HandleNamed, NeverActsOnItself) {
  const std::string path = site + "/." + tok("ldr") + ".php";
  writeFile(path, marker);
  tr.r.detect.self = path;
  size_t before = rows().size();
  handleNamed(tr.r, 'H', false, nullptr, ruleReason('H', false), path);
  EXPECT_EQ(rows().size(), before);
  EXPECT_EQ(tr.r.lookalikes, 0);
}

// Neither a missing path nor a dangling link gets a row or a look-alike count.
TEST_F(HandleNamed, ThrottleOrTempnamThatVanishedLeavesNoRecord) {
  // The size is looked up through links, so a dangling one is as good as gone.
  mkdirs(tmp / "t");
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (site + "/wp-content/.q_dangling").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "t/scwDang12").c_str()), 0);
  size_t before = rows().size();
  for (const std::string& q : {site + "/wp-content/.q_gone", site + "/wp-content/.q_dangling"})
    handleNamed(tr.r, 'Q', false, nullptr, ruleReason('Q', false), q);
  for (const std::string& t : {tmp / "t/sc_Gone12", tmp / "t/scwDang12"})
    handleNamed(tr.r, 'T', false, nullptr, ruleReason('T', false), t);
  EXPECT_EQ(rows().size(), before);
  EXPECT_EQ(tr.r.lookalikes, 0);
}

// In apply mode a confirmed match leaves its place and a look-alike stays.
TEST(HandleNamedApply, MovesConfirmedMatches) {
  tempDir tmp;
  testRun tr(tmp.path(), true);
  const std::string site = tmp / "site";
  writeFile(site + "/wp-config.php", "<?php\n");
  const std::string loader = site + "/." + derivedToken(site, "htl") + ".php";
  const std::string lookalike = site + "/.0a1b2c3d.php";
  const std::string empty = site + "/wp-content/.q_x";
  writeFile(loader, benign);
  writeFile(lookalike, benign);
  writeFile(empty, "");
  // Reason strings are passed directly here; no rule table is consulted.
  handleNamed(tr.r, 'H', false, nullptr, "hidden", loader);
  handleNamed(tr.r, 'H', false, nullptr, "hidden", lookalike);
  handleNamed(tr.r, 'Q', false, nullptr, "throttle", empty);
  EXPECT_FALSE(exists(loader));
  EXPECT_TRUE(exists(lookalike));
  EXPECT_FALSE(exists(empty));
  // Only the loader counts as moved; the empty throttle file counts as removed.
  EXPECT_EQ(tr.r.moved, 1);
  EXPECT_EQ(tr.r.quarantine.removedEmpty, 1);
  EXPECT_EQ(tr.r.lookalikes, 1);
  EXPECT_TRUE(tr.r.errs.empty());
}

}  // namespace
}  // namespace ks
