/*
 * Tests how surfacePaths lists the WordPress auto-execute candidates of a site and how scanSurface
 * turns them into manifest rows and handoff entries. surfacePaths gives a fixed order:
 * wp-config.php, then object-cache.php, advanced-cache.php and db.php, then top-level mu-plugins
 * entries ending in lower-case .php, sorted and capped at 50. scanSurface records a row for each
 * regular file and queues the non-empty ones in r.handoff.surface. Each test builds a site in a
 * tempDir, runs through a testRun and reads back its manifest text.
 */
#include "scrubber/detect/surface.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scrubber/quarantine/quarantine.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

// Joins each row's action and path so a whole manifest can be checked against one expected list.
std::vector<std::string> actionsOf(const std::vector<manifestEntry>& rs) {
  std::vector<std::string> out;
  for (const auto& e : rs) out.push_back(e.Action + " " + e.Path);
  return out;
}

TEST(ScanSurface, RecordsAndQueuesInOrder) {
  test::tempDir dir;
  const std::string root = dir / "site";
  const std::string wc = root + "/wp-content";
  test::testRun t(dir.path());
  test::writeFile(root + "/wp-config.php", "<?php define('DB_NAME', 'x');\n");
  test::writeFile(wc + "/object-cache.php", "<?php // cache\n");
  // An empty db.php still gets a row, as surface-empty, but is left out of the handoff.
  test::writeFile(wc + "/db.php", "");
  test::writeFile(wc + "/mu-plugins/b.php", "<?php\n");
  test::writeFile(wc + "/mu-plugins/a.php", "<?php\n");
  test::writeFile(wc + "/mu-plugins/c.php", "<?php\n");
  // readme.txt has no .php suffix and inner.php is one level down, so neither is ever a candidate.
  test::writeFile(wc + "/mu-plugins/readme.txt", "x");
  test::writeFile(wc + "/mu-plugins/loader/inner.php", "<?php\n");
  // A link is listed as a link, even to a directory: a candidate, but no regular file.
  ASSERT_EQ(::symlink((wc + "/mu-plugins/loader").c_str(), (wc + "/mu-plugins/d.php").c_str()), 0);
  // The link d.php sorts after c.php and is the last candidate, yet it gets no row below because
  // it is not a regular file.
  EXPECT_EQ(surfacePaths(t.r, root).back(), wc + "/mu-plugins/d.php");

  scanSurface(t.r, root);

  const std::string reason = "WordPress auto-execute surface, offered to the agent's scanner";
  auto rs = parseManifest(t.manifestText());
  EXPECT_EQ(actionsOf(rs), (std::vector<std::string>{
                               "surface " + root + "/wp-config.php",
                               "surface " + wc + "/object-cache.php",
                               "surface-empty " + wc + "/db.php",
                               "surface " + wc + "/mu-plugins/a.php",
                               "surface " + wc + "/mu-plugins/b.php",
                               "surface " + wc + "/mu-plugins/c.php",
                           }));
  for (const auto& e : rs) {
    EXPECT_EQ(e.Reason, reason);
    EXPECT_EQ(e.Blob, "-");
  }
  // rs[2] is the surface-empty db.php row; its SHA field still holds a digest although the file
  // has no bytes.
  EXPECT_EQ(rs[2].SHA, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // surfaceSeen counts all six rows, the empty file included, while the handoff below holds only
  // five.
  EXPECT_EQ(t.r.surfaceSeen, 6);
  EXPECT_EQ(t.r.handoff.surface, (std::vector<std::string>{
                                     root + "/wp-config.php",
                                     wc + "/object-cache.php",
                                     wc + "/mu-plugins/a.php",
                                     wc + "/mu-plugins/b.php",
                                     wc + "/mu-plugins/c.php",
                                 }));
  // Surface rows are not counted rows.
  EXPECT_TRUE(t.r.entries.empty());
}

// Of the four files only object-cache.php is recorded: wp-config.php is a link, db.php is in
// quarantine.handled and advanced-cache.php is detect.self.
TEST(ScanSurface, SkipsLinksHandledPathsAndSelf) {
  test::tempDir dir;
  const std::string root = dir / "site";
  const std::string wc = root + "/wp-content";
  test::writeFile(dir / "real-config.php", "<?php\n");
  test::mkdirs(root);
  ASSERT_EQ(::symlink((dir / "real-config.php").c_str(), (root + "/wp-config.php").c_str()), 0);
  test::writeFile(wc + "/db.php", "<?php\n");
  test::writeFile(wc + "/advanced-cache.php", "<?php\n");
  test::writeFile(wc + "/object-cache.php", "<?php\n");

  test::testRun t(dir.path());
  t.r.quarantine.handled.insert(wc + "/db.php");
  t.r.detect.self = wc + "/advanced-cache.php";
  scanSurface(t.r, root);

  EXPECT_EQ(actionsOf(parseManifest(t.manifestText())),
            (std::vector<std::string>{"surface " + wc + "/object-cache.php"}));
  EXPECT_EQ(t.r.surfaceSeen, 1);
  EXPECT_EQ(t.r.handoff.surface, (std::vector<std::string>{wc + "/object-cache.php"}));
}

// A site owner's mu-plugins (or wp-content) that is a link into a root-only directory gives no
// rows: root's files never show up with their digest, owner and size in the owner's rows.
TEST(ScanSurface, UsersLinkIntoRootsTreeGivesNoRows) {
  test::tempDir dir;
  test::testUser u("kssurfl");
  const std::string secret = dir / "rootonly";
  test::writeFile(secret + "/mu/secret.php", "<?php $password = 'root';\n");
  test::writeFile(secret + "/wc/db.php", "<?php $password = 'root';\n");
  ::chmod(secret.c_str(), 0700);
  const std::string a = dir / "a", b = dir / "b";
  for (const std::string& site : {a, b}) {
    test::writeOwnedFile(dir.path(), site + "/wp-config.php", "<?php\n", 0644, u);
    test::mkdirs(site + "/wp-content");
    test::chownPath(site + "/wp-content", u.uid(), u.gid());
  }
  // The links are made as u, the sites' owner; in b the whole wp-content directory is swapped for
  // a link into the 0700 tree.
  ASSERT_TRUE(test::asUser(u, [&] {
    return ::symlink((secret + "/mu").c_str(), (a + "/wp-content/mu-plugins").c_str()) == 0 &&
           ::rmdir((b + "/wp-content").c_str()) == 0 &&
           ::symlink((secret + "/wc").c_str(), (b + "/wp-content").c_str()) == 0;
  }));
  test::testRun t(dir.path());
  scanSurface(t.r, a);
  scanSurface(t.r, b);
  EXPECT_EQ(actionsOf(parseManifest(t.manifestText())),
            (std::vector<std::string>{"surface " + a + "/wp-config.php",
                                      "surface " + b + "/wp-config.php"}));
  // No path from the linked tree, such as secret.php, reaches the manifest.
  EXPECT_EQ(t.manifestText().find("secret"), std::string::npos);
}

TEST(SurfacePaths, MustUsePluginLimit) {
  test::tempDir dir;
  const std::string root = dir / "site";
  const std::string mu = root + "/wp-content/mu-plugins";
  // Names p100 to p159 have equal width, so sorted order matches numeric order and the 50 kept are
  // p100 to p149.
  for (int i = 0; i < 60; ++i) test::writeFile(mu + "/p" + std::to_string(100 + i) + ".php", "x");
  // a.php, A.PHP and b.php.txt all sort before p100, so paths[4] being p100 shows that a
  // directory, an upper-case suffix and an inner .php are all left out.
  test::mkdirs(mu + "/a.php");
  test::writeFile(mu + "/A.PHP", "x");
  test::writeFile(mu + "/b.php.txt", "x");

  test::testRun t(dir.path());
  t.r.opt.verbose = true;
  auto paths = surfacePaths(t.r, root);

  // The four fixed paths are listed although none of them exists here.
  ASSERT_EQ(paths.size(), 4u + 50u);
  EXPECT_EQ(paths[0], root + "/wp-config.php");
  EXPECT_EQ(paths[1], root + "/wp-content/object-cache.php");
  EXPECT_EQ(paths[2], root + "/wp-content/advanced-cache.php");
  EXPECT_EQ(paths[3], root + "/wp-content/db.php");
  EXPECT_EQ(paths[4], mu + "/p100.php");
  EXPECT_EQ(paths.back(), mu + "/p149.php");
  EXPECT_EQ(t.out.str(), "  surface: mu-plugins of " + root +
                             " holds more than 50 PHP files, the rest is left to the content "
                             "scan\n");

  // Exactly 50 is no cut; without -v nothing is printed either way.
  for (int i = 50; i < 60; ++i) ::unlink((mu + "/p" + std::to_string(100 + i) + ".php").c_str());
  t.out.clear();
  // With exactly 50 files left the size is 4 + 50 = 54, the same as with the cut, but no notice is
  // printed.
  EXPECT_EQ(surfacePaths(t.r, root).size(), 54u);
  EXPECT_EQ(t.out.str(), "");
}

TEST(SurfacePaths, UnreadableMustUseDirectory) {
  test::tempDir dir;
  const std::string root = dir / "site";
  // mu-plugins is a regular file, so only the four fixed paths come back, and even with verbose on
  // nothing is printed.
  test::writeFile(root + "/wp-content/mu-plugins", "not a directory");
  test::testRun t(dir.path());
  t.r.opt.verbose = true;
  EXPECT_EQ(surfacePaths(t.r, root).size(), 4u);
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace ks
