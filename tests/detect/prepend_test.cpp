/*
 * Tests the removal of auto_prepend_file settings that load SC code from .htaccess, .user.ini and
 * php.ini files. removePrependLines is checked on its own: which lines and emptied IfModule
 * wrappers go, how values are resolved against a directory, and where each kind of file ends a
 * line. prependScan walks a tree, reads and judges each named target, and strips the files that
 * name SC ones. fixPrepend keeps a copy of one file, rewrites it in place and records a row, and
 * it is also driven directly with a status taken beforehand. slotGuard swaps the clock, statfs,
 * data copy and rewrite hook to force low space, an exceeded budget, a failed backup and an edit
 * made during the strip. Other cases check what is never read: kernel files, links, FIFOs,
 * oversized files, targets beyond the first 64 of a file, and any target a second time in a run.
 */
#include "scrubber/detect/prepend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/detect/markers.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

// One removePrependLines case: the input, the kind of file that decides line ends and syntax, and
// the expected output.
struct linesCase {
  const char* name;
  configKind kind;
  std::string in;
  // Absolute target paths; a line goes only if its own value names one of them.
  std::set<std::string> targets;
  std::string want;
};

TEST(RemovePrependLines, Cases) {
  // An IfModule wrapper left holding only blank lines goes, whatever the case or spacing of its
  // closing tag. An empty wrapper goes even when no target is involved. Only the inner wrapper of
  // a nested pair goes, and an opening line with more text on it is no wrapper. php_flag lines and
  // lines commented with ';' or '#' stay, and the ini key matches in any case.
  const std::vector<linesCase> cases = {
      {"wrapper with CRLF lines",
       configKind::htaccess,
       "RewriteEngine On\r\n<IfModule mod_php7.c>\r\n  php_value auto_prepend_file "
       "/home/u/public_html/wp-content/0a1b2c3d.php\r\n</IfModule>\r\nOptions -Indexes\r\n",
       {"/home/u/public_html/wp-content/0a1b2c3d.php"},
       "RewriteEngine On\r\nOptions -Indexes\r\n"},
      {"blank lines inside the wrapper go with it",
       configKind::htaccess,
       "<IfModule x>\n\n \t\nphp_admin_value auto_prepend_file /a/t.php\n  </ifmodule>  \nz",
       {"/a/t.php"},
       "z"},
      {"nested wrappers lose only the inner one",
       configKind::htaccess,
       "<IfModule a>\n<IfModule b>\nphp_value auto_prepend_file /x/t.php\n</IfModule>\n"
       "</IfModule>\n",
       {"/x/t.php"},
       "<IfModule a>\n</IfModule>\n"},
      {"an empty wrapper elsewhere goes too",
       configKind::htaccess,
       "<IfModule a>\r\n</IfModule>\r\nx\r\n",
       {},
       "x\r\n"},
      {"ini form, last line without a line end",
       configKind::ini,
       "a = 1\nAUTO_PREPEND_FILE = \"t.php\"",
       {"/x/t.php"},
       "a = 1\n"},
      {"other settings stay",
       configKind::htaccess,
       "php_flag auto_prepend_file /x/t.php\nphp_value auto_prepend_file /x/other.php\n"
       "; auto_prepend_file = /x/t.php\n# php_value auto_prepend_file /x/t.php\n",
       {"/x/t.php"},
       "php_flag auto_prepend_file /x/t.php\nphp_value auto_prepend_file /x/other.php\n"
       "; auto_prepend_file = /x/t.php\n# php_value auto_prepend_file /x/t.php\n"},
      {"a wrapper with other content stays",
       configKind::htaccess,
       "<IfModule a>\nphp_value auto_prepend_file /x/t.php\nphp_value memory_limit 1G\n"
       "</IfModule>\n",
       {"/x/t.php"},
       "<IfModule a>\nphp_value memory_limit 1G\n</IfModule>\n"},
      {"an opening line with more on it is no wrapper",
       configKind::htaccess,
       "<IfModule a> x\nphp_value auto_prepend_file /x/t.php\n</IfModule>\n",
       {"/x/t.php"},
       "<IfModule a> x\n</IfModule>\n"},
      // A line goes only when its own value names a target, in the spelling the scan judges.
      {"a longer name that holds the target's stays",
       configKind::htaccess,
       "php_value auto_prepend_file /x/wordfence-waf.php\nphp_value auto_prepend_file /x/waf.php\n",
       {"/x/waf.php"},
       "php_value auto_prepend_file /x/wordfence-waf.php\n"},
      {"a one-letter target drops no other line",
       configKind::ini,
       "auto_prepend_file = /x/data.php\nauto_prepend_file = /x/a\nmax_input_vars = 3000\n",
       {"/x/a"},
       "auto_prepend_file = /x/data.php\nmax_input_vars = 3000\n"},
      {"other spellings of the target go",
       configKind::ini,
       "auto_prepend_file = waf.php\nauto_prepend_file = './waf.php'\n"
       "auto_prepend_file = \"/x//waf.php\"\nauto_prepend_file=/x/sub/../waf.php\nk = v\n",
       {"/x/waf.php"},
       "k = v\n"},
      {"the same name elsewhere stays",
       configKind::ini,
       "auto_prepend_file = /y/waf.php\nauto_prepend_file = ../waf.php\n"
       "auto_prepend_file = sub/waf.php\n",
       {"/x/waf.php"},
       "auto_prepend_file = /y/waf.php\nauto_prepend_file = ../waf.php\n"
       "auto_prepend_file = sub/waf.php\n"},
      {"a target named later on the line does not count",
       configKind::htaccess,
       "php_value auto_prepend_file /x/ok.php # auto_prepend_file /x/waf.php\n",
       {"/x/waf.php"},
       "php_value auto_prepend_file /x/ok.php # auto_prepend_file /x/waf.php\n"},
  };
  // "/x" is the directory that relative values resolve against. So "waf.php", "./waf.php",
  // "/x//waf.php" and "/x/sub/../waf.php" all name /x/waf.php and go, while "/y/waf.php",
  // "../waf.php" and "sub/waf.php" name other files and stay.
  for (const auto& c : cases)
    EXPECT_EQ(removePrependLines(c.in, c.targets, "/x", c.kind), c.want) << c.name;
}

// Where a line ends is the reader's choice: PHP's INI scanner ends one at CR, LF or CR LF,
// Apache only at LF (a CR before it belongs to it). Every remaining byte stays as it was.
TEST(RemovePrependLines, LineEndsByKind) {
  // a and b are plain ini settings, and s is the ini setting that names the target.
  const std::string a = "a = 1", b = "b = 2", s = "auto_prepend_file = /x/t.php";
  // h and w are plain .htaccess lines, and p is the directive that names the target.
  const std::string h = "Options -Indexes", w = "RewriteEngine On",
                    p = "php_value auto_prepend_file /x/t.php";
  const std::string open = "<IfModule mod_php.c>", close = "</IfModule>";
  const auto ini = configKind::ini, ht = configKind::htaccess;
  // A removed line takes its own line end with it, so in "ini mixed, middle" the CR LF after s
  // goes and the CR after a stays. For .htaccess a line runs to LF, so "p\rh\r\n" is one line that
  // begins with the directive and goes whole.
  const std::vector<linesCase> cases = {
      {"ini LF, first", ini, s + "\n" + a + "\n" + b + "\n", {}, a + "\n" + b + "\n"},
      {"ini LF, middle", ini, a + "\n" + s + "\n" + b + "\n", {}, a + "\n" + b + "\n"},
      {"ini LF, last without an end", ini, a + "\n" + b + "\n" + s, {}, a + "\n" + b + "\n"},
      {"ini CRLF, first", ini, s + "\r\n" + a + "\r\n" + b + "\r\n", {}, a + "\r\n" + b + "\r\n"},
      {"ini CRLF, middle", ini, a + "\r\n" + s + "\r\n" + b + "\r\n", {}, a + "\r\n" + b + "\r\n"},
      {"ini CRLF, last", ini, a + "\r\n" + b + "\r\n" + s + "\r\n", {}, a + "\r\n" + b + "\r\n"},
      {"ini CR, first", ini, s + "\r" + a + "\r" + b + "\r", {}, a + "\r" + b + "\r"},
      {"ini CR, middle", ini, a + "\r" + s + "\r" + b + "\r", {}, a + "\r" + b + "\r"},
      {"ini CR, last", ini, a + "\r" + b + "\r" + s + "\r", {}, a + "\r" + b + "\r"},
      {"ini mixed, first", ini, s + "\r" + a + "\r\n" + b + "\n", {}, a + "\r\n" + b + "\n"},
      {"ini mixed, middle", ini, a + "\r" + s + "\r\n" + b + "\n", {}, a + "\r" + b + "\n"},
      {"ini mixed, last", ini, a + "\r" + b + "\r\n" + s + "\n", {}, a + "\r" + b + "\r\n"},
      {"ini LF CR is two line ends", ini, a + "\n\r" + s + "\r" + b, {}, a + "\n\r" + b},
      {"htaccess LF, first", ht, p + "\n" + h + "\n" + w + "\n", {}, h + "\n" + w + "\n"},
      {"htaccess LF, middle", ht, h + "\n" + p + "\n" + w + "\n", {}, h + "\n" + w + "\n"},
      {"htaccess LF, last without an end", ht, h + "\n" + w + "\n" + p, {}, h + "\n" + w + "\n"},
      {"htaccess CRLF, first",
       ht,
       p + "\r\n" + h + "\r\n" + w + "\r\n",
       {},
       h + "\r\n" + w + "\r\n"},
      {"htaccess CRLF, middle",
       ht,
       h + "\r\n" + p + "\r\n" + w + "\r\n",
       {},
       h + "\r\n" + w + "\r\n"},
      {"htaccess CRLF, last",
       ht,
       h + "\r\n" + w + "\r\n" + p + "\r\n",
       {},
       h + "\r\n" + w + "\r\n"},
      // A CR-only file is one line to Apache, and that line is the directive.
      {"htaccess CR, first", ht, p + "\r" + h + "\r" + w + "\r", {}, ""},
      // Here the directive does not begin a line: Apache never sets it.
      {"htaccess CR, middle",
       ht,
       h + "\r" + p + "\r" + w + "\r",
       {},
       h + "\r" + p + "\r" + w + "\r"},
      {"htaccess CR, last", ht, h + "\r" + w + "\r" + p + "\r", {}, h + "\r" + w + "\r" + p + "\r"},
      {"htaccess mixed, first", ht, p + "\r" + h + "\r\n" + w + "\n", {}, w + "\n"},
      {"htaccess mixed, middle",
       ht,
       h + "\r" + p + "\r\n" + w + "\n",
       {},
       h + "\r" + p + "\r\n" + w + "\n"},
      {"htaccess mixed, last", ht, h + "\r" + w + "\r\n" + p + "\n", {}, h + "\r" + w + "\r\n"},
      {"htaccess wrapper, LF", ht, open + "\n" + p + "\n" + close + "\n" + w + "\n", {}, w + "\n"},
      {"htaccess wrapper, CRLF",
       ht,
       open + "\r\n" + p + "\r\n" + close + "\r\n" + w + "\r\n",
       {},
       w + "\r\n"},
      {"htaccess wrapper, CR",
       ht,
       open + "\r" + p + "\r" + close + "\r" + w + "\r",
       {},
       open + "\r" + p + "\r" + close + "\r" + w + "\r"},
      {"htaccess wrapper, mixed",
       ht,
       open + "\r\n" + p + "\n" + close + "\r\n" + w + "\r",
       {},
       w + "\r"},
  };
  // Every case passes the same target, ignoring the case's own target set.
  for (const auto& c : cases)
    EXPECT_EQ(removePrependLines(c.in, {"/x/t.php"}, "/x", c.kind), c.want) << c.name;
}

// Each test builds its tree under root inside a fresh temporary directory.
class PrependScan : public ::testing::Test {
 protected:
  test::tempDir dir;
  std::string root = dir / "public_html";

  // The first row for path, or nullptr when there is none.
  static const manifestEntry* rowFor(const std::vector<manifestEntry>& rs,
                                     const std::string& path) {
    for (const auto& e : rs)
      if (e.Path == path) return &e;
    return nullptr;
  }
  // Uses lstat, so a link's own inode is returned; a failed call leaves 0.
  static ino_t inode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
  }
};

// prependScan removes the wrapper with its directive, keeps CRLF line ends, reports the removal,
// and records one row whose SHA and kept copy match the original.
TEST_F(PrependScan, HtaccessWrapperRemovedAndBackedUp) {
  const std::string ht = root + "/.htaccess";
  const std::string target = "/home/u/public_html/wp-content/0a1b2c3d.php";
  const std::string old =
      "# BEGIN WordPress\r\nRewriteEngine On\r\n<IfModule mod_php.c>\r\n"
      "php_value auto_prepend_file " +
      target + "\r\n</IfModule>\r\nRewriteRule . /index.php [L]\r\n";
  test::writeFile(ht, old);
  ino_t before = inode(ht);

  test::testRun t(dir.path());
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ht),
            "# BEGIN WordPress\r\nRewriteEngine On\r\nRewriteRule . /index.php [L]\r\n");
  // The file keeps its inode, so it is rewritten in place rather than replaced.
  EXPECT_EQ(inode(ht), before);
  EXPECT_NE(t.out.str().find("  auto_prepend_file -> " + target + " removed from " + ht + "\n"),
            std::string::npos)
      << t.out.str();
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Action, "stripped");
  EXPECT_EQ(rs[0].Reason, "SC auto_prepend_file loader removed, original backed up");
  EXPECT_EQ(rs[0].Path, ht);
  EXPECT_EQ(rs[0].SHA, sha256Hex(old));
  // Blob is the path of the kept copy, which holds the original bytes.
  EXPECT_EQ(test::readFile(rs[0].Blob), old);
  EXPECT_EQ(t.r.stripped, 1);
  EXPECT_TRUE(isHandled(t.r, ht));
  EXPECT_TRUE(t.r.errs.empty());
}

// The relative target x.php resolves against the directory of the .user.ini, and its content is
// judged SC.
TEST_F(PrependScan, UserIniRelativeTargetDryRun) {
  const std::string ini = root + "/.user.ini";
  const std::string old = "memory_limit = 256M\nauto_prepend_file = \"x.php\"\n";
  test::writeFile(ini, old);
  test::writeFile(root + "/x.php", "<?php /* SCV:1.2 */ include '/tmp/.sc_0a1b2c3d/l';");

  // A dry run leaves the file alone but still prints the would-be action and counts it as
  // stripped.
  test::testRun t(dir.path(), /*apply=*/false);
  t.r.opt.verbose = true;
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ini), old);
  std::string out = t.out.str();
  EXPECT_NE(
      out.find("  auto_prepend_file -> " + root + "/x.php would be removed from " + ini + "\n"),
      std::string::npos)
      << out;
  // Verbose output includes the row itself, with tab-separated Action, Reason and Path.
  EXPECT_NE(out.find("would-strip\tSC auto_prepend_file loader removed, original backed up\t" +
                     ini + "\t"),
            std::string::npos)
      << out;
  EXPECT_EQ(t.r.stripped, 1);

  // An owner without clean-up: the line says it stays, and why, in either mode.
  for (bool apply : {false, true}) {
    test::testRun u(dir.path() + (apply ? "/a" : "/d"), apply);
    // With the gate's global action set to ignore, the owner has no clean-up enabled.
    u.r.gate->globalAction = "ignore";
    prependScan(u.r, root);
    EXPECT_EQ(test::readFile(ini), old);
    EXPECT_NE(u.out.str().find("  auto_prepend_file -> " + root + "/x.php left in " + ini +
                               ": clean-up is not enabled for its owner\n"),
              std::string::npos)
        << u.out.str();
    EXPECT_EQ(u.out.str().find("removed from"), std::string::npos) << u.out.str();
  }
}

// A commented-out setting names an SC-looking path but sets nothing. The output says it stays, and
// there is no row, no strip and no handled mark.
TEST_F(PrependScan, CommentedOutSettingIsSaidToStay) {
  const std::string ini = root + "/.user.ini";
  const std::string old = "; auto_prepend_file = /srv/x/.sc_0a1b2c3d/l.php\n";
  test::writeFile(ini, old);

  test::testRun t(dir.path());
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ini), old);
  EXPECT_NE(t.out.str().find("  auto_prepend_file -> /srv/x/.sc_0a1b2c3d/l.php left in " + ini +
                             ": no active setting names it\n"),
            std::string::npos)
      << t.out.str();
  EXPECT_TRUE(parseManifest(t.manifestText()).empty());
  EXPECT_EQ(t.r.stripped, 0);
  EXPECT_FALSE(isHandled(t.r, ini));
}

// A clean file that shares an SC target's base name keeps its line.
TEST_F(PrependScan, TwoSettingsAndASameNamedCleanFile) {
  const std::string ini = root + "/php.ini";
  const std::string clean = dir / "clean/a.php";
  test::writeFile(clean, "<?php echo 'legitimate';\n");
  test::writeFile(dir / "plain.php", "<?php echo 'legitimate';\n");
  const std::string old =
      "memory_limit = 128M\n"
      "auto_prepend_file=/srv/x/.sc_0a1b2c3d/a.php\n"
      "php_value auto_prepend_file '/srv/y/wp-content/abcdef12.php'\n"
      "auto_prepend_file = " +
      clean +
      "\n"
      "auto_prepend_file = " +
      dir / "plain.php" +
      "\n"
      "upload_max_filesize = 8M\n";
  test::writeFile(ini, old);

  test::testRun t(dir.path());
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ini), "memory_limit = 128M\nauto_prepend_file = " + clean +
                                     "\nauto_prepend_file = " + dir / "plain.php" +
                                     "\nupload_max_filesize = 8M\n");
  std::string out = t.out.str();
  EXPECT_NE(out.find("-> /srv/x/.sc_0a1b2c3d/a.php removed from"), std::string::npos);
  EXPECT_NE(out.find("-> /srv/y/wp-content/abcdef12.php removed from"), std::string::npos);
  EXPECT_EQ(out.find("-> " + clean), std::string::npos);
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  // One row for the file, however many of its settings went.
  EXPECT_EQ(rs[0].Action, "stripped");
  EXPECT_EQ(t.r.stripped, 1);
}

// An SC loader named like the firewall's own: the firewall's line, whose name holds "waf.php",
// stays with its wrapper.
TEST_F(PrependScan, WordfenceLoaderBesideAnSCWaf) {
  const std::string ht = root + "/.htaccess";
  const std::string sc = root + "/wp-content/waf.php";
  test::writeFile(root + "/wordfence-waf.php",
                  "<?php include 'wp-content/plugins/wordfence/waf/bootstrap.php';\n");
  test::writeFile(sc, "<?php /* SCV:1.2 */ include '/tmp/.sc_0a1b2c3d/l';");
  const std::string firewall =
      "# Wordfence WAF\n<IfModule mod_php7.c>\n"
      "php_value auto_prepend_file '" +
      root + "/wordfence-waf.php'\n</IfModule>\n";
  test::writeFile(ht, firewall + "<IfModule mod_php.c>\nphp_value auto_prepend_file " + sc +
                          "\n</IfModule>\nphp_value auto_prepend_file " + root +
                          "/wp-content//waf.php\n");

  test::testRun t(dir.path());
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ht), firewall);
  // The firewall's line is never mentioned in the output.
  EXPECT_EQ(t.out.str().find("wordfence-waf.php"), std::string::npos) << t.out.str();
  EXPECT_NE(t.out.str().find("  auto_prepend_file -> " + sc + " removed from " + ht + "\n"),
            std::string::npos)
      << t.out.str();
  EXPECT_EQ(t.r.stripped, 1);
}

// An owner's directory named to forge lines of the log: every name is printed escaped.
TEST_F(PrependScan, NamesWithLineFeedsArePrintedEscaped) {
  // A directory name with LFs that, printed raw, would forge a summary line and a manifest line.
  const std::string site = root + "/x\n== summary: moved=0\nmanifest: /dev/null";
  const std::string ini = site + "/.user.ini";
  test::writeFile(ini, "auto_prepend_file = \"x.php\"\n");
  test::writeFile(site + "/x.php", "<?php /* SCV:1.2 */ include '/tmp/.sc_0a1b2c3d/l';");

  test::testRun t(dir.path());
  t.r.opt.verbose = true;
  prependScan(t.r, root);

  EXPECT_EQ(t.r.stripped, 1);
  // Every name in the output is shown in its escaped form.
  const std::string shown = tsvEscape(site);
  EXPECT_NE(t.out.str().find("  auto_prepend_file -> " + shown + "/x.php removed from " + shown +
                             "/.user.ini\n"),
            std::string::npos)
      << t.out.str();
  // No output line may begin with a forged prefix.
  for (const std::string& line : test::splitLines(t.out.str())) {
    EXPECT_FALSE(startsWith(line, "== summary")) << t.out.str();
    EXPECT_FALSE(startsWith(line, "manifest:")) << t.out.str();
  }
}

// .HTACCESS and user.ini are not the names examined. php.ini, one byte above prependFileLimit, is
// not read. sub/php.ini, exactly at the limit, is read and stripped.
TEST_F(PrependScan, NamesAndSizesNotExamined) {
  const std::string line = "auto_prepend_file = /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(root + "/.HTACCESS", line);
  test::writeFile(root + "/user.ini", line);
  std::string big = line;
  big.resize(prependFileLimit + 1, '\n');
  test::writeFile(root + "/php.ini", big);
  std::string fits = line;
  fits.resize(prependFileLimit, '\n');
  // Padded with LFs up to exactly prependFileLimit bytes.
  test::writeFile(root + "/sub/php.ini", fits);

  test::testRun t(dir.path());
  prependScan(t.r, root);
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Path, root + "/sub/php.ini");
  EXPECT_EQ(test::readFile(root + "/php.ini"), big);
  // Removing the setting leaves only the padding: prependFileLimit - line.size() LFs.
  EXPECT_EQ(test::readFile(root + "/sub/php.ini"),
            std::string(prependFileLimit - line.size(), '\n'));
}

// An owner whose default action is report gets a skipped-no-cleanup row, and the reason names the
// owner and its action.
TEST_F(PrependScan, OwnerNotEnabled) {
  const std::string ht = root + "/.htaccess";
  const std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(ht, old);
  test::testRun t(dir.path());
  t.r.gate->globalAction = "report";
  prependScan(t.r, root);
  EXPECT_EQ(test::readFile(ht), old);
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Action, "skipped-no-cleanup");
  EXPECT_EQ(rs[0].Reason, "SC auto_prepend_file loader [owner root: default_action=report]");
  EXPECT_EQ(t.r.stripped, 0);
}

TEST_F(PrependScan, BelowTheFloor) {
  const std::string ht = root + "/.htaccess";
  const std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(ht, old);
  test::testRun t(dir.path());
  // statfs reports 1024 bytes free of 1 TiB, below any floor.
  slotGuard g(slots::statfs, [](const std::string&) {
    statfsResult res;
    res.avail = 1024;
    res.total = uint64_t{1} << 40;
    return res;
  });
  prependScan(t.r, root);
  EXPECT_EQ(test::readFile(ht), old);
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Action, "skipped-no-space");
  EXPECT_EQ(rs[0].Reason,
            "SC auto_prepend_file loader [quarantine filesystem below the free-space floor]");
  // Short space is counted but is not an error of the run.
  EXPECT_EQ(t.r.noSpace, 1);
  EXPECT_EQ(t.r.stripped, 0);
  EXPECT_TRUE(t.r.errs.empty());
}

// A loader line in a file whose copy cannot be kept is not cut out: above the store limit the
// file is left for the scanner as an error of the run; cut by the budget while its copy is made,
// it is left for the next run with a warning.
TEST_F(PrependScan, FileWhoseCopyCannotBeKeptStays) {
  const std::string ht = root + "/.htaccess";
  std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  while (old.size() <= (1u << 20)) old += "# padding\n";
  test::writeFile(ht, old);
  {
    SCOPED_TRACE("above the store limit");
    test::testRun t(dir.path());
    t.r.quarantine.maxStoreSize = 1 << 20;
    auto [seen, err] = t.r.fs->lstat(ht);
    ASSERT_FALSE(err);
    // seen is the file's own current status, so only the size or the budget stands in the way.
    fixPrepend(t.r, ht, old, &seen);
    EXPECT_TRUE(test::readFile(ht) == old);
    auto rs = parseManifest(t.manifestText());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Action, "skipped-too-large");
    // The file is listed as too large and also counted as an error.
    EXPECT_EQ(t.r.quarantine.tooLarge, std::vector<std::string>{ht});
    EXPECT_EQ(t.r.errs.size(), 1u);
    EXPECT_EQ(t.r.stripped, 0);
  }
  {
    SCOPED_TRACE("cut by the budget");
    test::testRun t(dir.path());
    auto [seen, err] = t.r.fs->lstat(ht);
    ASSERT_FALSE(err);
    const steadyPoint t0 = slots::steadyNow();
    int ticks = 0;
    // Each reading of the clock returns one second more than the last, so the deadline three
    // seconds on passes after a few readings, wherever they fall inside the copy.
    slotGuard clock(slots::steadyNow, [&] { return t0 + std::chrono::seconds(ticks++); });
    t.r.scanDeadline = t0 + std::chrono::seconds(3);
    fixPrepend(t.r, ht, old, &seen);
    EXPECT_TRUE(test::readFile(ht) == old);
    EXPECT_TRUE(parseManifest(t.manifestText()).empty());
    EXPECT_TRUE(t.r.errs.empty());
    // Cut by the budget: no row and no error, only the budget flag and a warning.
    EXPECT_TRUE(t.r.budgetExceeded);
    EXPECT_NE(t.out.str().find("WARNING: quarantine " + ht +
                               ": the time budget ran out while its copy was stored; it is "
                               "cleaned by the next run\n"),
              std::string::npos)
        << t.out.str();
    EXPECT_EQ(t.r.stripped, 0);
  }
}

// fixPrepend compares seen with the file it is about to rewrite, and a status taken from another
// file makes it refuse with an error.
TEST_F(PrependScan, FileReplacedSinceTheScanIsNotWritten) {
  const std::string ht = root + "/.htaccess";
  const std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(ht, old);
  test::writeFile(root + "/other", "x");
  test::testRun t(dir.path());
  auto [seen, err] = t.r.fs->lstat(root + "/other");
  ASSERT_FALSE(err);

  // old matches the file, so the refusal comes from the status alone.
  fixPrepend(t.r, ht, old, &seen);

  EXPECT_EQ(test::readFile(ht), old);
  ASSERT_EQ(t.r.errs.size(), 1u);
  EXPECT_EQ(t.r.errs[0].text(),
            "write " + ht + ": " + ht + ": changed since it was scanned, refusing to rewrite");
  EXPECT_TRUE(parseManifest(t.manifestText()).empty());
  EXPECT_EQ(t.r.stripped, 0);
}

// The site rewrites its .htaccess in place (as WordPress does) while the line is being taken
// out: before the copy is kept, or between the copy and the rewrite. Either edit survives in
// the file, no row claims a strip, and the next run judges the file anew.
TEST_F(PrependScan, AnEditMadeInPlaceDuringTheStripIsNeverLost) {
  const std::string ht = root + "/.htaccess";
  const std::string old =
      "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\nRewriteEngine On\n";
  const std::string edit = "# BEGIN WordPress (rewritten by the site)\n";
  struct window {
    const char* name;
    bool afterBackup;
  };
  for (const window& w : {window{"before the copy", false}, window{"after the copy", true}}) {
    SCOPED_TRACE(w.name);
    test::writeFile(ht, old);
    test::testRun t(dir.path());
    auto [seen, err] = t.r.fs->lstat(ht);
    ASSERT_FALSE(err);
    // An outside writer appends to the same inode.
    auto appendEdit = [&] {
      // printf '%s' writes the edit verbatim, and >> appends to the existing inode instead of
      // replacing the file.
      ASSERT_EQ(std::system(("printf '%s' '" + edit + "' >> '" + ht + "'").c_str()), 0);
    };
    if (!w.afterBackup) appendEdit();
    // rewriteBegins fires between keeping the copy and rewriting; the edit is made there only in
    // the second window.
    slotGuard g(slots::rewriteBegins, [&](const std::string&) {
      if (w.afterBackup) appendEdit();
    });
    fixPrepend(t.r, ht, old, &seen);

    EXPECT_EQ(test::readFile(ht), old + edit);
    // The inode is still the one that was judged, so the file was never replaced.
    EXPECT_EQ(inode(ht), seen.ino);
    ASSERT_EQ(t.r.errs.size(), 1u);
    EXPECT_EQ(t.r.errs[0].text(),
              "strip " + ht + ": source changed since it was judged, left for the next run");
    EXPECT_TRUE(parseManifest(t.manifestText()).empty());
    EXPECT_EQ(t.r.stripped, 0);
  }
  // Unchanged, the next run strips it.
  test::writeFile(ht, old);
  test::testRun t(dir.path());
  auto [seen, err] = t.r.fs->lstat(ht);
  ASSERT_FALSE(err);
  fixPrepend(t.r, ht, old, &seen);
  // Only the directive and its LF go.
  EXPECT_EQ(test::readFile(ht), "RewriteEngine On\n");
  EXPECT_EQ(t.r.stripped, 1);
}

TEST_F(PrependScan, BackupFailureLeavesTheFile) {
  const std::string ht = root + "/.htaccess";
  const std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(ht, old);
  test::testRun t(dir.path());
  // Every data copy fails with EIO, so the backup cannot be made.
  slotGuard g(slots::copyData, [](file&, file&, const std::function<void(std::string_view)>&) {
    return std::pair<int64_t, error>{0, error::sys("read", EIO)};
  });
  prependScan(t.r, root);
  EXPECT_EQ(test::readFile(ht), old);
  ASSERT_EQ(t.r.errs.size(), 1u);
  // The error names the backup step and the file, which stays untouched and gets no row.
  EXPECT_TRUE(startsWith(t.r.errs[0].text(), "backup " + ht + ": ")) << t.r.errs[0].text();
  EXPECT_TRUE(parseManifest(t.manifestText()).empty());
  EXPECT_EQ(t.r.stripped, 0);
}

// PHP ends an ini line at a lone CR, so both ini files are stripped, whether the setting comes
// first or in the middle. The .htaccess has no LF at all.
TEST_F(PrependScan, CarriageReturnsEndIniLinesNotHtaccessLines) {
  const std::string loader = "/srv/x/.sc_0a1b2c3d/l.php";
  const std::string first = root + "/first/.user.ini";
  const std::string middle = root + "/middle/php.ini";
  const std::string ht = root + "/.htaccess";
  const std::string firstOld =
      "auto_prepend_file = " + loader + "\rmemory_limit = 256M\rupload_max_filesize = 8M\r";
  const std::string middleOld =
      "memory_limit = 256M\rauto_prepend_file=\"" + loader + "\"\rdisplay_errors = Off";
  const std::string htOld =
      "RewriteEngine On\rphp_value auto_prepend_file " + loader + "\rOptions -Indexes\r";
  test::writeFile(first, firstOld);
  test::writeFile(middle, middleOld);
  test::writeFile(ht, htOld);

  test::testRun t(dir.path());
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(first), "memory_limit = 256M\rupload_max_filesize = 8M\r");
  EXPECT_EQ(test::readFile(middle), "memory_limit = 256M\rdisplay_errors = Off");
  // To Apache this is one RewriteEngine line: no directive to remove.
  EXPECT_EQ(test::readFile(ht), htOld);
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 2u);
  ASSERT_NE(rowFor(rs, first), nullptr);
  ASSERT_NE(rowFor(rs, middle), nullptr);
  EXPECT_EQ(test::readFile(rowFor(rs, first)->Blob), firstOld);
  EXPECT_EQ(test::readFile(rowFor(rs, middle)->Blob), middleOld);
  // Two files stripped, each with its original bytes kept.
  EXPECT_EQ(t.r.stripped, 2);
  EXPECT_TRUE(t.r.errs.empty());
}

// A web-application firewall loads its guard through auto_prepend_file; an earlier clean-up
// emptied the SC block planted in that guard. The guard is legitimate now, and so is its line.
TEST_F(PrependScan, EmptiedBlockLeavesALegitimateLoaderAlone) {
  const std::string guard = root + "/waf/guard.php";
  const std::string live = root + "/wp-content/plugins/p/live.php";
  const std::string userIni = root + "/.user.ini";
  const std::string phpIni = root + "/wp-content/php.ini";
  test::writeFile(guard,
                  "<?php\n/* SC_AB_BEGIN:k1 */\n// removed by cleanup\n/* SC_AB_END:k1 */\n"
                  "require '/opt/waf/boot.php';\n");
  test::writeFile(live,
                  "<?php\n/* SC_AB_BEGIN:k1 */eval($_POST['x']);/* SC_AB_END:k1 */\n"
                  "echo 'hello world';\n");
  const std::string userIniOld = "memory_limit = 256M\nauto_prepend_file = " + guard + "\n";
  test::writeFile(userIni, userIniOld);
  test::writeFile(phpIni, "auto_prepend_file = plugins/p/live.php\nmemory_limit = 1G\n");

  test::testRun t(dir.path());
  // The order of the file phase: the content judgement first, then the loaders.
  markerScan(t.r, root);
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(userIni), userIniOld);
  EXPECT_EQ(test::readFile(phpIni), "memory_limit = 1G\n");
  EXPECT_EQ(t.out.str().find("-> " + guard), std::string::npos) << t.out.str();
  auto rs = parseManifest(t.manifestText());
  ASSERT_NE(rowFor(rs, guard), nullptr);
  EXPECT_EQ(rowFor(rs, guard)->Action, "skipped-inert");
  ASSERT_NE(rowFor(rs, live), nullptr);
  EXPECT_EQ(rowFor(rs, live)->Action, "infected");
  ASSERT_NE(rowFor(rs, phpIni), nullptr);
  EXPECT_EQ(rowFor(rs, phpIni)->Action, "stripped");
  EXPECT_EQ(rowFor(rs, userIni), nullptr);
  EXPECT_EQ(t.r.stripped, 1);
}

// A process's argument vector is whatever the process wants it to be; a line naming its
// cmdline file must not be judged by it (nor may any line make root read /proc).
TEST_F(PrependScan, KernelFilesAreNeverRead) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sets its argv[0] to the marker text, so its cmdline file holds that text.
  if (child == 0) {
    ::execlp("sleep", "SC_AUTO_PREPEND", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  bool execed = false;
  // Waits up to 200 × 10 ms = 2 s for the exec to show in the cmdline.
  for (int i = 0; i < 200 && !execed; ++i) {
    execed = test::readFile(cmdline).find("SC_AUTO_PREPEND") != std::string::npos;
    if (!execed) ::usleep(10000);
  }
  const std::string ini = root + "/.user.ini";
  const std::string old =
      "auto_prepend_file = " + cmdline + "\nauto_prepend_file = /proc/self/environ\n";
  test::writeFile(ini, old);

  test::testRun t(dir.path());
  prependScan(t.r, root);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(execed) << "the child's cmdline never showed the marker";
  EXPECT_EQ(test::readFile(ini), old);
  EXPECT_EQ(t.out.str().find("removed from"), std::string::npos) << t.out.str();
  EXPECT_TRUE(parseManifest(t.manifestText()).empty());
}

// What a site's owner can plant for root to read: a link to a root-only file with a marker, a
// FIFO, a sparse file of a terabyte. None of them is read; a sparse file at the limit is.
TEST_F(PrependScan, HostileTargetsAreNotRead) {
  test::testUser u("ksprependatk");
  const std::string secret = dir / "secret/keys.php";
  test::writeFile(secret, "<?php $_sc_fam = 1; // root's own\n", 0600);
  const std::string marker = "<?php $_sc_fam = 1;\n";
  struct planted {
    std::string sub;
    std::function<bool(const std::string&)> make;
    bool removed;
  };
  const std::vector<planted> cases = {
      {"link", [&](const std::string& p) { return ::symlink(secret.c_str(), p.c_str()) == 0; },
       false},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, false},
      {"huge",
       [&](const std::string& p) {
         return test::writeAs(p, marker, O_WRONLY | O_CREAT | O_EXCL) &&
                ::truncate(p.c_str(), int64_t{1} << 40) == 0;
       },
       false},
      {"at-limit",
       [&](const std::string& p) {
         if (!test::writeAs(p, "", O_WRONLY | O_CREAT | O_EXCL)) return false;
         // A hole up to markerFileLimit minus the marker's size; appending the marker makes the
         // file exactly markerFileLimit bytes.
         if (::truncate(p.c_str(), markerFileLimit - static_cast<int64_t>(marker.size())) != 0)
           return false;
         return test::writeAs(p, marker, O_WRONLY | O_APPEND);
       },
       true},
  };
  for (const auto& c : cases) {
    const std::string d = root + "/" + c.sub;
    // Each .user.ini is owned by the planting user and names inc.php relative to its own
    // directory.
    test::writeOwnedFile(root, d + "/.user.ini", "auto_prepend_file = inc.php\n", 0644, u);
    ASSERT_TRUE(test::asUser(u, [&] { return c.make(d + "/inc.php"); })) << c.sub;
  }

  test::testRun t(dir.path());
  prependScan(t.r, root);

  auto rs = parseManifest(t.manifestText());
  for (const auto& c : cases) {
    const std::string ini = root + "/" + c.sub + "/.user.ini";
    // Only the at-limit target is read and judged, so only its .user.ini is emptied and gets a
    // row.
    EXPECT_EQ(test::readFile(ini), c.removed ? "" : "auto_prepend_file = inc.php\n") << c.sub;
    EXPECT_EQ(rowFor(rs, ini) != nullptr, c.removed) << c.sub;
  }
  EXPECT_EQ(rs.size(), 1u);
  EXPECT_TRUE(t.r.errs.empty());
}

// The operating system's filesystem, counting the files opened under one directory (the
// targets' reads), with a hook run at each such open.
class countingFs : public osFilesystem {
 public:
  explicit countingFs(std::string under) : under_(std::move(under)) {}
  std::pair<std::unique_ptr<file>, error> open(const std::string& path, int flags,
                                               mode_t mode) override {
    if (cleanPath(path).starts_with(under_ + "/")) {
      // The count rises before the hook runs, so the hook sees this open included.
      ++opens;
      if (onOpen) onOpen();
    }
    return osFilesystem::open(path, flags, mode);
  }
  int opens = 0;
  std::function<void()> onOpen;

 private:
  std::string under_;
};

// Installs the counting filesystem as the run's fs and returns it for inspection.
std::shared_ptr<countingFs> countReadsUnder(test::testRun& t, const std::string& dir) {
  auto fs = std::make_shared<countingFs>(dir);
  t.r.fs = fs;
  return fs;
}

// A .user.ini of 60 lines naming one large SC file under every spelling and through a hard
// link, and a .htaccess naming it once more: the file is read once in the run, and both
// configuration files are cleaned.
TEST_F(PrependScan, ATargetIsReadOncePerRunUnderAnyName) {
  const std::string inc = root + "/inc";
  std::string big = "<?php $_sc_fam = 1;\n";
  big.resize(4 << 20, ' ');
  test::writeFile(inc + "/big.php", big);
  ASSERT_EQ(::link((inc + "/big.php").c_str(), (inc + "/alias.php").c_str()), 0);
  const std::vector<std::string> spellings = {inc + "/big.php", "../inc/big.php",
                                              inc + "/./big.php", root + "//inc/big.php",
                                              "../inc/alias.php"};
  std::string ini;
  for (int i = 0; i < 60; ++i)
    ini += "auto_prepend_file = \"" + spellings[i % spellings.size()] + "\"\n";
  test::writeFile(root + "/a/.user.ini", ini);
  test::writeFile(root + "/b/.htaccess", "php_value auto_prepend_file " + inc + "/big.php\n");

  test::testRun t(dir.path());
  // Counts opens under inc, so only target reads are counted.
  auto fs = countReadsUnder(t, inc);
  prependScan(t.r, root);

  // One read in the whole run, even though two files, a hard link and five spellings name the
  // target.
  EXPECT_EQ(fs->opens, 1);
  EXPECT_EQ(test::readFile(root + "/a/.user.ini"), "");
  EXPECT_EQ(test::readFile(root + "/b/.htaccess"), "");
  EXPECT_EQ(t.r.stripped, 2);
  // One line per distinct target of each file, not one per setting.
  const std::vector<std::string> lines = test::splitLines(t.out.str());
  auto printed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(" removed from ") != std::string::npos;
  });
  // Three lines: .user.ini names two distinct paths, big.php and alias.php, and .htaccess names
  // one.
  EXPECT_EQ(printed, 3) << t.out.str();
  EXPECT_TRUE(t.r.errs.empty());
}

// 70 distinct targets, the SC one last, behind repeats of the first: 64 are judged (read), the
// rest are left with one warning naming the file, and the SC line stays in that file. The
// limit is per file: another file naming the SC target alone is cleaned.
TEST_F(PrependScan, OnlyTheFirst64TargetsOfAFileAreJudged) {
  const std::string inc = root + "/inc";
  std::string ini;
  for (int i = 0; i < 10; ++i) ini += "auto_prepend_file = " + inc + "/t00.php\n";
  for (int i = 0; i < 70; ++i) {
    std::string name = fmt::format("{}/t{:02}.php", inc, i);
    test::writeFile(name, i == 69 ? "<?php $_sc_fam = 1;\n" : "<?php echo 1;\n");
    ini += "auto_prepend_file = " + name + "\n";
  }
  const std::string crowded = root + "/a/.user.ini";
  const std::string single = root + "/b/.user.ini";
  test::writeFile(crowded, ini);
  test::writeFile(single, "auto_prepend_file = " + inc + "/t69.php\n");

  test::testRun t(dir.path());
  auto fs = countReadsUnder(t, inc);
  prependScan(t.r, root);

  // The ten repeats of t00 cost no extra reads.
  EXPECT_EQ(fs->opens, 65);  // 64 from the crowded file, the SC target for the other one
  EXPECT_EQ(test::readFile(crowded), ini);
  EXPECT_EQ(test::readFile(single), "");
  std::vector<std::string> warnings;
  for (const auto& l : test::splitLines(t.out.str()))
    if (l.starts_with("WARNING: ")) warnings.push_back(l);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "WARNING: " + crowded +
                          " names 6 auto_prepend_file target(s) beyond the first 64, which were "
                          "not judged; their lines stay"});
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Path, single);
}

// The budget is tested before each target is read: spent before the first, or running out
// after the first read, nothing more is read, the file is left whole for the next run and the
// run says its budget was exceeded.
TEST_F(PrependScan, TheBudgetIsTestedBeforeEachRead) {
  const std::string inc = root + "/inc";
  test::writeFile(inc + "/s1.php", "<?php $_sc_fam = 1;\n");
  test::writeFile(inc + "/s2.php", "<?php $_sc_fam = 2;\n");
  const std::string ini = root + "/.user.ini";
  const std::string old =
      "auto_prepend_file = " + inc + "/s1.php\nauto_prepend_file = " + inc + "/s2.php\n";
  test::writeFile(ini, old);
  struct budgetCase {
    const char* name;
    // Either zero, so the budget is spent before the call, or one, so it runs out as the first
    // read starts.
    int spentAtOpen;  // the budget runs out as this read starts (0: before any)
    int reads;
  };
  for (const auto& c : std::vector<budgetCase>{{"spent before", 0, 0}, {"spent after one", 1, 1}}) {
    SCOPED_TRACE(c.name);
    test::testRun t(dir.path());
    auto fs = countReadsUnder(t, inc);
    std::chrono::hours skew{0};
    // The replacement captures the real clock and adds skew, so time stands still until skew is
    // set.
    slotGuard clock(slots::steadyNow, [&skew, real = slots::steadyNow] { return real() + skew; });
    t.r.scanDeadline = slots::steadyNow() + std::chrono::hours(1);
    t.r.deadline = *t.r.scanDeadline + std::chrono::minutes(1);
    // Spent before the call: fixPrepend must read nothing.
    if (c.spentAtOpen == 0) skew = std::chrono::hours(2);
    // Runs as the first read starts: that read still happens, and the budget check before the
    // second stops it.
    fs->onOpen = [&] {
      if (fs->opens == c.spentAtOpen) skew = std::chrono::hours(2);
    };
    // No status is passed, so no comparison with an earlier look takes place.
    fixPrepend(t.r, ini, old, nullptr);

    EXPECT_EQ(fs->opens, c.reads);
    EXPECT_TRUE(t.r.budgetExceeded);
    EXPECT_EQ(test::readFile(ini), old);
    EXPECT_TRUE(parseManifest(t.manifestText()).empty());
    EXPECT_EQ(t.r.stripped, 0);
    // The warning names the file scan's budget.
    EXPECT_NE(t.out.str().find("WARNING: the file scan's"), std::string::npos) << t.out.str();
  }
}

}  // namespace
}  // namespace ks
