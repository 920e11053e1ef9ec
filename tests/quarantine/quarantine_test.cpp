#include "scrubber/quarantine/quarantine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/slots.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::tempDir;
using test::testRun;

// Each case checks both the escaped form and that unescaping it returns the input. Tab, line feed,
// carriage return and backslash get letter escapes. Other control bytes, and bytes that do not
// form a well-formed multi-byte sequence, become \xNN. Well-formed multi-byte sequences pass
// unchanged.
TEST(tsvEscape, table) {
  struct testCase {
    std::string in;
    std::string escaped;
  } cases[] = {
      {"/home/u/plain.php", "/home/u/plain.php"},
      {"a\tb", "a\\tb"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"a\\b", "a\\\\b"},
      {std::string("a\x01"
                   "b"),
       "a\\x01b"},
      {std::string("\x1f\x7f"), "\\x1f\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\\xffb"},
      {"x\xe2\x82", "x\\xe2\\x82"},         // a truncated sequence
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},  // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\\x41", "\\\\x41"},                 // a name that looks like an escape
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tsvEscape(c.in), c.escaped) << c.in;
    // The round trip only holds because a literal backslash is itself doubled, which keeps an
    // input such as "\x41" apart from a real escape.
    EXPECT_EQ(tsvUnescape(tsvEscape(c.in)), c.in) << c.in;
  }
}

// Unescaping is lenient. A \x with fewer than two hex digits, or with non-hex digits, is kept as
// written. An unknown escape such as \q yields just the letter, and a lone trailing backslash
// stays. Hex digits are read in either case, and \x00 yields a NUL byte.
TEST(tsvUnescape, edgeCases) {
  struct testCase {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"a\\x4", "a\\x4"},  // one hex digit: kept
      {"\\x", "\\x"},      // at the end
      {"\\xzz", "\\xzz"},
      {"\\x4G", "\\x4G"},
      {"\\xAb", "\xab"},  // either case
      {"\\q", "q"},
      {"end\\", "end\\"},  // a trailing single backslash stays
      {"\\\\", "\\"},
      {"\\\\n", "\\n"},
      {"\\t\\n\\r", "\t\n\r"},
      {"\\x00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(tsvUnescape(c.in), c.want) << c.in;
}

TEST(manifest, headerLineAndParse) {
  // Ten columns; line() escapes every field and joins them with tabs, so a row always has nine
  // separators.
  EXPECT_EQ(manifestHeader(), "action\treason\tpath\tsha256\towner\tuid\tgid\tmode\tsize\tblob");

  manifestEntry e;
  e.Action = "moved";
  e.Reason = "loader\twith tab";
  e.Path = "/home/u/a\nb\xff.php";
  e.SHA = std::string(emptySHA256);
  e.Owner = "u\\1";
  e.UID = "1000";
  e.GID = "1001";
  e.Mode = "0644";
  e.Size = "12";
  e.Blob = "/q/run/storage/ab/cd/x\ty";
  std::string line = e.line();
  // Reason and Blob each hold a raw tab and Path holds a raw line feed; all are escaped, so only
  // the nine separators and no line feed remain.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 9);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line, "moved\tloader\\twith tab\t/home/u/a\\nb\\xff.php\t" + std::string(emptySHA256) +
                      "\tu\\\\1\t1000\t1001\t0644\t12\t/q/run/storage/ab/cd/x\\ty");

  // Only action, reason and path are set; the other seven fields print as "-", as the check on
  // rows[1] shows.
  manifestEntry proc;
  proc.Action = "killed";
  proc.Reason = "pid 7";
  proc.Path = "-";
  // parseManifest drops the first line as the header whatever it says and skips the "damaged"
  // line, which has too few fields. It keeps the process row despite its two extra trailing
  // fields, which are dropped, since rows[1].line() has ten fields.
  std::string text =
      "whatever header\n" + line + "\n" + "damaged\tline\n" + proc.line() + "\textra\tfields\n";
  auto rows = parseManifest(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Reason, e.Reason);
  EXPECT_EQ(rows[0].Path, e.Path);
  EXPECT_EQ(rows[0].Owner, e.Owner);
  EXPECT_EQ(rows[0].Blob, e.Blob);
  EXPECT_EQ(rows[0].line(), line);
  EXPECT_EQ(rows[1].line(), "killed\tpid 7\t-\t-\t-\t-\t-\t-\t-\t-");
  // blobSource is empty when Blob is "-", and the blob path otherwise.
  EXPECT_EQ(rows[1].blobSource(), "");
  EXPECT_EQ(rows[0].blobSource(), e.Blob);

  // A single line, even a full row, is taken as the header, so no rows come back.
  EXPECT_TRUE(parseManifest("").empty());
  EXPECT_TRUE(parseManifest(line).empty());  // only a header line, without line feed
  // The last row needs no line feed.
  EXPECT_EQ(parseManifest("h\n" + line).size(), 1u);
}

// Gives each test a temporary directory and a testRun rooted there. r aliases its run, so tests
// call the record functions on it and read back the manifest it writes.
struct recordFixture : ::testing::Test {
  tempDir tmp;
  testRun tr{tmp.path()};
  run& r = tr.r;

  // The rows of the manifest after the header.
  std::vector<manifestEntry> rows() { return parseManifest(tr.manifestText()); }
};

// recordFrom fills the fields by file type. A regular file gets digest, owner, ids, mode and byte
// size, and a directory gets "dir" as its size. The symlink is described by itself (mode 0777),
// not its target, and like the fifo gets no digest or size. A missing path gets "-" everywhere,
// and the "-" process path gives an all-dash row.
TEST_F(recordFixture, recordFromFillsFieldsByFileType) {
  std::string empty = tmp / "site/empty.php";
  std::string full = tmp / "site/full.php";
  std::string dir = tmp / "site/dir";
  std::string link = tmp / "site/link";
  test::writeFile(empty, "", 0);
  test::writeFile(full, "<?php evil();", 0640);
  test::mkdirs(dir, 0751);
  ASSERT_EQ(::symlink(full.c_str(), link.c_str()), 0);
  ASSERT_EQ(::chown(full.c_str(), 4001, 4002), 0);
  ASSERT_EQ(::mkfifo((tmp / "site/fifo").c_str(), 0600), 0);

  recordFrom(r, action::moved, "empty", empty, empty);
  recordFrom(r, action::moved, "full", full, full);
  recordFrom(r, action::movedDir, "dir", dir, dir);
  recordFrom(r, action::skippedIrregular, "link", link, link);
  recordFrom(r, action::skippedIrregular, "fifo", tmp / "site/fifo", tmp / "site/fifo");
  recordFrom(r, action::killed, "pid 12", "-", "-");
  recordFrom(r, action::wouldMove, "gone", tmp / "site/gone", tmp / "site/gone");

  auto got = rows();
  ASSERT_EQ(got.size(), 7u);
  // Picks the seven fields that follow action, reason and path.
  auto fields = [](const manifestEntry& e) {
    return std::vector<std::string>{e.SHA, e.Owner, e.UID, e.GID, e.Mode, e.Size, e.Blob};
  };
  using v = std::vector<std::string>;
  // The name comes from lookupUser because uid 4001 may or may not have a user on the test host.
  std::string fullOwner = slots::lookupUser(4001);
  // The mode prints in octal with a leading zero, so mode 0 reads "00" and 0640 reads "0640"; the
  // empty file gets the empty-input digest.
  EXPECT_EQ(fields(got[0]), (v{std::string(emptySHA256), "root", "0", "0", "00", "0", "-"}));
  EXPECT_EQ(fields(got[1]),
            (v{sha256Hex("<?php evil();"), fullOwner, "4001", "4002", "0640", "13", "-"}));
  EXPECT_EQ(fields(got[2]), (v{"-", "root", "0", "0", "0751", "dir", "-"}));
  EXPECT_EQ(fields(got[3]), (v{"-", "root", "0", "0", "0777", "-", "-"}));
  EXPECT_EQ(fields(got[4]), (v{"-", "root", "0", "0", "0600", "-", "-"}));
  EXPECT_EQ(got[5].line(), "killed\tpid 12\t-\t-\t-\t-\t-\t-\t-\t-");
  EXPECT_EQ(fields(got[6]), (v{"-", "-", "-", "-", "-", "-", "-"}));

  // Counted rows only: moved, moved, moved-dir.
  ASSERT_EQ(r.entries.size(), 3u);
  // Only the moved and moved-dir rows are counted; the irregular, killed and would-move rows exist
  // only in the manifest.
  EXPECT_EQ(r.entries[2].Path, dir);
}

// Counts the bytes read through every file it opens.
struct countingFs : osFilesystem {
  // Wraps a real file and forwards every call. Each read's returned byte count is added to the
  // counter n points at, which is owned by the filesystem and must outlive the wrapper.
  struct countedFile : file {
    std::unique_ptr<file> real;
    int64_t* n;
    std::pair<size_t, error> read(char* buf, size_t len) override {
      auto res = real->read(buf, len);
      *n += static_cast<int64_t>(res.first);
      return res;
    }
    error write(const char* buf, size_t len) override { return real->write(buf, len); }
    std::pair<fileInfo, error> stat() override { return real->stat(); }
    error truncate(int64_t size) override { return real->truncate(size); }
    error seek(int64_t offset) override { return real->seek(offset); }
    error close() override { return real->close(); }
  };
  // Total over every file opened through this filesystem; tests read it after recordFrom returns.
  int64_t bytesRead = 0;
  // A failed open passes through unchanged; a successful one is wrapped so its reads are counted.
  std::pair<std::unique_ptr<file>, error> open(const std::string& p, int f, mode_t m) override {
    auto [real, err] = osFilesystem::open(p, f, m);
    if (err) return {nullptr, err};
    auto c = std::make_unique<countedFile>();
    c->real = std::move(real);
    c->n = &bytesRead;
    return {std::move(c), error()};
  }
};

// A zero-size file gets the empty-input digest with no bytes counted. After one byte is written
// the count rises by exactly 1, so a non-empty file costs only its own bytes.
TEST_F(recordFixture, emptyFileIsNeverRead) {
  std::string empty = tmp / "e.php";
  test::writeFile(empty, "", 0644);
  auto fs = std::make_shared<countingFs>();
  r.fs = fs;
  recordFrom(r, action::moved, "x", empty, empty);
  EXPECT_EQ(fs->bytesRead, 0);
  test::writeFile(empty, "x", 0644);
  recordFrom(r, action::moved, "x", empty, empty);
  EXPECT_EQ(fs->bytesRead, 1);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].SHA, emptySHA256);
  EXPECT_EQ(r.entries[1].SHA, sha256Hex("x"));
}

// The owner comes from the opened file's own status, named through lookupUser.
TEST_F(recordFixture, ownerNameFromTheStatusThroughLookupUser) {
  std::string f = tmp / "f";
  test::writeFile(f, "abc");
  test::chownPath(f, 4005, 4006);
  // The slot is replaced only for this test's scope, so the name "user4005" proves the owner name
  // is the file's uid passed through lookupUser.
  slotGuard g(slots::lookupUser, [](int64_t uid) { return fmt::format("user{}", uid); });
  recordFrom(r, action::infected, "x", f, f);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].Owner, "user4005");
  EXPECT_EQ(r.entries[0].UID, "4005");
  EXPECT_EQ(r.entries[0].GID, "4006");
  EXPECT_EQ(r.entries[0].Size, "3");
}

// Puts `other` in the place of `target` right after the first lookup of `target`: a site owner
// swapping files while the row is built.
struct swapAfterFirstLookupFs : osFilesystem {
  // target is the path watched; other is the file renamed onto it.
  std::string target, other;
  bool swapped = false;
  // Swaps at most once, only for the target path, and only after the real call has returned. The
  // first lookup therefore sees the original file, and every later lookup by path sees the other
  // one.
  void swap(const std::string& p) {
    if (swapped || p != target) return;
    swapped = true;
    EXPECT_EQ(::rename(other.c_str(), target.c_str()), 0);
  }
  std::pair<fileInfo, error> lstat(const std::string& p) override {
    auto res = osFilesystem::lstat(p);
    swap(p);
    return res;
  }
  std::pair<fileInfo, error> stat(const std::string& p) override {
    auto res = osFilesystem::stat(p);
    swap(p);
    return res;
  }
  std::pair<std::unique_ptr<file>, error> open(const std::string& p, int f, mode_t m) override {
    auto res = osFilesystem::open(p, f, m);
    swap(p);
    return res;
  }
};

// After the first lookup the path names a file with other content, ids, mode and size. Every field
// still describes the first file, so none of them comes from a lookup of the path made after the
// swap.
TEST_F(recordFixture, rowFieldsAllComeFromOneFile) {
  std::string first = tmp / "site/a.php";
  std::string second = tmp / "site/b.php";
  test::writeFile(first, "first", 0640);
  test::writeFile(second, "the second file", 0604);
  test::chownPath(first, 4001, 4002);
  test::chownPath(second, 4003, 4004);
  auto fs = std::make_shared<swapAfterFirstLookupFs>();
  fs->target = first;
  fs->other = second;
  r.fs = fs;
  recordFrom(r, action::infected, "x", first, first);
  ASSERT_TRUE(fs->swapped);
  ASSERT_EQ(r.entries.size(), 1u);
  const manifestEntry& e = r.entries[0];
  EXPECT_EQ((std::vector<std::string>{e.SHA, e.UID, e.GID, e.Mode, e.Size}),
            (std::vector<std::string>{sha256Hex("first"), "4001", "4002", "0640", "5"}));
}

// defaultFileOwner returns a file's uid and user name, or uid -1 and "?" for a missing path;
// fileGID gives 0 for a missing path. lookupUser falls back to the decimal uid when no user has
// it.
TEST(fileOwner, defaultsAndLookup) {
  tempDir tmp;
  test::testUser u("ksrowsown");
  std::string f = tmp / "f";
  test::writeFile(f, "x");
  test::chownPath(f, u.uid(), u.gid());
  osFilesystem fs;
  ownerInfo o = defaultFileOwner(fs, f);
  EXPECT_EQ(o.uid, u.uid());
  EXPECT_EQ(o.name, "ksrowsown");
  EXPECT_EQ(fileGID(fs, f), u.gid());
  ownerInfo missing = defaultFileOwner(fs, tmp / "missing");
  EXPECT_EQ(missing.uid, -1);
  EXPECT_EQ(missing.name, "?");
  EXPECT_EQ(fileGID(fs, tmp / "missing"), 0);

  EXPECT_EQ(slots::lookupUser(0), "root");
  EXPECT_EQ(slots::lookupUser(3999999), "3999999");
}

// Only regular files are hashed. The symlink is not followed, and the fifo, the directory and a
// missing path all give "-". The 200000-byte file spans several read buffers, so the digest is
// checked across chunk boundaries.
TEST(fileSHA256, refusesWhatIsNotARegularFile) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  std::string big(200000, 'z');  // several buffers
  test::writeFile(tmp / "big", big);
  ASSERT_EQ(::symlink((tmp / "big").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  test::mkdirs(tmp / "dir");
  EXPECT_EQ(fileSHA256(tr.r, tmp / "big"), sha256Hex(big));
  EXPECT_EQ(fileSHA256(tr.r, tmp / "link"), "-");
  EXPECT_EQ(fileSHA256(tr.r, tmp / "fifo"), "-");  // opened without blocking, then refused
  EXPECT_EQ(fileSHA256(tr.r, tmp / "dir"), "-");
  EXPECT_EQ(fileSHA256(tr.r, tmp / "missing"), "-");
}

// A file that keeps growing while it is hashed: the read stops one byte past the size seen at
// open and the digest is "-", instead of following the writer for as long as it writes.
TEST(fileSHA256, growingFileHasNoDigestAndDoesNotHoldTheRun) {
  tempDir tmp;
  test::writeFile(tmp / "f", "abc");
  // Pretends the file keeps growing: each read fills the whole buffer asked for and adds it to the
  // shared total, while stat still reports the real 3-byte file.
  struct endless : file {
    std::unique_ptr<file> real;
    int64_t* served;
    std::pair<size_t, error> read(char* buf, size_t n) override {
      if (*served >= (int64_t{64} << 20)) return {0, error()};  // a stop for the old behaviour
      std::fill(buf, buf + n, 'g');
      *served += static_cast<int64_t>(n);
      return {n, error()};
    }
    error write(const char*, size_t) override { return error(); }
    std::pair<fileInfo, error> stat() override { return real->stat(); }
    error truncate(int64_t) override { return error(); }
    error seek(int64_t) override { return error(); }
    error close() override { return real->close(); }
  };
  testRun tr(tmp.path(), false);
  // Wraps every successful open in endless, all sharing one served counter.
  struct growingFs : osFilesystem {
    int64_t served = 0;
    std::pair<std::unique_ptr<file>, error> open(const std::string& p, int f, mode_t m) override {
      auto [real, err] = osFilesystem::open(p, f, m);
      if (err) return {nullptr, err};
      auto e = std::make_unique<endless>();
      e->real = std::move(real);
      e->served = &served;
      return {std::move(e), error()};
    }
  };
  auto fs = std::make_shared<growingFs>();
  tr.r.fs = fs;
  EXPECT_EQ(fileSHA256(tr.r, tmp / "f"), "-");
  // endless fills whatever length is asked, so at most 4 bytes served means the reader asked for
  // no more than the size seen at open plus one. With size 3, getting a 4th byte proves growth,
  // and the digest is "-".
  EXPECT_LE(fs->served, 4);
}

// Large files are not hashed at all, and a hash under way stops when the scan budget runs out:
// neither may hold the run lock for the time it takes to read them.
TEST(fileSHA256, boundedBySizeAndByTheBudget) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  run& r = tr.r;
  // Sets the size with truncate and writes no data, so large sizes cost no disk and read back as
  // zeros.
  auto sparse = [&](const std::string& name, off_t size) {
    std::string p = tmp / name;
    test::writeFile(p, "");
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  };
  // Returns the steady_clock time fn took.
  auto timed = [](auto fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::steady_clock::now() - t0;
  };

  // At the limit a digest, one byte over none.
  std::string atLimit = sparse("at", digestReadLimit);
  // Exactly digestReadLimit bytes are hashed as that many zero bytes; one byte more gives "-".
  EXPECT_EQ(fileSHA256(r, atLimit), sha256Hex(std::string(digestReadLimit, '\0')));
  EXPECT_EQ(fileSHA256(r, sparse("over", digestReadLimit + 1)), "-");

  // An 8 GiB wp-config.php under a 2 s budget: refused at once by its size, so the budget is
  // not what cut it.
  std::string huge = sparse("wp-config.php", off_t{8} << 30);
  // The deadline is 2 s ahead on the real clock, since steadyNow is not replaced yet.
  r.scanDeadline = slots::steadyNow() + std::chrono::seconds(2);
  // The 8 GiB file is handled in under a second and budgetExceeded stays false, so its size
  // refused it before any reading. Size still shows the full 8589934592 taken from its status.
  auto took = timed([&] { recordFrom(r, action::infected, "x", huge, huge); });
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].SHA, "-");
  EXPECT_EQ(r.entries[0].Size, "8589934592");
  EXPECT_FALSE(r.budgetExceeded);

  // Within the size limit, but the budget runs out while it is read: each look at the clock
  // moves it on by a second, so the third look is past the deadline.
  std::string mid = sparse("mid.php", 48 << 20);
  steadyPoint t0 = std::chrono::steady_clock::now();
  int looks = 0;
  // The clock advances one second per look: t0, t0+1 s, t0+2 s and so on, against a deadline at
  // t0+2 s.
  slotGuard g(slots::steadyNow, [&] { return t0 + std::chrono::seconds(looks++); });
  r.scanDeadline = t0 + std::chrono::seconds(2);
  auto fs = std::make_shared<countingFs>();
  r.fs = fs;
  // countingFs counts what the interrupted hash reads from the 48 MiB file.
  recordFrom(r, action::infected, "x", mid, mid);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].SHA, "-");
  EXPECT_EQ(r.entries[1].Size, std::to_string(48 << 20));
  EXPECT_TRUE(r.budgetExceeded);
  // The read stops within three digestChunk reads instead of covering 48 MiB. The row keeps the
  // size but has no digest, and the run is marked over budget.
  EXPECT_LE(fs->bytesRead, int64_t{3} * static_cast<int64_t>(digestChunk));
}

// recordStored builds the row from the store result alone; the path /home/x/a.php need not exist.
// Mode 0100604 keeps only its permission bits as "0604", uid 0 becomes "root" and an unknown uid
// 3999999 its number, and an empty blob prints "-".
TEST_F(recordFixture, recordStoredUsesTheStoreResult) {
  stored s;
  s.sha = sha256Hex("abc");
  s.size = 3;
  s.mode = 0100604;
  s.uid = 0;
  s.gid = 5;
  s.blob = r.runDir + "/storage/ba/78/" + s.sha;
  recordStored(r, action::moved, "why", "/home/x/a.php", s);
  s.blob.clear();
  s.uid = 3999999;
  recordStored(r, action::stripped, "why", "/home/x/b.php", s);
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].line(), "moved\twhy\t/home/x/a.php\t" + s.sha + "\troot\t0\t5\t0604\t3\t" +
                               r.runDir + "/storage/ba/78/" + s.sha);
  EXPECT_EQ(got[1].Owner, "3999999");
  EXPECT_EQ(got[1].Blob, "-");
}

// Both rows go to the manifest, but only the counted "restored" row reaches r.entries. Output is
// written only once verbose is set. The two loops fix which action names count.
TEST_F(recordFixture, recordEntryOutputs) {
  manifestEntry counted{"restored", "r", "/a"};
  manifestEntry plain{"would-move", "r", "/b"};
  recordEntry(r, counted);
  recordEntry(r, plain);
  EXPECT_EQ(tr.out.str(), "");  // not verbose
  r.opt.verbose = true;
  recordEntry(r, plain);
  EXPECT_EQ(tr.out.str(), plain.line() + "\n");
  EXPECT_EQ(tr.manifestText(), manifestHeader() + "\n" + counted.line() + "\n" + plain.line() +
                                   "\n" + plain.line() + "\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].Action, "restored");

  for (const char* a : {"moved", "moved-dir", "stripped", "infected", "unscannable",
                        "removed-empty", "shm-removed", "restored"})
    EXPECT_TRUE(isCountedAction(a)) << a;
  for (const char* a : {"would-move", "skipped-no-space", "skipped-no-cleanup", "surface", "killed",
                        "skipped-inert", "would-strip"})
    EXPECT_FALSE(isCountedAction(a)) << a;
}

// With the second testRun argument false no manifest or run directory is made. The row still lands
// in entries and is echoed, with its unset fields as "-".
TEST(recordEntry, dryRunKeepsRowsInMemoryOnly) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  tr.r.opt.verbose = true;
  recordEntry(tr.r, manifestEntry{"moved", "r", "/a"});
  EXPECT_EQ(tr.r.entries.size(), 1u);
  EXPECT_EQ(tr.out.str(), "moved\tr\t/a\t-\t-\t-\t-\t-\t-\t-\n");
  EXPECT_FALSE(test::exists(tr.r.runDir));
}

// One owner's flood of SC items cannot fill the manifest: past the cap its rows are refused
// (so the steps they record do not happen), said once and counted; other owners go on.
TEST_F(recordFixture, rowsPastAnOwnersCapAreRefused) {
  // With a cap of 3, rows sc_0 to sc_2 are accepted and sc_3 and sc_4 are refused, so both refused
  // and rowCapped end at 2. Owner b is unaffected. The warning appears once, on output only, not
  // in errs.
  r.quarantine.maxRowsPerOwner = 3;
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    manifestEntry e{"skipped-empty", "r", fmt::format("/home/a/sc_{}.lock", i)};
    e.Owner = "a";
    if (!recordEntry(r, e)) ++refused;
  }
  manifestEntry other{"moved", "r", "/home/b/x"};
  other.Owner = "b";
  EXPECT_TRUE(recordEntry(r, other));
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(r.rowCapped, 2);
  auto got = rows();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].Path, "/home/a/sc_2.lock");
  EXPECT_EQ(got[3].Path, "/home/b/x");
  const std::string warning =
      "WARNING: owner \"a\" reached the limit of 3 rows in this run (max_rows_per_owner): the "
      "rest of their SC items are left in place for the next run\n";
  EXPECT_EQ(tr.out.str(), warning);
  EXPECT_TRUE(r.errs.empty());
}

// The root row uses up the cap of 1, so moveOut's row for the next root-owned file is refused. The
// step is skipped entirely: content stays in place, nothing counts as moved, and no blob is
// stored.
TEST_F(recordFixture, aCappedOwnersFileStaysWhereItIs) {
  const std::string path = tmp / "site/sc_a.lock";
  test::writeFile(path, "SC lock");
  r.quarantine.maxRowsPerOwner = 1;
  manifestEntry first{"skipped-empty", "r", tmp / "site/sc_b.lock"};
  first.Owner = "root";
  ASSERT_TRUE(recordEntry(r, first));
  moveOut(r, path, "SC lock file");
  EXPECT_EQ(test::readFile(path), "SC lock");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.rowCapped, 1);
  EXPECT_FALSE(test::exists(blobPathFor(r.runDir, sha256Hex("SC lock"))));
}

// Rows cost disk too: below the floor they are refused (said once), except the row that
// records a refusal for want of space.
TEST_F(recordFixture, belowTheFloorTheManifestStopsGrowing) {
  // slots::statfs is replaced so the quarantine filesystem reports itself below the free-space
  // floor for the whole test.
  slotGuard fs(slots::statfs, [](const std::string&) {
    return statfsResult{0, uint64_t{100} << 30, error()};
  });
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(recordEntry(r, manifestEntry{"skipped-empty", "r", fmt::format("/x/{}", i)}));
  // noSpaceFor's skipped-no-space row is still written below the floor. noSpace counts the three
  // refused rows plus this one, 4, and the warning line appears once.
  noSpaceFor(r, "SC lock file", "/x/sc.lock");
  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Action, "skipped-no-space");
  EXPECT_EQ(r.noSpace, 4);
  const std::string text = tr.out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("WARNING: the quarantine filesystem is below the free-space floor: rows are "
                      "no longer written"),
            std::string::npos);
}

// A path matches when it equals a handled entry or lies under one at a component boundary.
// "cache2" and "x.php.bak" share a string prefix but are not under it, and an ancestor, "/" or a
// relative path never match.
TEST(isHandled, pathOrAncestor) {
  run r;
  r.quarantine.handled = {"/home/u/site/wp-content/cache", "/srv/x.php"};
  EXPECT_TRUE(isHandled(r, "/home/u/site/wp-content/cache"));
  EXPECT_TRUE(isHandled(r, "/home/u/site/wp-content/cache/a/b.php"));
  EXPECT_FALSE(isHandled(r, "/home/u/site/wp-content/cache2"));
  EXPECT_FALSE(isHandled(r, "/home/u/site/wp-content"));
  EXPECT_TRUE(isHandled(r, "/srv/x.php"));
  EXPECT_FALSE(isHandled(r, "/srv/x.php.bak"));
  EXPECT_FALSE(isHandled(r, "/"));
  EXPECT_FALSE(isHandled(r, "relative/x"));
}

// skipUnlessCleanup returns true with no row when the gate allows clean-up. Otherwise it writes a
// skipped-no-cleanup row, counts noClean and returns false. The reason gets "[owner NAME:
// default_action=ACTION]" appended, with "unknown" when the gate is not ok or is absent. The row
// carries the file's digest, or "-" for a missing file, and is never counted in entries.
TEST_F(recordFixture, skipUnlessCleanup) {
  std::string f = tmp / "f.php";
  test::writeFile(f, "abc");

  // The fixture's gate allows clean-up for everyone.
  EXPECT_TRUE(skipUnlessCleanup(r, "alice", f, "loader"));
  EXPECT_EQ(r.noClean, 0);
  EXPECT_TRUE(rows().empty());

  r.gate->globalAction = "alert";
  EXPECT_FALSE(skipUnlessCleanup(r, "bob", f, "loader"));

  r.gate->ok = false;
  EXPECT_FALSE(skipUnlessCleanup(r, "carol", f, "payload"));
  r.gate.reset();
  EXPECT_FALSE(skipUnlessCleanup(r, "dave", tmp / "gone", "payload"));
  EXPECT_EQ(r.noClean, 3);

  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Action, "skipped-no-cleanup");
  EXPECT_EQ(got[0].Reason, "loader [owner bob: default_action=alert]");
  EXPECT_EQ(got[0].Path, f);
  EXPECT_EQ(got[0].SHA, sha256Hex("abc"));
  EXPECT_EQ(got[1].Reason, "payload [owner carol: default_action=unknown]");
  EXPECT_EQ(got[2].Reason, "payload [owner dave: default_action=unknown]");
  EXPECT_EQ(got[2].Size, "-");
  EXPECT_TRUE(r.entries.empty());
}

// Each owner gets users/NAME.tsv (directory 0700, files 0600) holding the header and that owner's
// counted rows in order. The would-move row and the row owned "-" are left out, so exactly two
// files exist.
TEST_F(recordFixture, ownerIndexesForRealUsers) {
  test::testUser a("ksrowsa"), b("ksrowsb");
  auto file = [&](const std::string& name, const test::testUser& u) {
    std::string p = tmp / name;
    test::writeFile(p, name);
    test::chownPath(p, u.uid(), u.gid());
    return p;
  };
  recordFrom(r, action::moved, "x", file("a1.php", a), tmp / "a1.php");
  recordFrom(r, action::wouldMove, "not counted", file("a2.php", a), tmp / "a2.php");
  recordFrom(r, action::infected, "x", file("b1.php", b), tmp / "b1.php");
  recordFrom(r, action::stripped, "x", file("a3.php", a), tmp / "a3.php");
  recordFrom(r, action::moved, "gone", tmp / "gone", tmp / "gone");  // owner "-"
  writeOwnerIndexes(r);
  EXPECT_TRUE(r.errs.empty());

  std::string users = r.runDir + "/users";
  struct stat st;
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((users + "/ksrowsa.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string ta = test::readFile(users + "/ksrowsa.tsv");
  auto ra = parseManifest(ta);
  ASSERT_EQ(ra.size(), 2u);
  EXPECT_TRUE(ta.starts_with(manifestHeader() + "\n"));
  EXPECT_EQ(ra[0].Path, tmp / "a1.php");
  EXPECT_EQ(ra[1].Path, tmp / "a3.php");
  auto rb = parseManifest(test::readFile(users + "/ksrowsb.tsv"));
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].Owner, "ksrowsb");
  EXPECT_EQ(rb[0].Action, "infected");
  auto [names, err] = r.fs->readDir(users);
  EXPECT_EQ(names.size(), 2u);
}

// Owners "?", "-" and a name with a path separator get no file, and with no usable owner the users
// directory is not created.
TEST_F(recordFixture, ownerIndexesLeaveOutUnknownOwners) {
  recordEntry(r, manifestEntry{"moved", "x", "/a", "-", "?", "-1"});
  recordEntry(r, manifestEntry{"moved", "x", "/b", "-", "-"});
  recordEntry(r, manifestEntry{"moved", "x", "/c", "-", "../etc"});
  writeOwnerIndexes(r);
  EXPECT_TRUE(r.errs.empty());
  EXPECT_FALSE(test::exists(r.runDir + "/users"));
}

// A failed mkdir gives one error prefixed "owner index: mkdir <dir>", also printed as ERROR.
TEST_F(recordFixture, ownerIndexFailures) {
  recordEntry(r, manifestEntry{"moved", "x", "/a", "-", "alice"});
  // A file where the users directory belongs.
  test::writeFile(r.runDir + "/users", "");
  writeOwnerIndexes(r);
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_TRUE(r.errs[0].text().starts_with("owner index: mkdir " + r.runDir + "/users"))
      << r.errs[0].text();
  EXPECT_NE(tr.out.str().find("ERROR: owner index: "), std::string::npos);

  // One owner's file cannot be written; the others still are.
  ::unlink((r.runDir + "/users").c_str());
  test::mkdirs(r.runDir + "/users/alice.tsv", 0700);
  recordEntry(r, manifestEntry{"moved", "x", "/b", "-", "bob"});
  r.errs.clear();
  writeOwnerIndexes(r);
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0].text(),
            "owner index alice: open " + r.runDir + "/users/alice.tsv: is a directory");
  EXPECT_EQ(parseManifest(test::readFile(r.runDir + "/users/bob.tsv")).size(), 1u);
}

// The second argument false means no manifest, so no index is written even though the run
// directory exists.
TEST(writeOwnerIndexes, nothingWithoutManifest) {
  tempDir tmp;
  testRun tr(tmp.path(), false);
  recordEntry(tr.r, manifestEntry{"moved", "x", "/a", "-", "alice"});
  test::mkdirs(tr.r.runDir);
  writeOwnerIndexes(tr.r);
  EXPECT_FALSE(test::exists(tr.r.runDir + "/users"));
}

}  // namespace
}  // namespace ks
