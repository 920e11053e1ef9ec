/*
 * Tests how SC content in PHP files is recognized and handled. The text functions come first:
 * cutSCBlocks splits out marker-delimited blocks, stripSCBlocks also drops a loader tail and a
 * marked WP_CACHE line, and commentsOnly, inertRemnant, isEngineFile and isTrivialPHP judge what
 * is left. markerScan then walks one root and writes one manifest row per judged file, moving it,
 * listing it as infected or skipping it. disinfect, isSCTarget and readPrependTarget are checked
 * against handled paths, dry runs, changed files and files that are not regular.
 */
#include "scrubber/detect/markers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

// Builds PHP assigning n distinct $GLOBALS['__scf_aN'] names, the alias table isEngineFile counts.
std::string aliases(int n) {
  std::string s = "<?php\n";
  for (int i = 0; i < n; ++i) s += "$GLOBALS['__scf_a" + std::to_string(i) + "'] = 'f';\n";
  return s;
}

// One cutSCBlocks case: the input, the text left after cutting and the block bodies in order.
struct cutCase {
  const char* name;
  std::string text;
  std::string remainder;
  std::vector<std::string> bodies;
};

// A begin marker needs a two- or three-letter tag and closes only on an end marker with the same
// tag and id. A cut takes the line's leading blanks, the blanks after the end marker and at most
// one line end. The first begin with no matching end stops all cutting, so it and everything after
// stay, complete blocks included; an inner block goes whole with its outer one.
TEST(CutSCBlocks, Grammar) {
  const std::vector<cutCase> cases = {
      {"no block", "<?php echo 1;\n", "<?php echo 1;\n", {}},
      {"block with indentation and CRLF",
       "a\r\n \t/* SC_AB_BEGIN:k.1:z_2 */body/* SC_AB_END:k.1:z_2 */ \t\r\nb\r\n",
       "a\r\nb\r\n",
       {"body"}},
      {"only one line end goes with the block",
       "a\n/* SC_AB_BEGIN:1 */x/* SC_AB_END:1 */\n\nb",
       "a\n\nb",
       {"x"}},
      {"text after the end marker stays",
       "/* SC_ABC_BEGIN:1 */x/* SC_ABC_END:1 */  echo 1;\n",
       "echo 1;\n",
       {"x"}},
      {"unmatched begin keeps everything",
       "a /* SC_AB_BEGIN:1 */ b\n",
       "a /* SC_AB_BEGIN:1 */ b\n",
       {}},
      {"unmatched begin stops before a later complete block",
       "/* SC_AB_BEGIN:1 */ a /* SC_CD_BEGIN:2 */b/* SC_CD_END:2 */",
       "/* SC_AB_BEGIN:1 */ a /* SC_CD_BEGIN:2 */b/* SC_CD_END:2 */",
       {}},
      {"complete block then unmatched begin",
       "A/* SC_AB_BEGIN:1 */b/* SC_AB_END:1 */B/* SC_XY_BEGIN:2 */c",
       "AB/* SC_XY_BEGIN:2 */c",
       {"b"}},
      {"end of another id does not close",
       "/* SC_AB_BEGIN:1 */x/* SC_AB_END:2 */y/* SC_AB_END:1 */z",
       "z",
       {"x/* SC_AB_END:2 */y"}},
      {"end of another tag does not close",
       "/* SC_AB_BEGIN:1 */x/* SC_CD_END:1 */",
       "/* SC_AB_BEGIN:1 */x/* SC_CD_END:1 */",
       {}},
      {"nested blocks are cut whole",
       "<?php\n/* SC_AB_BEGIN:o */x/* SC_CD_BEGIN:i */y/* SC_CD_END:i */z/* SC_AB_END:o */\n"
       "tail",
       "<?php\ntail",
       {"x/* SC_CD_BEGIN:i */y/* SC_CD_END:i */z"}},
      {"two blocks",
       "/* SC_AB_BEGIN:1 */a/* SC_AB_END:1 */-/* SC_AB_BEGIN:2 */b/* SC_AB_END:2 */",
       "-",
       {"a", "b"}},
      {"four-letter tag is no begin marker",
       "/* SC_ABCD_BEGIN:1 */x/* SC_ABCD_END:1 */",
       "/* SC_ABCD_BEGIN:1 */x/* SC_ABCD_END:1 */",
       {}},
      {"empty body", "x/* SC_AB_BEGIN:1 *//* SC_AB_END:1 */", "x", {""}},
  };
  for (const auto& c : cases) {
    cutResult got = cutSCBlocks(c.text);
    EXPECT_EQ(got.remainder, c.remainder) << c.name;
    EXPECT_EQ(got.bodies, c.bodies) << c.name;
  }
}

TEST(StripSCBlocks, LoaderTailAndCacheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The TH loader tail goes only at the very end.
      {"<?php\necho 1;\n//SC_TH_LD_0a_1f\r\n@include '/x/.sc_0a1b2c3d/l.php';\n",
       "<?php\necho 1;\n"},
      {"<?php\n//SC_TH_LD_0a\ninclude 'x';\necho 2;\n",
       "<?php\n//SC_TH_LD_0a\ninclude 'x';\necho 2;\n"},
      // The WP_CACHE line goes wherever it is, with its indentation and line end.
      {"<?php\n  define( 'WP_CACHE', true ); /* SC_WC */\r\n$a = 1;\n", "<?php\n$a = 1;\n"},
      {"<?php\ndefine('WP_CACHE', true);\n", "<?php\ndefine('WP_CACHE', true);\n"},
      {"<?php\n/* SC_AB_BEGIN:1 */x/* SC_AB_END:1 */\ndefine(\"WP_CACHE\",true);/* SC_WC */\n"
       "ok();\n//SC_TH_LD_ff\ninclude 'l';",
       "<?php\nok();\n"},
  };
  // In the combined case the block, the marked cache line and the final loader tail all go in one
  // call.
  for (const auto& [in, want] : cases) EXPECT_EQ(stripSCBlocks(in), want) << in;
}

// Whitespace and all three PHP comment styles count; an unclosed block comment does not. In PHP a
// ?> ends a // or # comment and leaves PHP mode, so what follows is output, and #[ opens a PHP 8
// attribute rather than a comment.
TEST(CommentsOnly, Cases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {" \r\n\t", true},
      {"/* a */\n// b\n# c\r\n", true},
      {"/* a\n b */ // c", true},
      {"/* unclosed", false},
      {"// leaves php ?> <b>", false},
      {"# leaves php ?>", false},
      {"#[Attribute]\n", false},
      {"// ok\n$a = 1;", false},
      {"echo 1;", false},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(commentsOnly(body), want) << body;
}

// True only when the file has SC blocks, each complete and holding only comments, and no other SC
// marker remains outside them.
TEST(InertRemnant, Cases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<?php\n/* SC_AB_BEGIN:1 */\n// cleaned\n/* SC_AB_END:1 */\necho 1;\n", true},
      {"<?php\n/* SC_AB_BEGIN:1 */eval($x);/* SC_AB_END:1 */\necho 1;\n", false},
      // A marker left outside the blocks is live SC content.
      {"<?php\n/* SC_AB_BEGIN:1 */\n/* SC_AB_END:1 */\n$_sc_fam = 1;\n", false},
      {"<?php\n/* SC_AB_BEGIN:1 */\n", false},
      {"<?php echo 1;\n", false},
      // The loader tail and the cache line still count: the test comes before their deletion.
      {"<?php\n/* SC_AB_BEGIN:1 */\n/* SC_AB_END:1 */\ndefine('WP_CACHE', true); /* SC_WC */\n",
       false},
      {"<?php\n/* SC_AB_BEGIN:1 */\n/* SC_AB_END:1 */\n//SC_TH_LD_ab\ninclude 'l';\n", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(inertRemnant(text), want) << text;
}

TEST(IsEngineFile, VersionCommentOrSixteenAliases) {
  EXPECT_FALSE(isEngineFile(aliases(15)));
  EXPECT_TRUE(isEngineFile(aliases(16)));
  // Repeated names count once; comparisons are no assignments.
  std::string repeated = aliases(15) + "$GLOBALS['__scf_a0'] = 'g';\n";
  EXPECT_FALSE(isEngineFile(repeated));
  EXPECT_FALSE(isEngineFile(aliases(15) + "if ($GLOBALS[\"__scf_zz\"] == 1) {}\n"));
  EXPECT_TRUE(isEngineFile(aliases(15) + "$GLOBALS[\"__scf_zz\"]=1;\n"));
  EXPECT_TRUE(isEngineFile("<?php /* SCCOREV:2.10.3 */ echo 1;"));
  EXPECT_FALSE(isEngineFile("<?php /* SCV:2 */ echo 1;"));
}

// Code is measured after dropping the lowercase <?php tag, the ?> tag and all whitespace: up to 7
// bytes is trivial, 8 is not, and empty text is trivial.
TEST(IsTrivialPHP, Cases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<?php\n\n?>\n", true},
      {"", true},
      {"<?php $a=1; ?>", true},      // 5 bytes of code
      {"<?php $ab=12; ?>", true},    // 7
      {"<?php $abc=12; ?>", false},  // 8
      {"<?PHP ?>", true},            // "<?PHP" stays: 5 + 0 bytes
      {"<?PHP $a=1;?>", false},      // "<?PHP$a=1;" is 10 bytes
      {"<?php\n echo  'a b' ;\n", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isTrivialPHP(text), want) << text;
}

// The content scan over one root with a file of every outcome.
class MarkerScan : public ::testing::Test {
 protected:
  test::tempDir dir;
  std::string root = dir / "site";

  // rows reparses the manifest on each call; rowFor returns a pointer into the vector it is given,
  // valid only while that vector lives, or nullptr when no row has the path.
  std::vector<manifestEntry> rows(test::testRun& t) { return parseManifest(t.manifestText()); }
  const manifestEntry* rowFor(const std::vector<manifestEntry>& rs, const std::string& path) {
    for (const auto& e : rs)
      if (e.Path == path) return &e;
    return nullptr;
  }
};

// inert's only block holds comments, so it is skipped; legit's block is live beside real code, so
// it is listed as infected; unmatched has a begin without an end. Cutting whole and almost leaves
// "<?php ?>" and "<?php $a = 1;", trivial at 0 and 5 code bytes, so both count as entirely a
// block. UPPER.PHP is not scanned despite its text, and SC_ inside a string is no marker: seven
// rows.
TEST_F(MarkerScan, Outcomes) {
  const std::string inert = root + "/inert.php";
  const std::string legit = root + "/legit.php";
  const std::string unmatched = root + "/unmatched.php";
  const std::string engine = root + "/sub/engine.php";
  const std::string aliasEngine = root + "/alias.php";
  const std::string whole = root + "/whole.php";
  const std::string almost = root + "/almost.php";
  const std::string upper = root + "/UPPER.PHP";
  const std::string clean = root + "/clean.php";
  test::writeFile(inert,
                  "<?php\n/* SC_AB_BEGIN:k1 */\n// removed\n# gone\n/* SC_AB_END:k1 */\n"
                  "echo 'site';\n");
  const std::string legitText =
      "<?php\n/* SC_AB_BEGIN:k1 */eval($_POST['x']);/* SC_AB_END:k1 */\necho 'hello world';\n";
  test::writeFile(legit, legitText);
  const std::string unmatchedText = "<?php\n/* SC_AB_BEGIN:k1 */eval($x);\necho 'hi';\n";
  test::writeFile(unmatched, unmatchedText);
  test::writeFile(engine, "<?php\n/* SCV:1.4.2 */\nfunction f() {}\n");
  test::writeFile(aliasEngine, aliases(16));
  test::writeFile(whole, "<?php\n/* SC_CD_BEGIN:9 */eval(gzinflate('x'));/* SC_CD_END:9 */\n?>\n");
  test::writeFile(almost, "<?php\n/* SC_CD_BEGIN:9 */x();/* SC_CD_END:9 */\n$a = 1;\n");
  test::writeFile(upper, legitText);
  test::writeFile(clean, "<?php echo 'SC_ is not a marker';\n");
  const std::string legitSHA = sha256Hex(legitText);

  test::testRun t(dir.path());
  markerScan(t.r, root);

  auto rs = rows(t);
  auto expectRow = [&](const std::string& path, const char* act, const char* reason) {
    const manifestEntry* e = rowFor(rs, path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->Action, act) << path;
    EXPECT_EQ(e->Reason, reason) << path;
  };
  expectRow(inert, "skipped-inert", "SC block already emptied by a cleanup, nothing left to do");
  expectRow(legit, "infected", "SC block in legitimate file, left for the scanner");
  expectRow(unmatched, "infected", "SC marker in file, left for the scanner");
  expectRow(engine, "moved", "SC engine file (version comment or alias table)");
  expectRow(aliasEngine, "moved", "SC engine file (version comment or alias table)");
  expectRow(whole, "moved", "file is entirely an SC block");
  expectRow(almost, "moved", "file is entirely an SC block");
  EXPECT_EQ(rowFor(rs, upper), nullptr);
  EXPECT_EQ(rowFor(rs, clean), nullptr);
  EXPECT_EQ(rs.size(), 7u);

  // Infected files stay as they were; the moved ones are gone.
  EXPECT_EQ(sha256Hex(test::readFile(legit)), legitSHA);
  EXPECT_EQ(test::readFile(unmatched), unmatchedText);
  EXPECT_EQ(rowFor(rs, legit)->SHA, legitSHA);
  EXPECT_TRUE(test::exists(inert));
  EXPECT_FALSE(test::exists(engine));
  EXPECT_FALSE(test::exists(whole));
  EXPECT_FALSE(test::exists(aliasEngine));

  // The infected list holds legit then unmatched; moved counts two engine files and two
  // whole-block files, and the checked paths, inert included, are marked handled.
  ASSERT_EQ(t.r.infected.size(), 2u);
  EXPECT_EQ(t.r.infected[0].Path, legit);
  EXPECT_EQ(t.r.infected[1].Path, unmatched);
  EXPECT_EQ(t.r.moved, 4);
  for (const auto& p : {inert, legit, unmatched, engine, whole}) EXPECT_TRUE(isHandled(t.r, p));

  // A second pass of the same run leaves everything alone.
  markerScan(t.r, root);
  EXPECT_EQ(rows(t).size(), 7u);
  EXPECT_EQ(t.r.infected.size(), 2u);
}

// big is padded to exactly markerFileLimit bytes and still judged, while one byte more skips the
// file; the path in detect.self is never judged despite its marker, leaving one row.
TEST_F(MarkerScan, SizeLimitAndSelf) {
  const std::string atLimit = root + "/at.php";
  const std::string over = root + "/over.php";
  const std::string self = root + "/self.php";
  std::string big = "<?php $_sc_fam = 1;\n";
  big.resize(markerFileLimit, ' ');
  test::writeFile(atLimit, big);
  big.push_back(' ');
  test::writeFile(over, big);
  test::writeFile(self, "<?php $_sc_fam = 1; echo 'a long enough file';\n");

  test::testRun t(dir.path());
  t.r.detect.self = self;
  markerScan(t.r, root);
  auto rs = rows(t);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Path, atLimit);
  EXPECT_EQ(rs[0].Action, "infected");
}

// A handled directory covers the files below it: disinfect on root/legit.php writes no row and
// lists nothing as infected.
TEST_F(MarkerScan, DisinfectSkipsHandledPaths) {
  const std::string legit = root + "/legit.php";
  test::writeFile(legit, "<?php $_sc_fam = 1; echo 'a long enough file';\n");
  test::testRun t(dir.path());
  t.r.quarantine.handled.insert(root);
  disinfect(t.r, legit, test::readFile(legit));
  EXPECT_TRUE(rows(t).empty());
  EXPECT_TRUE(t.r.infected.empty());
}

// The rows of a judged file carry the digest of the bytes that were judged; a file that has
// since changed size gets none rather than the digest of what is there now.
TEST_F(MarkerScan, RowDigestIsOfTheJudgedContent) {
  const std::string legit = root + "/legit.php";
  const std::string inert = root + "/inert.php";
  const std::string judged = "<?php $_sc_fam = 1; echo 'a long enough file';\n";
  const std::string inertText =
      "<?php\n/* SC_AB_BEGIN:k1 */\n// gone\n/* SC_AB_END:k1 */\necho 1;\n";
  std::string onDisk = judged;
  onDisk[7] = 'X';  // same size, other bytes
  test::writeFile(legit, onDisk);
  // inert on disk is 4 bytes longer than the judged text, so its row gets "-" as digest while Size
  // reports the current length.
  test::writeFile(inert, inertText + "more");
  test::testRun t(dir.path());
  disinfect(t.r, legit, judged);
  disinfect(t.r, inert, inertText);
  auto rs = rows(t);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Action, "infected");
  EXPECT_EQ(rs[0].SHA, sha256Hex(judged));
  EXPECT_EQ(rs[0].Size, std::to_string(judged.size()));
  ASSERT_EQ(t.r.infected.size(), 1u);
  EXPECT_EQ(t.r.infected[0].SHA, sha256Hex(judged));
  EXPECT_EQ(rs[1].Action, "skipped-inert");
  EXPECT_EQ(rs[1].SHA, "-");
  EXPECT_EQ(rs[1].Size, std::to_string(inertText.size() + 4));
}

// A file is a target when its content has an SC marker, when it is or lies in a .sc_ directory
// with eight hex digits even if missing, or when its name fits: a hidden eight-hex-digit .php,
// even as a link, or a six-hex-digit .php under wp-content. A directory named .php is not, and
// anything under a handled path is.
TEST(IsSCTarget, Cases) {
  test::tempDir dir;
  test::testRun t(dir.path());
  const std::string marked = dir / "marked.php";
  const std::string plain = dir / "plain.php";
  const std::string scDir = dir / ".sc_0a1b2c3d";
  test::writeFile(marked, "<?php /* SC_WC */");
  test::writeFile(plain, "<?php echo 1;");
  test::mkdirs(scDir);
  test::mkdirs(dir / "dir.php");
  ASSERT_EQ(::symlink(marked.c_str(), (dir / "link.php").c_str()), 0);
  ASSERT_EQ(::symlink(marked.c_str(), (dir / ".0a1b2c3d.php").c_str()), 0);

  const std::vector<std::pair<std::string, bool>> cases = {
      {marked, true},
      {plain, false},
      {dir / "missing.php", false},
      {scDir + "/ldr.php", true},  // missing, but through a payload directory
      {scDir, true},
      {dir / "dir.php", false},
      {dir / "link.php", false},      // a link is never read, and its name says nothing
      {dir / ".0a1b2c3d.php", true},  // a link named like a hidden hex loader
      {"/nonexistent/wp-content/0a1b2c.php", true},
      {"/nonexistent/wp-content/0a1b2.php", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isSCTarget(t.r, path), want) << path;

  t.r.quarantine.handled.insert(dir / "done");
  EXPECT_TRUE(isSCTarget(t.r, dir / "done/plain.php"));
}

// What this run has handled counts, except the verdict that a file's SC blocks are emptied:
// such a file is legitimate, wherever the content scan put it.
TEST(IsSCTarget, HandledAndInert) {
  test::tempDir dir;
  test::testRun t(dir.path(), /*apply=*/false);
  const std::string inertText =
      "<?php\n/* SC_AB_BEGIN:1 */\n// emptied\n/* SC_AB_END:1 */\nok();\n";
  const std::string inert = dir / "waf/guard.php";
  const std::string inertInTakenDir = dir / "taken/guard.php";
  const std::string named = dir / "named.php";
  test::writeFile(inert, inertText);
  test::writeFile(inertInTakenDir, inertText);
  test::writeFile(named, "<?php echo 1;");

  // disinfect in a dry run still marks the inert file handled, but its emptied-block verdict keeps
  // it from being a target.
  disinfect(t.r, inert, inertText);
  ASSERT_TRUE(isHandled(t.r, inert));
  EXPECT_FALSE(isSCTarget(t.r, inert));
  // A dry run's would-move: the directory goes, and the file with it.
  t.r.quarantine.handled.insert(dir / "taken");
  EXPECT_TRUE(isSCTarget(t.r, inertInTakenDir));
  // Judged SC by its name, left in place by a dry run.
  t.r.quarantine.handled.insert(named);
  EXPECT_TRUE(isSCTarget(t.r, named));
}

// A regular file on disk is read whole; every other kind of path, and each of the special files
// below, yields nullopt.
TEST(ReadPrependTarget, OnlyRegularFilesOnDisks) {
  test::tempDir dir;
  test::testRun t(dir.path());
  const std::string plain = dir / "plain.php";
  test::writeFile(plain, "<?php echo 1;");
  ASSERT_EQ(::symlink(plain.c_str(), (dir / "link.php").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.php").c_str(), 0644), 0);

  EXPECT_EQ(readPrependTarget(t.r, plain), "<?php echo 1;");
  // proc and sysfs files are regular files to stat; their filesystem gives them away.
  for (const std::string& path :
       {dir / "link.php", dir / "fifo.php", dir / "missing.php", dir.path(),
        std::string("/proc/self/status"), std::string("/proc/self/cmdline"),
        std::string("/sys/kernel/uevent_seqnum"), std::string("/dev/null")}) {
    EXPECT_EQ(readPrependTarget(t.r, path), std::nullopt) << path;
  }

  // The in-memory filesystem has no descriptor to ask; its files are read as they are.
  auto mem = std::make_shared<test::memFilesystem>();
  mem->put("/srv/t.php", "<?php $_sc_fam = 1;");
  // One byte over markerFileLimit, so this file is refused; symlink returns an error value that is
  // empty on success.
  mem->put("/srv/big.php", std::string(markerFileLimit + 1, ' '));
  ASSERT_FALSE(mem->symlink("/srv/t.php", "/srv/l.php"));
  t.r.fs = mem;
  EXPECT_EQ(readPrependTarget(t.r, "/srv/t.php"), "<?php $_sc_fam = 1;");
  EXPECT_EQ(readPrependTarget(t.r, "/srv/big.php"), std::nullopt);
  EXPECT_EQ(readPrependTarget(t.r, "/srv/l.php"), std::nullopt);
  // isSCTarget finds the $_sc_fam marker by reading through r.fs, here the in-memory filesystem.
  EXPECT_TRUE(isSCTarget(t.r, "/srv/t.php"));
}

}  // namespace
}  // namespace ks
