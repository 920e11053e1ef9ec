/*
 * Exercises the phase that turns recent RS BLOCK events from the agent's shield list into extra
 * site roots to scan. parseShieldList is checked for filtering, deduplication, ordering and its
 * error prefix, and collectHints, given an injected runner, for its exact arguments and its
 * --since start. wpRoot and coveredBy are checked for how a root is chosen, and the whole phase
 * runs against an agent directory written by each test. Phase tests build files owned by a test
 * user, since a root is accepted only as the event file owner's own closed tree, then compare the
 * printed report, r.detect.hintDirs and r.detect.hintCount.
 */
#include "scrubber/detect/hints.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/detect/scan.hpp"
#include "scrubber/run/run.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::fakeAgent;

// Renders each hint as "host path" so a whole result compares as one vector; since Host is printed
// as stored, the "-" in expectations is what parsing itself stores for an empty or null host.
std::vector<std::string> show(const std::vector<hint>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.Host + " " + h.Path);
  return out;
}

// Expected paths go through realpath so they contain no link lying above the temporary directory;
// if realpath fails, the unresolved path is kept.
std::string realDir(const test::tempDir& d) {
  char buf[PATH_MAX];
  return ::realpath(d.path().c_str(), buf) ? std::string(buf) : d.path();
}

// Of nine items, the detect action, the empty path, the missing path and the null item are
// dropped, and the repeated b.example pair merges, leaving four. BLOCK, block and RS_Blocked all
// pass, and a total of 9 that matches nothing raises no error. The result is ordered by path, with
// the two hints on /srv/b/x.php kept in input order, b before a.
TEST(ParseShieldList, FiltersDedupesAndSorts) {
  auto [hs, err] = parseShieldList(R"({"total": 9, "items": [
    {"action": "BLOCK", "host": "b.example", "path": "/srv/b/x.php"},
    {"action": "BLOCK", "host": "b.example", "path": "/srv/b/x.php"},
    {"action": "block", "host": "a.example", "path": "/srv/b/x.php"},
    {"Action": "RS_Blocked", "HOST": "", "Path": "/srv/a/y.php"},
    {"action": "detect", "host": "c.example", "path": "/srv/c/z.php"},
    {"action": "BLOCK", "host": "d.example", "path": ""},
    {"action": "BLOCK", "host": "e.example"},
    {"action": "BLOCK", "host": null, "path": "/srv/0.php", "extra": [1, 2]},
    null
  ]})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(show(hs),
            (std::vector<std::string>{"- /srv/0.php", "- /srv/a/y.php", "b.example /srv/b/x.php",
                                      "a.example /srv/b/x.php"}));
}

// Every key, items included, matches without regard to case, and so does the action value.
TEST(ParseShieldList, KeysInAnyCase) {
  auto [hs, err] =
      parseShieldList(R"({"ITEMS": [{"ACTION": "Block", "Host": "h", "pAtH": "/p"}]})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(show(hs), (std::vector<std::string>{"h /p"}));
}

// A missing, null or empty items list gives no hints and no error. Empty text, non-JSON, a
// top-level array, items as an object, a numeric item, a numeric path and truncated JSON each fail
// with the prefix and leave no partial hints.
TEST(ParseShieldList, EmptyAndBadOutput) {
  for (const char* ok : {"{}", R"({"items": null})", R"({"items": []})"}) {
    auto [hs, err] = parseShieldList(ok);
    EXPECT_FALSE(err) << ok;
    EXPECT_TRUE(hs.empty()) << ok;
  }
  for (const char* bad : {"", "not json", "[]", R"({"items": {}})", R"({"items": [1]})",
                          R"({"items": [{"action": "BLOCK", "path": 7}]})", R"({"items": [)"}) {
    auto [hs, err] = parseShieldList(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(startsWith(err.text(), "parse shield list: ")) << err.text();
    EXPECT_TRUE(hs.empty());
  }
}

// Byte 0xff is not valid UTF-8; inside the path it becomes U+FFFD, encoded EF BF BD, and the item
// is kept.
TEST(ParseShieldList, BytesThatAreNotUTF8) {
  auto [hs, err] =
      parseShieldList("{\"items\": [{\"action\": \"BLOCK\", \"path\": \"/a\xff.php\"}]}");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(show(hs), (std::vector<std::string>{"- /a\xEF\xBF\xBD.php"}));
}

// Odd bytes where no field is read change nothing; in a used field they read as U+FFFD; only
// output that is no JSON at all is an error.
TEST(ParseShieldList, BytesThatAreNotUTF8AnywhereElse) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct tc {
    const char* name;
    std::string json;
    bool fails;
    std::vector<std::string> want;
  };
  // The action is written as "\xff" "BLOCK" because a C++ hex escape takes every following hex
  // digit and B is one. The case shows that an action with a leading replacement character still
  // counts as a block.
  const std::vector<tc> cases = {
      {"in ignored keys and values",
       "{\"note\xff\": \"\xfe\", \"items\": [{\"action\": \"BLOCK\", \"path\": \"/a.php\", "
       "\"rule\xc0\": \"SC \xff\"}]}",
       false,
       {"- /a.php"}},
      {"in the host and the action",
       "{\"items\": [{\"action\": \"\xff"
       "BLOCK\", \"host\": \"h\xfe\", \"path\": \"/b.php\"}]}",
       false,
       {"h" + fffd + " /b.php"}},
      {"not JSON at all", "\xff\xfe", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [hs, err] = parseShieldList(c.json);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.text();
    if (c.fails) {
      EXPECT_TRUE(startsWith(err.text(), "parse shield list: ")) << err.text();
    }
    EXPECT_EQ(show(hs), c.want);
  }
}

// With now at 1700000000.9 s and a two-hour window, the start is 1700000000.9 − 7200 =
// 1699992800.9, passed as the whole second 1699992800. In the second call the runner fails while
// returning valid JSON: the error wins, gets the "shield list: " prefix, and no hints come back.
TEST(CollectHints, RunnerArgumentsAndFailure) {
  std::vector<std::string> seen;
  timePoint now{std::chrono::seconds(1700000000) + std::chrono::milliseconds(900)};
  auto [hs, err] = collectHints(
      [&](const std::vector<std::string>& args) {
        seen = args;
        return commandResult{R"({"items":[{"action":"BLOCK","path":"/p.php"}]})", error()};
      },
      std::chrono::hours(2), now);
  ASSERT_FALSE(err);
  EXPECT_EQ(show(hs), (std::vector<std::string>{"- /p.php"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"shield", "list", "--search", "SC", "--limit", "99999",
                                            "--since", "1699992800", "--json"}));

  auto [hs2, err2] = collectHints(
      [](const std::vector<std::string>&) {
        return commandResult{R"({"items":[]})", error::make("exit status 1")};
      },
      std::chrono::hours(2), now);
  EXPECT_EQ(err2.text(), "shield list: exit status 1");
  EXPECT_TRUE(hs2.empty());
}

// A root is the directory holding wp-config.php, the parent of a wp-content component at any
// depth, or else the file's own directory; wp-contents does not count. A file directly in / gets
// "/", and /wp-content/x.php gets the empty string because that component's parent has no name.
TEST(WpRoot, Cases) {
  test::tempDir tmp;
  const std::string d = realDir(tmp);
  test::writeFile(d + "/home/u/public_html/wp-config.php", "<?php\n");
  test::mkdirs(d + "/srv/site/wp-content/uploads");
  osFilesystem fs;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {d + "/home/u/public_html/wp-content/plugins/p/x.php", d + "/home/u/public_html"},
      {d + "/home/u/public_html/index.php", d + "/home/u/public_html"},
      {d + "/srv/site/wp-content/uploads/a.php", d + "/srv/site"},
      {d + "/srv/site/wp-content/a.php", d + "/srv/site"},
      {d + "/srv/tools/a.php", d + "/srv/tools"},
      {d + "/srv/wp-contents/a.php", d + "/srv/wp-contents"},
      {"/x.php", "/"},
      {"/wp-content/x.php", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(wpRoot(fs, path), want) << path;
}

// Coverage means equal to or below an entry of opt.baseDirs or detect.hintDirs, compared by whole
// components: /homes/u is not below /home, nor /var/www/site2 below /var/www/site. A parent such
// as /srv is not covered by its child /srv/a, while a base dir of / covers any path.
TEST(CoveredBy, Cases) {
  test::tempDir tmp;
  test::testRun t(tmp.path(), false);
  t.r.opt.baseDirs = {"/home", "/srv/a"};
  t.r.detect.hintDirs = {"/var/www/site"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home", true},           {"/home/u/public_html", true},
      {"/homes/u", false},       {"/srv", false},
      {"/srv/a/b", true},        {"/var/www/site", true},
      {"/var/www/site2", false}, {"/var/www/site/x", true},
  };
  for (const auto& [root, want] : cases) EXPECT_EQ(coveredBy(t.r, root), want) << root;
  t.r.opt.baseDirs = {"/"};
  EXPECT_TRUE(coveredBy(t.r, "/srv"));
}

// The phase against the substitute agent command.
class HintsPhase : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so d is resolved before agentDir is built from it and
  // agentHome is constructed on that directory.
  test::tempDir tmp;
  std::string d = realDir(tmp);
  std::string agentDir = d + "/agent";
  test::fakeAgentDir agentHome{agentDir};
  std::unique_ptr<test::testRun> t;

  // Each test gets a dry run over d with the clock fixed at 1700000000 s, so the default two-hour
  // window starts at 1699992800.
  void SetUp() override {
    t = std::make_unique<test::testRun>(d, false);
    t->r.opt.agent = fakeAgent;
    t->r.now = timePoint{std::chrono::seconds(1700000000)};
  }
  std::string out() const { return t->out.str(); }
};

// Files belong to a test user so the ownership checks on a root can pass; the root-owned link in d
// is followed to site2.
TEST_F(HintsPhase, RootsFromEvents) {
  test::testUser u(test::userForThisTest("kshintr"));
  const std::string site = d + "/home/u/public_html";
  const std::string sitePath = site + "/wp-content/plugins/p/x.php";
  test::mkdirs(d + "/home");
  test::writeOwnedFile(d + "/home", site + "/wp-config.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d + "/home", sitePath, "<?php\n", 0644, u);
  test::writeOwnedFile(d + "/base", d + "/base/v/index.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d + "/base", d + "/base/v/wp-config.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d, d + "/site2/wp-content/a.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d, d + "/site2/wp-content/b.php", "<?php\n", 0644, u);
  // An administrator's link: root's, in a directory only root can write.
  ASSERT_EQ(::symlink((d + "/site2").c_str(), (d + "/link").c_str()), 0);
  // Of eleven items, the detect one is dropped and the repeated a.example one merges, leaving the
  // nine events the summary counts. The newline in n.example's path would start a forged summary
  // line if printed raw.
  test::writeFile(agentDir + "/shield.json", R"({"items": [
    {"action": "BLOCK", "host": "a.example", "path": ")" +
                                                 sitePath + R"("},
    {"action": "BLOCK", "host": "a.example", "path": ")" +
                                                 sitePath + R"("},
    {"action": "BLOCK", "host": "b\texample", "path": ")" +
                                                 sitePath + R"("},
    {"action": "block", "host": "", "path": "/x.php"},
    {"action": "BLOCK", "host": "w.example", "path": "/wp-content/x.php"},
    {"action": "BLOCK", "host": "v.example", "path": ")" +
                                                 d + R"(/base/v/index.php"},
    {"action": "BLOCK", "host": "l.example", "path": ")" +
                                                 d + R"(/link/wp-content/a.php"},
    {"action": "BLOCK", "host": "m.example", "path": ")" +
                                                 d + R"(/site2/wp-content/b.php"},
    {"action": "BLOCK", "host": "n.example", "path": "/nowhere\n== summary: forged/a.php"},
    {"action": "detect", "host": "c.example", "path": "/srv/c.php"},
    {"action": "BLOCK", "host": "r.example", "path": "x.php"}
  ]})");
  t->r.opt.baseDirs = {d + "/base"};
  t->r.opt.verbose = true;

  collectHints(t->r);

  // Lines follow the parsed list's path order, with control characters printed escaped. l.example
  // adds site2, so m.example finds it covered, as b\texample does for site after a.example;
  // v.example lies under the base dir. Relative x.php is not canonical, /x.php would root at /,
  // and missing files cannot be examined.
  EXPECT_EQ(out(),
            "== RS hints (last 2h0m0s)\n"
            "  hint: domain=n.example file=/nowhere\\n== summary: forged/a.php -> file cannot "
            "be examined, ignored\n"
            "  hint: domain=v.example file=" +
                d + "/base/v/index.php (root " + d +
                "/base/v already covered)\n"
                "  hint: domain=a.example file=" +
                sitePath + " -> scanning " + site +
                "\n"
                "  hint: domain=b\\texample file=" +
                sitePath + " (root " + site +
                " already covered)\n"
                "  hint: domain=l.example file=" +
                d + "/link/wp-content/a.php -> scanning " + d +
                "/site2\n"
                "  hint: domain=m.example file=" +
                d + "/site2/wp-content/b.php (root " + d +
                "/site2 already covered)\n"
                "  hint: domain=w.example file=/wp-content/x.php -> file cannot be examined, "
                "ignored\n"
                "  hint: domain=- file=/x.php -> resolves to the filesystem root, ignored\n"
                "  hint: domain=r.example file=x.php -> path is not canonical, ignored\n"
                "  9 RS BLOCK event(s) in the last 2h0m0s, 2 extra root(s)\n");
  // The two roots keep their order of acceptance, hintCount counts all nine events rather than the
  // accepted ones, and no rejection becomes an error.
  EXPECT_EQ(t->r.detect.hintDirs, (std::vector<std::string>{site, d + "/site2"}));
  EXPECT_EQ(t->r.detect.hintCount, 9);
  EXPECT_TRUE(t->r.errs.empty());
  EXPECT_EQ(test::readFile(agentDir + "/invocations.log"),
            "shield\tlist\t--search\tSC\t--limit\t99999\t--since\t1699992800\t--json\n");
}

// What PHP reports as the script of `php <home>/l/../../../rootonly/secret/x.php`, run by the
// owner through their own link l -> <home>/deep/x1/x2: the kernel resolves the ".." after the
// link, into the owner's tree; cleaned as text, the same path names <d>/rootonly/secret, root's
// 0700 directory. The event is ignored whole, and the file phase after it leaves root's
// directory alone.
TEST_F(HintsPhase, DotDotAfterAUsersLinkIsNotCanonical) {
  test::testUser u(test::userForThisTest("kshintdd"));
  const std::string home = d + "/home/" + u.name();
  const std::string own = home + "/rootonly/secret/x.php";
  test::mkdirs(d + "/home");
  test::writeOwnedFile(d + "/home", home + "/deep/x1/x2/.keep", "", 0644, u);
  test::writeOwnedFile(d + "/home", own,
                       "<?php file_put_contents(__DIR__ . '/reported', "
                       "$_SERVER['SCRIPT_FILENAME']);\n",
                       0644, u);
  ASSERT_TRUE(test::asUser(
      u, [&] { return ::symlink((home + "/deep/x1/x2").c_str(), (home + "/l").c_str()) == 0; }));
  const std::string secret = d + "/rootonly/secret";
  // Root's closed tree holds a wp-config.php and a file in a .sc_ directory that must still exist
  // after the file phase.
  test::mkdirs(secret + "/wp-content/.sc_0a1b2c3d", 0700);
  ::chmod((d + "/rootonly").c_str(), 0700);
  test::writeFile(secret + "/wp-config.php", "<?php\n", 0600);
  test::writeFile(secret + "/wp-content/.sc_0a1b2c3d/run.php", "<?php // root's own\n", 0600);

  std::string event = home + "/l/../../../rootonly/secret/x.php";
  ASSERT_EQ(cleanPath(event), secret + "/x.php");  // the text's reading
  // When PHP is installed, the script runs as its owner and writes the SCRIPT_FILENAME it saw
  // beside itself, confirming that the .. components reach the event unresolved; otherwise the
  // constructed path is used.
  if (::access("/usr/bin/php", X_OK) == 0) {
    ASSERT_TRUE(test::asUser(u, [&] {
      ::execl("/usr/bin/php", "php", event.c_str(), static_cast<char*>(nullptr));
      return false;
    }));
    event = test::readFile(dirName(own) + "/reported");
    ASSERT_EQ(event, home + "/l/../../../rootonly/secret/x.php");
  }
  test::writeFile(
      agentDir + "/shield.json",
      R"({"items": [{"action": "BLOCK", "host": "u.example", "path": ")" + event + R"("}]})");
  // A new run with its second argument true, so the file phase would act on any root the hints had
  // accepted.
  t = std::make_unique<test::testRun>(d, true);
  t->r.opt.agent = fakeAgent;
  t->r.now = timePoint{std::chrono::seconds(1700000000)};
  t->r.opt.verbose = true;

  collectHints(t->r);
  cleanFiles(t->r);

  EXPECT_NE(
      out().find("  hint: domain=u.example file=" + event + " -> path is not canonical, ignored\n"),
      std::string::npos)
      << out();
  EXPECT_TRUE(t->r.detect.hintDirs.empty());
  EXPECT_TRUE(test::exists(secret + "/wp-content/.sc_0a1b2c3d/run.php"));
  EXPECT_EQ(out().find(secret), std::string::npos) << out();
  EXPECT_EQ(t->manifestText().find(secret), std::string::npos) << t->manifestText();
}

// A root is scanned to full depth: it must be the event file's owner's own tree, closed to
// everyone else. Each case is one event; only the last one is a root to scan.
TEST_F(HintsPhase, SharedAndLooseRootsAreIgnored) {
  // shared fails on ownership though the user wrote the file there; loose and group fail on modes
  // 01777 and 0775; a root-owned file is refused outright; a user file in root's site fails on the
  // root's owner. good is the user's own, mode 0750, and is the only root added.
  test::testUser u(test::userForThisTest("kshintsh"));
  const std::string shared = d + "/shared", loose = d + "/loose", group = d + "/group",
                    rootSite = d + "/rootsite", other = d + "/other", good = d + "/good";
  // Root's sticky world-writable directory, with a root-only directory inside that a scan
  // rooted there would enter.
  test::mkdirs(shared + "/private", 0700);
  ::chmod(shared.c_str(), 01777);
  test::writeFile(shared + "/private/.sc_0a1b2c3d/run.php", "<?php\n", 0600);
  ASSERT_TRUE(test::asUser(u, [&] { return test::writeAs(shared + "/x.php", "<?php\n", 0); }));
  // The owner's own directory, but open to all, or to the group.
  test::writeOwnedFile(d, loose + "/x.php", "<?php\n", 0644, u);
  ::chmod(loose.c_str(), 01777);
  test::writeOwnedFile(d, group + "/wp-config.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d, group + "/wp-content/x.php", "<?php\n", 0644, u);
  ::chmod(group.c_str(), 0775);
  // Root's site and root's file.
  test::writeFile(rootSite + "/wp-config.php", "<?php\n");
  test::writeFile(rootSite + "/wp-content/x.php", "<?php\n");
  // The user's file in a site of root's.
  test::writeFile(other + "/wp-config.php", "<?php\n");
  test::writeOwnedFile(other + "/wp-content", other + "/wp-content/x.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d, good + "/wp-content/x.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d, good + "/wp-config.php", "<?php\n", 0644, u);
  ::chmod(good.c_str(), 0750);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {shared + "/x.php", "root " + shared + " is not owned by the file's owner, ignored"},
      {loose + "/x.php", "root " + loose + " is writable by group or others, ignored"},
      {group + "/wp-content/x.php", "root " + group + " is writable by group or others, ignored"},
      {rootSite + "/wp-content/x.php", "file belongs to root, ignored"},
      {other + "/wp-content/x.php", "root " + other + " is not owned by the file's owner, ignored"},
      {good + "/wp-content/x.php", "scanning " + good},
  };
  // Items carry no host, so every line reads domain=-; commas go only between items to keep the
  // JSON valid.
  std::string items;
  for (const auto& [path, _] : cases)
    items +=
        std::string(items.empty() ? "" : ",") + R"({"action": "BLOCK", "path": ")" + path + R"("})";
  test::writeFile(agentDir + "/shield.json", R"({"items": [)" + items + "]}");
  t->r.opt.verbose = true;

  collectHints(t->r);

  for (const auto& [path, why] : cases)
    EXPECT_NE(out().find("  hint: domain=- file=" + path + " -> " + why + "\n"), std::string::npos)
        << path << "\n"
        << out();
  EXPECT_EQ(t->r.detect.hintDirs, (std::vector<std::string>{good}));
}

// A user's link on the way to the site root turns the event into nothing: neither the link's
// target (a root-only tree here) nor anything else is scanned. A link root made in a directory
// only root can write (an administrator's /home -> /srv/home) is still followed.
TEST_F(HintsPhase, UsersLinkNeverSteersTheRoot) {
  // public_html points at a root-only tree and www is a relative link to public_html, a chain of
  // two user links; both events are refused at their wp-content directory. The admin link leads to
  // a user-owned site, which is stored under its resolved path d/srv/site.
  test::testUser u("kshintl");
  const std::string home = d + "/home/" + u.name();
  test::mkdirs(home, 0755);
  test::chownPath(home, u.uid(), u.gid());
  const std::string rootOnly = d + "/rootonly";
  test::writeFile(rootOnly + "/wp-config.php", "<?php\n");
  ASSERT_TRUE(test::asUser(u, [&] {
    return ::symlink(rootOnly.c_str(), (home + "/public_html").c_str()) == 0 &&
           ::symlink("public_html", (home + "/www").c_str()) == 0;
  }));
  test::writeOwnedFile(d + "/srv", d + "/srv/site/wp-config.php", "<?php\n", 0644, u);
  test::writeOwnedFile(d + "/srv", d + "/srv/site/wp-content/y.php", "<?php\n", 0644, u);
  ASSERT_EQ(::symlink((d + "/srv").c_str(), (d + "/admin").c_str()), 0);
  test::writeFile(agentDir + "/shield.json", R"({"items": [
    {"action": "BLOCK", "host": "u.example", "path": ")" +
                                                 home + R"(/public_html/wp-content/x.php"},
    {"action": "BLOCK", "host": "w.example", "path": ")" +
                                                 home + R"(/www/wp-content/x.php"},
    {"action": "BLOCK", "host": "a.example", "path": ")" +
                                                 d + R"(/admin/site/wp-content/y.php"}
  ]})");
  t->r.opt.verbose = true;

  collectHints(t->r);

  EXPECT_EQ(t->r.detect.hintDirs, (std::vector<std::string>{d + "/srv/site"}));
  EXPECT_NE(
      out().find("  hint: domain=u.example file=" + home + "/public_html/wp-content/x.php -> " +
                 home + "/public_html/wp-content passes through a user's symbolic link, ignored\n"),
      std::string::npos)
      << out();
  EXPECT_NE(out().find("domain=w.example file=" + home + "/www/wp-content/x.php -> " + home +
                       "/www/wp-content passes through a user's symbolic link, ignored\n"),
            std::string::npos)
      << out();
  EXPECT_EQ(out().find(rootOnly), std::string::npos) << out();
}

// Without verbose only the header and summary print; a 90-minute window reads 1h30m0s.
TEST_F(HintsPhase, QuietWithoutVerbose) {
  test::testUser u(test::userForThisTest("kshintq"));
  test::writeOwnedFile(d, d + "/s/wp-content/a.php", "<?php\n", 0644, u);
  test::writeFile(agentDir + "/shield.json",
                  R"({"items": [{"action": "BLOCK", "path": ")" + d + R"(/s/wp-content/a.php"}]})");
  t->r.opt.since = std::chrono::minutes(90);
  collectHints(t->r);
  EXPECT_EQ(out(),
            "== RS hints (last 1h30m0s)\n  1 RS BLOCK event(s) in the last 1h30m0s, 1 extra "
            "root(s)\n");
  EXPECT_EQ(t->r.detect.hintDirs, (std::vector<std::string>{d + "/s"}));
}

// With the gate reporting the agent unusable, the phase prints a warning, never runs the command,
// as the missing invocation log shows, and records no error.
TEST_F(HintsPhase, UnusableAgent) {
  t->r.gate->ok = false;
  collectHints(t->r);
  EXPECT_EQ(out(),
            "== RS hints (last 2h0m0s)\n"
            "WARNING: kestrelhub-agent not usable, RS hints unavailable\n");
  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));
  EXPECT_TRUE(t->r.errs.empty());
}

// A failing command and then non-JSON output each add one error to r.errs, which grows across
// calls: first with "shield list: " and no summary line, then with "parse shield list: ", leaving
// no hint dirs and a zero count.
TEST_F(HintsPhase, FailingAgentAndBadOutput) {
  test::writeFile(agentDir + "/exit.shield", "3");
  collectHints(t->r);
  ASSERT_EQ(t->r.errs.size(), 1u);
  EXPECT_TRUE(startsWith(t->r.errs[0].text(), "shield list: ")) << t->r.errs[0].text();
  EXPECT_EQ(out().find("RS BLOCK event(s)"), std::string::npos);

  ::unlink((agentDir + "/exit.shield").c_str());
  test::writeFile(agentDir + "/shield.json", "<html>oops</html>");
  collectHints(t->r);
  ASSERT_EQ(t->r.errs.size(), 2u);
  EXPECT_TRUE(startsWith(t->r.errs[1].text(), "parse shield list: ")) << t->r.errs[1].text();
  EXPECT_TRUE(t->r.detect.hintDirs.empty());
  EXPECT_EQ(t->r.detect.hintCount, 0);
}

// The start is the whole second of now minus the window. With now = 1700000000.9, 2562047 hours
// (9223369200 s) gives −7523369199.1, floored to −7523369200; the negated window would start at
// 10923369200.9, beyond the clock's last whole second 9223372036, so it is clamped there.
TEST(CollectHints, SinceAtTheClockBounds) {
  const timePoint now{std::chrono::seconds(1700000000) + std::chrono::milliseconds(900)};
  struct {
    duration since;
    const char* start;
  } cases[] = {
      {std::chrono::hours(2), "1699992800"},
      // About 1733: representable, so exact (floored to the whole second below).
      {std::chrono::hours(2562047), "-7523369200"},
      // A window starting past the clock's last instant starts at that instant.
      {-std::chrono::hours(2562047), "9223372036"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto [hs, err] = collectHints(
        [&](const std::vector<std::string>& args) {
          seen = args;
          return commandResult{R"({"items":[]})", error()};
        },
        c.since, now);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen[6], "--since");
    EXPECT_EQ(seen[7], c.start) << formatDuration(c.since);
  }
}

}  // namespace
}  // namespace ks
