/*
 * Tests removal of auto_prepend_file settings: removePrependLines on plain text, and prependScan
 * and fixPrepend over a temporary public_html tree through test::testRun. Each scan test writes an
 * .htaccess, .user.ini or php.ini file and runs prependScan. It then checks the rewritten content,
 * the printed lines, the manifest rows parsed from the run, and the run's counters such as
 * stripped and noSpace. Slot guards replace statfs and copyData to drive the free-space floor and
 * backup-failure paths.
 */
#include "scrubber/prepend.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine.hpp"
#include "scrubber/space.hpp"
#include "scrubber/store.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

// One table row: a label shown on failure, the input text, the file names whose settings are to
// go, and the expected output.
struct linesCase {
  const char* name;
  std::string in;
  std::set<std::string> targets;
  std::string want;
};

TEST(RemovePrependLines, Cases) {
  // As the cases show, a setting goes when its path ends in a listed name, and a wrapper left
  // holding only blank lines goes with it. CRLF endings are kept on the surviving lines.
  const std::vector<linesCase> cases = {
      {"wrapper with CRLF lines",
       "RewriteEngine On\r\n<IfModule mod_php7.c>\r\n  php_value auto_prepend_file "
       "/home/u/public_html/wp-content/0a1b2c3d.php\r\n</IfModule>\r\nOptions -Indexes\r\n",
       {"0a1b2c3d.php"},
       "RewriteEngine On\r\nOptions -Indexes\r\n"},
      {"blank lines inside the wrapper go with it",
       "<IfModule x>\n\n \t\nphp_admin_value auto_prepend_file /a/t.php\n  </ifmodule>  \nz",
       {"t.php"},
       "z"},
      {"nested wrappers lose only the inner one",
       "<IfModule a>\n<IfModule b>\nphp_value auto_prepend_file /x/t.php\n</IfModule>\n"
       "</IfModule>\n",
       {"t.php"},
       "<IfModule a>\n</IfModule>\n"},
      {"an empty wrapper elsewhere goes too", "<IfModule a>\r\n</IfModule>\r\nx\r\n", {}, "x\r\n"},
      {"ini form, last line without a line end",
       "a = 1\nAUTO_PREPEND_FILE = \"t.php\"",
       {"t.php"},
       "a = 1\n"},
      {"other settings stay",
       "php_flag auto_prepend_file /x/t.php\nphp_value auto_prepend_file /x/other.php\n"
       "; auto_prepend_file = /x/t.php\n# php_value auto_prepend_file /x/t.php\n",
       {"t.php"},
       "php_flag auto_prepend_file /x/t.php\nphp_value auto_prepend_file /x/other.php\n"
       "; auto_prepend_file = /x/t.php\n# php_value auto_prepend_file /x/t.php\n"},
      {"a wrapper with other content stays",
       "<IfModule a>\nphp_value auto_prepend_file /x/t.php\nphp_value memory_limit 1G\n"
       "</IfModule>\n",
       {"t.php"},
       "<IfModule a>\nphp_value memory_limit 1G\n</IfModule>\n"},
      {"an opening line with more on it is no wrapper",
       "<IfModule a> x\nphp_value auto_prepend_file /x/t.php\n</IfModule>\n",
       {"t.php"},
       "<IfModule a> x\n</IfModule>\n"},
  };
  // The case name is streamed into each failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(removePrependLines(c.in, c.targets), c.want) << c.name;
}

// Fixture that gives each test its own temporary directory and the public_html path under it that
// prependScan runs on.
class PrependScan : public ::testing::Test {
 protected:
  test::tempDir dir;
  // root is built from dir, so dir must stay declared first, because members are initialised in
  // declaration order.
  std::string root = dir / "public_html";

  // Returns a pointer into rs, or nullptr when no row has that path, so rs must outlive the
  // result.
  static const manifestEntry* rowFor(const std::vector<manifestEntry>& rs,
                                     const std::string& path) {
    for (const auto& e : rs)
      if (e.Path == path) return &e;
    return nullptr;
  }
  // Uses lstat, so a link is not followed. If lstat fails, st stays zero-initialised and 0 is
  // returned.
  static ino_t inode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(PrependScan, HtaccessWrapperRemovedAndBackedUp) {
  const std::string ht = root + "/.htaccess";
  const std::string target = "/home/u/public_html/wp-content/0a1b2c3d.php";
  const std::string old =
      "# BEGIN WordPress\r\nRewriteEngine On\r\n<IfModule mod_php.c>\r\n"
      "php_value auto_prepend_file " +
      target + "\r\n</IfModule>\r\nRewriteRule . /index.php [L]\r\n";
  test::writeFile(ht, old);
  // The inode is recorded so the test can show the file was rewritten in place, not replaced by a
  // new file.
  ino_t before = inode(ht);

  test::testRun t(dir.path());
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ht),
            "# BEGIN WordPress\r\nRewriteEngine On\r\nRewriteRule . /index.php [L]\r\n");
  EXPECT_EQ(inode(ht), before);
  EXPECT_NE(t.out.str().find("  auto_prepend_file -> " + target + " removed from " + ht + "\n"),
            std::string::npos)
      << t.out.str();
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Action, "stripped");
  // The row's SHA and Blob describe the original text, which is what a restore needs.
  EXPECT_EQ(rs[0].Reason, "SC auto_prepend_file loader removed, original backed up");
  EXPECT_EQ(rs[0].Path, ht);
  EXPECT_EQ(rs[0].SHA, sha256Hex(old));
  EXPECT_EQ(test::readFile(rs[0].Blob), old);
  EXPECT_EQ(t.r.stripped, 1);
  EXPECT_TRUE(isHandled(t.r, ht));
  EXPECT_TRUE(t.r.errs.empty());
}

TEST_F(PrependScan, UserIniRelativeTargetDryRun) {
  const std::string ini = root + "/.user.ini";
  const std::string old = "memory_limit = 256M\nauto_prepend_file = \"x.php\"\n";
  test::writeFile(ini, old);
  // The relative value x.php resolves against the ini file's directory, which is why the printed
  // target is root/x.php.
  test::writeFile(root + "/x.php", "<?php /* SCV:1.2 */ include '/tmp/.sc_0a1b2c3d/l';");

  // In a dry run the ini file stays as it is, but the verbose output carries a would-strip row and
  // stripped still counts 1.
  test::testRun t(dir.path(), /*apply=*/false);
  t.r.opt.verbose = true;
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ini), old);
  std::string out = t.out.str();
  EXPECT_NE(out.find("  auto_prepend_file -> " + root + "/x.php removed from " + ini + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("would-strip\tSC auto_prepend_file loader removed, original backed up\t" +
                     ini + "\t"),
            std::string::npos)
      << out;
  EXPECT_EQ(t.r.stripped, 1);
}

TEST_F(PrependScan, CommentedOutSettingIsPrintedButNotRemoved) {
  const std::string ini = root + "/.user.ini";
  // A setting behind ';' is printed as found, but it is not stripped, not recorded and not marked
  // handled.
  const std::string old = "; auto_prepend_file = /srv/x/.sc_0a1b2c3d/l.php\n";
  test::writeFile(ini, old);

  test::testRun t(dir.path());
  prependScan(t.r, root);

  EXPECT_EQ(test::readFile(ini), old);
  EXPECT_NE(
      t.out.str().find("  auto_prepend_file -> /srv/x/.sc_0a1b2c3d/l.php removed from " + ini),
      std::string::npos);
  EXPECT_TRUE(parseManifest(t.manifestText()).empty());
  EXPECT_EQ(t.r.stripped, 0);
  EXPECT_FALSE(isHandled(t.r, ini));
}

TEST_F(PrependScan, TwoSettingsAndASameNamedCleanFile) {
  const std::string ini = root + "/php.ini";
  // clean/a.php and plain.php contain ordinary PHP. The test checks which of the four settings
  // survive.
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

  // clean/a.php has the same file name, a.php, as a detected target, and lines are matched by file
  // name, so its setting is dropped too even though it is never printed as a target. plain.php has
  // no such twin and stays.
  EXPECT_EQ(test::readFile(ini), "memory_limit = 128M\nauto_prepend_file = " + dir / "plain.php" +
                                     "\nupload_max_filesize = 8M\n");
  std::string out = t.out.str();
  EXPECT_NE(out.find("-> /srv/x/.sc_0a1b2c3d/a.php removed from"), std::string::npos);
  EXPECT_NE(out.find("-> /srv/y/wp-content/abcdef12.php removed from"), std::string::npos);
  EXPECT_EQ(out.find("-> " + clean), std::string::npos);
  auto rs = parseManifest(t.manifestText());
  // One row for the one file, even though two targets were removed from it.
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Action, "stripped");
  EXPECT_EQ(t.r.stripped, 1);
}

// Only the exact names .htaccess, .user.ini and php.ini are scanned, so .HTACCESS and user.ini are
// ignored. A php.ini one byte over prependFileLimit is left as it is, while one exactly at the
// limit is processed.
TEST_F(PrependScan, NamesAndSizesNotExamined) {
  const std::string line = "auto_prepend_file = /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(root + "/.HTACCESS", line);
  test::writeFile(root + "/user.ini", line);
  std::string big = line;
  // Newline padding makes the file one byte over the limit while keeping the setting on its first
  // line.
  big.resize(prependFileLimit + 1, '\n');
  test::writeFile(root + "/php.ini", big);
  std::string fits = line;
  fits.resize(prependFileLimit, '\n');
  test::writeFile(root + "/sub/php.ini", fits);

  test::testRun t(dir.path());
  prependScan(t.r, root);
  auto rs = parseManifest(t.manifestText());
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Path, root + "/sub/php.ini");
  EXPECT_EQ(test::readFile(root + "/php.ini"), big);
  // After stripping, only the padding remains: prependFileLimit minus the length of the removed
  // line.
  EXPECT_EQ(test::readFile(root + "/sub/php.ini"),
            std::string(prependFileLimit - line.size(), '\n'));
}

TEST_F(PrependScan, OwnerNotEnabled) {
  const std::string ht = root + "/.htaccess";
  const std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(ht, old);
  test::testRun t(dir.path());
  // With default action report the gate refuses cleanup, so the file stays and the row's reason
  // names the owner root and the setting.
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
  // statfs reports 1 KiB free out of 1 TiB, which is below the floor. The file stays, noSpace
  // counts it, and no error is recorded.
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
  EXPECT_EQ(t.r.noSpace, 1);
  EXPECT_EQ(t.r.stripped, 0);
  EXPECT_TRUE(t.r.errs.empty());
}

TEST_F(PrependScan, FileReplacedSinceTheScanIsNotWritten) {
  const std::string ht = root + "/.htaccess";
  const std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(ht, old);
  test::writeFile(root + "/other", "x");
  test::testRun t(dir.path());
  // Passing another file's lstat result as the scan makes ht look replaced since the scan, so
  // fixPrepend must refuse to write it.
  auto [seen, err] = t.r.fs->lstat(root + "/other");
  ASSERT_FALSE(err);

  fixPrepend(t.r, ht, old, &seen);

  EXPECT_EQ(test::readFile(ht), old);
  ASSERT_EQ(t.r.errs.size(), 1u);
  // The refusal from the rewrite is wrapped in a "write <path>:" prefix on the run's error.
  EXPECT_EQ(t.r.errs[0].text(),
            "write " + ht + ": " + ht + ": changed since it was scanned, refusing to rewrite");
  EXPECT_TRUE(parseManifest(t.manifestText()).empty());
  EXPECT_EQ(t.r.stripped, 0);
}

TEST_F(PrependScan, BackupFailureLeavesTheFile) {
  const std::string ht = root + "/.htaccess";
  const std::string old = "php_value auto_prepend_file /srv/x/.sc_0a1b2c3d/a.php\n";
  test::writeFile(ht, old);
  test::testRun t(dir.path());
  // copyData fails with EIO, so backing up the original fails. The file must stay untouched and no
  // row may be written.
  slotGuard g(slots::copyData, [](file&, file&, const std::function<void(std::string_view)>&) {
    return std::pair<int64_t, error>{0, error::sys("read", EIO)};
  });
  prependScan(t.r, root);
  EXPECT_EQ(test::readFile(ht), old);
  ASSERT_EQ(t.r.errs.size(), 1u);
  // Only the prefix is checked, because the rest of the text comes from the failing copy.
  EXPECT_TRUE(startsWith(t.r.errs[0].text(), "backup " + ht + ": ")) << t.r.errs[0].text();
  EXPECT_TRUE(parseManifest(t.manifestText()).empty());
  EXPECT_EQ(t.r.stripped, 0);
}

}  // namespace
}  // namespace ks
