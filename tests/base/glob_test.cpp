/*
 * Tests that glob patterns become regexes that a compiled pathGlobs matches against absolute paths
 * one whole name at a time. globsOf turns each pattern into a regex with globRegex and fails the
 * test on any pattern it refuses. It then compiles the rest into one set. The table checks both
 * matches (the path itself) and covers (the path or a directory above it).
 */
#include "base/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks {
namespace {

// A refused pattern is left out rather than pushed, so the test fails through EXPECT_TRUE but
// still gets a compiled, possibly empty, set.
pathGlobs globsOf(const std::vector<std::string>& patterns) {
  std::vector<std::string> res;
  for (const std::string& p : patterns) {
    auto re = globRegex(p);
    EXPECT_TRUE(re) << p;
    if (re) res.push_back(*re);
  }
  pathGlobs g;
  EXPECT_TRUE(g.compile(res));
  return g;
}

TEST(pathGlobs, MatchWholePathsComponentByComponent) {
  struct testCase {
    const char* pattern;
    const char* path;
    bool matches;  // the path itself
    bool covers;   // the path or a directory above it
  } cases[] = {
      {"/home/a/public_html", "/home/a/public_html", true, true},
      {"/home/a/public_html/", "/home/a/public_html", true, true},
      {"/home/a/public_html", "/home/a/public_html/x.php", false, true},
      {"/home/a/public_html", "/home/a/public_html2", false, false},  // not a prefix of names
      {"/home/*/cache", "/home/b/cache", true, true},
      {"/home/*/cache", "/home/b/c/cache", false, false},  // * stays in one name
      {"/home/**/cache", "/home/b/c/cache", true, true},
      {"/home/**/cache", "/home/cache", true, true},  // ** may be no directory at all
      {"**/node_modules", "/srv/x/node_modules", true, true},
      {"**/*.log", "/var/www/a/error.log", true, true},
      {"**/*.log", "/var/www/a/error.log.php", false, false},
      {"/srv/site?", "/srv/site1", true, true},
      {"/srv/site?", "/srv/site/x", false, false},
      {"/srv/a.b", "/srv/aXb", false, false},  // a dot is a dot
      {"/srv/(x)|y", "/srv/(x)|y", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    // Each case gets its own set, so one case's pattern cannot make another case's path match.
    pathGlobs g = globsOf({c.pattern});
    EXPECT_EQ(g.matches(c.path), c.matches);
    EXPECT_EQ(g.covers(c.path), c.covers);
  }
}

TEST(pathGlobs, RelativePatternsAreNotPatterns) {
  // Only absolute patterns convert: a bare name, a relative glob, a dot path, the empty pattern
  // and a tilde path all give no regex.
  for (const char* p : {"public_html", "*.log", "./x", "", "~/x"}) EXPECT_FALSE(globRegex(p)) << p;
  pathGlobs none;
  // Compiling an empty list succeeds and gives a set that covers nothing.
  EXPECT_TRUE(none.compile({}));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.covers("/home/a"));
}

}  // namespace
}  // namespace ks
