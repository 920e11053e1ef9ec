/*
 * Tests the compiled signature set returned by sig(): the ordered file-name rule table, the
 * content, prepend-directive, path, process and frame patterns, and the derived-name shapes and
 * tokens. The main check is that matchRule, which uses pre-checks, returns exactly the same rule
 * pointer as naiveMatch, a plain first-match loop over the same vector. That agreement is tested
 * on a hand-written table of hits and near-misses and on about 200,000 random paths built from
 * that table. Other tests feed each pattern strings that must and must not match, read capture
 * groups, or run GlobalReplace and compare the result. A death test checks that compilePattern
 * aborts with the pattern text and RE2's error.
 */
#include "scrubber/detect/signatures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scrubber/quarantine/names.hpp"

namespace ks {
namespace {

using namespace std::string_literals;

// Unanchored search anywhere in text. The StringPiece is built from data and size, so embedded NUL
// bytes and any bytes after them are searched too, which the random alphabet below relies on.
bool found(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The reference the pre-checked matchRule must always agree with.
const nameRule* naiveMatch(const std::vector<nameRule>& rules, std::string_view path, bool isDir) {
  // Order in the vector decides the result: the first rule whose dir flag equals isDir and whose
  // pattern matches wins. An empty vector or no match gives nullptr.
  for (const nameRule& rule : rules) {
    if (rule.dir == isDir && found(*rule.pattern, path)) return &rule;
  }
  return nullptr;
}

// Thirty-two lowercase hex characters, used to build the long hex names in dropper, loader and
// frame cases.
std::string hex32 = "0123456789abcdef0123456789abcdef";

// One expectation for the rule table: a path, whether it is a directory, and the rule it must hit.
// When order is 0, kind is 0 too.
struct ruleCase {
  std::string path;
  bool dir;
  int order;  // 1-based position in nameRules; 0 for no match
  char kind;
};

// Every rule: paths that must match and close ones that must not.
const std::vector<ruleCase> ruleCases = {
    // 1 D payload directory
    {"/srv/site/.sc_0a1b2c3d", true, 1, 'D'},
    {"/srv/site/wp-content/.sc_abcdefab", true, 1, 'D'},
    {"/srv/\xff\xfe/.sc_0a1b2c3d", true, 1, 'D'},
    {"/srv/site/.sc_0a1b2c3d", false, 0, 0},
    {"/srv/site/.sc_0a1b2c3", true, 0, 0},
    {"/srv/site/.sc_0A1B2C3D", true, 0, 0},
    {"/srv/site/.sc_0a1b2c3d0", true, 0, 0},
    {"/srv/site/.sc_0a1b2c3d/x", true, 0, 0},
    {"/srv/site/.sc_0a1b2c3d\n", true, 0, 0},
    {".sc_0a1b2c3d", true, 0, 0},
    // 2 G dotfile loader
    {"/srv/site/.gr_" + hex32 + ".php", false, 2, 'G'},
    {"/srv/site/.g_0a1b2c3d.php", false, 2, 'G'},
    {"/srv/site/.gsu_x", false, 2, 'G'},
    {"/srv/site/wp-content/.grd_A.b-c_d", false, 2, 'G'},
    {"/srv/site/.gx_1", false, 2, 'G'},
    {"/srv/site/.gz_x", false, 0, 0},
    {"/srv/site/.g_", false, 0, 0},
    {"/srv/site/.g_-x", false, 0, 0},
    {"/srv/site/.g_x/y", false, 0, 0},
    {"/srv/site/.gitignore", false, 0, 0},
    {"/srv/site/.gr_x", true, 0, 0},
    // 3 H hidden hex loader
    {"/srv/site/.0a1b2c3d.php", false, 3, 'H'},
    {"/srv/site/wp-content/.abcdef01.php", false, 3, 'H'},
    {"/srv/site/.0a1b2c3.php", false, 0, 0},
    {"/srv/site/.0a1b2c3d0.php", false, 0, 0},
    {"/srv/site/.0A1B2C3D.php", false, 0, 0},
    {"/srv/site/.0a1b2c3d.phps", false, 0, 0},
    {"/srv/site/.0a1b2c3d.PHP", false, 0, 0},
    {"/srv/site/.0a1b2c3d.php", true, 0, 0},
    // 4 X hex loader in wp-content
    {"/srv/site/wp-content/0a1b2c.php", false, 4, 'X'},
    {"/srv/site/wp-content/0a1b2c3d4e5f6a7b.php", false, 4, 'X'},
    {"/srv/site/wp-content/0a1b2.php", false, 0, 0},
    {"/srv/site/wp-content/plugins/0a1b2c.php", false, 0, 0},
    {"/srv/site/my-wp-content/0a1b2c.php", false, 0, 0},
    {"/srv/site/wp-content/0a1b2g.php", false, 0, 0},
    {"/srv/site/wp-content/index.php", false, 0, 0},
    {"wp-content/0a1b2c.php", false, 0, 0},
    // 5 Q throttle dotfile
    {"/srv/site/wp-content/.q_abc", false, 5, 'Q'},
    {"/srv/site/wp-content/plugins/.sd_x1", false, 5, 'Q'},
    {"/srv/site/wp-content/mu-plugins/.swm_1.dat", false, 5, 'Q'},
    {"/srv/site/wp-content/plugins/.bt_X", false, 5, 'Q'},
    {"/srv/site/wp-content/uploads/.q_abc", false, 0, 0},
    {"/srv/site/wp-content/xplugins/.q_abc", false, 0, 0},
    {"/srv/site/wp-content/.qq_abc", false, 0, 0},
    {"/srv/site/wp-content/.q_", false, 0, 0},
    {"/srv/site/wp-content/.q_abc", true, 0, 0},
    // 6 C core/own/htl/ldr payload
    {"/srv/site/wp-content/plugins/p/core_0a1b2c3d.php", false, 6, 'C'},
    {"/srv/site/wp-content/x/ldr_0a1b2c3d.php", false, 6, 'C'},
    {"/srv/site/wp-content//own_0a1b2c3d.php", false, 6, 'C'},
    {"/srv/site/wp-content/uploads/2024/htl_0a1b2c3d.php", false, 6, 'C'},
    {"/srv/site/wp-content/own_0a1b2c3d.php", false, 0, 0},
    {"/srv/site/plugins/p/core_0a1b2c3d.php", false, 0, 0},
    {"/srv/site/wp-content/p/core_0a1b2c3.php", false, 0, 0},
    {"/srv/site/wp-content/p/cores_0a1b2c3d.php", false, 0, 0},
    {"/srv/site/wp-content/p/xcore_0a1b2c3d.php", false, 0, 0},
    {"/srv/site/wp-content/a\nb/core_0a1b2c3d.php", false, 0, 0},  // "." stops at a line feed
    // 7 L lock file
    {"/srv/site/sc_abc123.lock", false, 7, 'L'},
    {"/tmp/sc_x.lock", false, 7, 'L'},
    {"/srv/site/sc_.lock", false, 0, 0},
    {"/srv/site/sc_a-b.lock", false, 0, 0},
    {"/srv/site/xsc_abc.lock", false, 0, 0},
    {"/srv/site/sc_abc.lock.1", false, 0, 0},
    {"/srv/site/sc_abc.lock", true, 0, 0},
    // 8 P state record
    {"/srv/site/wp-content/.sc_ts", false, 8, 'P'},
    {"/srv/site/wp-content/.sc_abcdefgh", false, 8, 'P'},
    {"/srv/site/wp-content/plugins/.pv_1", false, 8, 'P'},
    {"/srv/site/wp-content/mu-plugins/.wr_state.json", false, 8, 'P'},
    {"/srv/site/wp-content/.sc_t", false, 0, 0},
    {"/srv/site/wp-content/.sc_abcdefghi", false, 0, 0},
    {"/srv/site/wp-content/.sc_0a1b2c3d", false, 0, 0},
    {"/srv/site/.sc_ts", false, 0, 0},
    {"/srv/site/wp-content/.pv_", false, 0, 0},
    // 9 T tempnam leftover
    {"/tmp/scwAb12Cd", false, 9, 'T'},
    {"/tmp/sc_abcdef", false, 9, 'T'},
    {"/home/u/scdABCDEF", false, 9, 'T'},
    {"/tmp/scxAb12Cd", false, 0, 0},
    {"/tmp/scwAb12C", false, 0, 0},
    {"/tmp/scwAb12Cde", false, 0, 0},
    {"/tmp/scw_b12Cd", false, 0, 0},
    {"/tmp/scwAb12Cd", true, 0, 0},
    // 10 Z zip archive
    {"/srv/site/6096e907.zip", false, 10, 'Z'},
    {"/srv/site/6096e90.zip", false, 0, 0},
    {"/srv/site/6096E907.zip", false, 0, 0},
    {"/srv/site/x6096e907.zip", false, 0, 0},
    {"/srv/site/6096e907.zip", true, 0, 0},
    // 11 D storage directory
    {"/srv/site/wp-content/.oc_0a1b2c3d", true, 11, 'D'},
    {"/srv/site/wp-content/.rd_cache", true, 11, 'D'},
    {"/srv/site/wp-content/uploads/.oc_0a1b2c3d", true, 0, 0},
    {"/srv/site/wp-content/.oc_0a1b2c3", true, 0, 0},
    {"/srv/site/wp-content/.wp-object-cache-0a1b2c3d.dat", true, 0, 0},
    // 12 E storage file
    {"/srv/site/wp-content/.oc_0a1b2c3d", false, 12, 'E'},
    {"/srv/site/wp-content/.rd_x", false, 12, 'E'},
    {"/srv/site/wp-content/.wp-object-cache-0a1b2c3d.dat", false, 12, 'E'},
    {"/srv/site/wp-content/.wp-object-cache-0a1b2c3d", false, 0, 0},
    {"/srv/site/wp-content/.oc_0a1b2c3d.dat", false, 0, 0},
    {"/srv/site/wp-content/plugins/.oc_0a1b2c3d", false, 0, 0},
    // Typical clean names.
    {"/home/u/public_html/wp-content/plugins/p/includes/class-foo.php", false, 0, 0},
    {"/home/u/public_html/.htaccess", false, 0, 0},
    {"/home/u/public_html/wp-content", true, 0, 0},
    {"/", true, 0, 0},
    {"", false, 0, 0},
};

// The table must hold exactly 12 rules, because orders in ruleCases are fixed 1-based positions.
// For example, "/srv/site/.sc_0a1b2c3d" with dir true must hit rule 1 'D', while the same path
// with dir false must hit nothing. This shows that the dir flag gates every rule.
TEST(NameRules, EachRuleMatchesItsNamesAndNotTheirNeighbours) {
  const auto& rules = sig().nameRules;
  ASSERT_EQ(rules.size(), 12u);
  for (const auto& c : ruleCases) {
    // Adds the path and flag to every failure reported in this iteration, so a failing case can be
    // found in the long table.
    SCOPED_TRACE(testing::Message() << "path " << c.path << " dir " << c.dir);
    const nameRule* got = matchRule(rules, c.path, c.dir);
    // Agreement with the naive loop is checked first, for every case, including the cases that
    // expect no match.
    EXPECT_EQ(got, naiveMatch(rules, c.path, c.dir));
    if (c.order == 0) {
      // On an unexpected hit, the message gives the 1-based position of the rule that matched.
      EXPECT_EQ(got, nullptr) << "matched rule " << (got - rules.data()) + 1;
      continue;
    }
    // ASSERT ends the test here, so the lines below never dereference a null pointer.
    ASSERT_NE(got, nullptr);
    // The pointer difference from rules.data() is the 0-based index. Adding 1 makes it comparable
    // with order, so the rule at index 0 compares equal to order 1.
    EXPECT_EQ(got - rules.data() + 1, c.order);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->dir, c.dir);
  }
}

// The named records must equal the table entries at indices 2, 6, 8 and 9 (orders 3, 7, 9 and 10),
// and tmpRules must hold the lock rule followed by the tempnam rule. The tempnam rule must also
// use the very RE2 object held by quarantineNames().
TEST(NameRules, NamedRecordsAndTheTempList) {
  const auto& s = sig();
  auto same = [](const nameRule& a, const nameRule& b) {
    // Patterns are compared as pointers, so two rules are the same only when they share one
    // compiled object, not merely equal pattern text.
    return a.kind == b.kind && a.dir == b.dir && a.pattern == b.pattern && a.reason == b.reason;
  };
  EXPECT_TRUE(same(s.hiddenHexRule, s.nameRules[2]));
  EXPECT_TRUE(same(s.lockRule, s.nameRules[6]));
  EXPECT_TRUE(same(s.tempnamRule, s.nameRules[8]));
  EXPECT_TRUE(same(s.zipRule, s.nameRules[9]));
  EXPECT_EQ(s.tempnamRule.pattern, &quarantineNames().tempnamLeftoverRE);
  ASSERT_EQ(s.tmpRules.size(), 2u);
  EXPECT_TRUE(same(s.tmpRules[0], s.lockRule));
  EXPECT_TRUE(same(s.tmpRules[1], s.tempnamRule));

  struct tmpCase {
    std::string path;
    char kind;  // 0: none
  };
  // The temp list knows only kinds L and T. A payload directory name, a zip name and an sc_ name
  // with seven letters must give no match. Directory lookups always give none, because both temp
  // rules are file rules.
  for (const auto& c : std::vector<tmpCase>{{"/tmp/sc_x.lock", 'L'},
                                            {"/tmp/a/sc_abcdef", 'T'},
                                            {"/tmp/scwAb12Cd", 'T'},
                                            {"/tmp/.sc_0a1b2c3d", 0},
                                            {"/tmp/6096e907.zip", 0},
                                            {"/tmp/sc_abcdefg", 0}}) {
    SCOPED_TRACE(c.path);
    const nameRule* got = matchRule(s.tmpRules, c.path, false);
    EXPECT_EQ(got, naiveMatch(s.tmpRules, c.path, false));
    // Maps no match to kind 0 so that one comparison covers both outcomes.
    EXPECT_EQ(got ? got->kind : 0, c.kind);
    EXPECT_EQ(matchRule(s.tmpRules, c.path, true), nullptr);
  }
}

TEST(NameRules, FirstMatchWinsAndRulesWithoutPrecheckAlwaysRun) {
  // The rules below hold raw pointers from get(), so a and b must outlive the rules vector.
  auto a = compilePattern("/x$");
  auto b = compilePattern("x$");
  // The rules set only kind, dir, pattern and reason. "/d/x" matches both file patterns but must
  // give A, because A comes first. "dx" has no slash, so only B matches it. With isDir true, only
  // C can match.
  std::vector<nameRule> rules = {
      {'A', false, a.get(), "a"},
      {'B', false, b.get(), "b"},
      {'C', true, b.get(), "c"},
  };
  EXPECT_EQ(matchRule(rules, "/d/x", false), &rules[0]);
  EXPECT_EQ(matchRule(rules, "dx", false), &rules[1]);
  EXPECT_EQ(matchRule(rules, "/d/x", true), &rules[2]);
  EXPECT_EQ(matchRule(rules, "/d/y", false), nullptr);
}

// Random paths and near-misses of every case above: the pre-checks must never drop a match.
TEST(NameRules, PrecheckedMatchEqualsTheNaiveLoop) {
  // A fixed seed makes every run generate the same paths, so a failure can be reproduced.
  const auto& s = sig();
  std::mt19937 rng(20261215);
  // Returns a reference to a random element. v must not be empty, or the modulo divides by zero.
  auto pick = [&](const auto& v) -> const auto& {
    return v[rng() % v.size()];
  };
  // Mixes real directory names with near-misses such as my-wp-content, x-plugins and wp-content2,
  // plus ".", "..", and an empty entry that produces "//".
  const std::vector<std::string> dirs = {
      "",           "home", "u",       "public_html", "wp-content",    "plugins",
      "mu-plugins", "p",    "tmp",     "x-plugins",   "my-wp-content", "wp-content2",
      ".",          "..",   "uploads", ".sc_0a1b2c3d"};
  // Includes space, line feed, byte 0xff and a NUL byte, appended separately, so the patterns also
  // see line breaks, invalid UTF-8 and embedded NULs.
  const std::string alphabet =
      "._-/abcdefghklmnopqrstuvwxyzACDGLQSXZ0123456789 \n\xff"s + std::string(1, '\0');
  // The last component of each case path. Paths without a slash, such as ".sc_0a1b2c3d" and "",
  // are used whole.
  std::vector<std::string> bases;
  for (const auto& c : ruleCases) {
    size_t slash = c.path.rfind('/');
    bases.push_back(slash == std::string::npos ? c.path : c.path.substr(slash + 1));
  }
  // Applies 1 to 3 random edits: insert, erase or replace one character. Position at may equal the
  // length, so an insert can append. Erase and replace are skipped at that position, so "x" with
  // at=1 can only grow to "x?".
  auto mutate = [&](std::string t) {
    int edits = 1 + rng() % 3;
    for (int i = 0; i < edits; ++i) {
      size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          t.insert(t.begin() + at, ch);
          break;
        case 1:
          if (at < t.size()) t.erase(at, 1);
          break;
        default:
          if (at < t.size()) t[at] = ch;
      }
    }
    return t;
  };
  // Returns 0 to 17 characters drawn from the alphabet.
  auto randomText = [&] {
    std::string t;
    for (int n = rng() % 18; n > 0; --n) t += alphabet[rng() % alphabet.size()];
    return t;
  };

  // Counts hits per table rule, to prove afterwards that the generator reached every rule.
  std::vector<int> hits(s.nameRules.size());
  int tmpHits = 0;
  // Compares both the full table and the temp list, for both dir flags. An ASSERT failure inside
  // this lambda returns only from the lambda: the failure is recorded and the loops keep going.
  auto check = [&](const std::string& path) {
    for (bool isDir : {false, true}) {
      const nameRule* got = matchRule(s.nameRules, path, isDir);
      const nameRule* want = naiveMatch(s.nameRules, path, isDir);
      ASSERT_EQ(got, want) << "path " << testing::PrintToString(path) << " dir " << isDir;
      if (got) ++hits[got - s.nameRules.data()];
      const nameRule* gotTmp = matchRule(s.tmpRules, path, isDir);
      ASSERT_EQ(gotTmp, naiveMatch(s.tmpRules, path, isDir))
          << "tmp path " << testing::PrintToString(path);
      if (gotTmp) ++tmpHits;
    }
  };

  // 300 random near-misses per table case, starting from paths whose expected rule is known.
  for (const auto& c : ruleCases) {
    for (int i = 0; i < 300; ++i) check(mutate(c.path));
  }
  // Each path starts with "/" in 7 of 8 cases and gets 0 to 4 directory levels, each a known name
  // 5 times in 6, otherwise random text. It then ends with an exact base, a mutated base or random
  // text, one third of the time each.
  for (int i = 0; i < 200000; ++i) {
    std::string path = rng() % 8 ? "/" : "";
    for (int n = rng() % 5; n > 0; --n) path += (rng() % 6 ? pick(dirs) : randomText()) + "/";
    switch (rng() % 3) {
      case 0:
        path += pick(bases);
        break;
      case 1:
        path += mutate(pick(bases));
        break;
      default:
        path += randomText();
    }
    check(path);
  }
  // The generator must reach every rule, or the comparison proves little.
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_GT(hits[i], 0) << "rule " << i + 1;
  // The temp list must also be hit at least once, for the same reason as the per-rule counts.
  EXPECT_GT(tmpHits, 0);
}

// Trailing slashes do not change the token: "/home/site1/public_html" with one, three or no
// trailing slashes gives the same token, and "/" gives the same token as "". The label changes the
// token for the same root. The zip token for that root is the name used in the rule 10 cases.
TEST(DerivedNames, Tokens) {
  struct tokenCase {
    std::string root, label, token;
  };
  for (const auto& c : std::vector<tokenCase>{
           {"/home/site1/public_html", "zip", "6096e907"},
           {"/home/site1/public_html/", "zip", "6096e907"},
           {"/home/site1/public_html///", "zip", "6096e907"},
           {"/home/site1/public_html", "dir", "dacd3c53"},
           {"/home/site1/public_html", "oc", "6b534958"},
           {"/home/site1/public_html", "g", "4278be8a"},
           {"/", "zip", "26349374"},
           {"", "zip", "26349374"},
       }) {
    EXPECT_EQ(derivedToken(c.root, c.label), c.token) << c.root << " " << c.label;
  }
}

// derivedShape must hold exactly 4 patterns, looked up by kind G, H, X and C, whose last capture
// group is the token in a base name.
TEST(DerivedNames, ShapesGiveTheTokenAsLastGroup) {
  const auto& s = sig();
  EXPECT_EQ(s.derivedShape.size(), 4u);
  auto lastGroup = [](const RE2& re, const std::string& base) -> std::string {
    // Slot 0 receives the whole match, so n groups need n+1 slots, and groups[n] is the last
    // group.
    int n = re.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> groups(n + 1);
    // The search is unanchored, so "x.g_0a1b2c3d.php" and "xldr_0a1b2c3d.php" failing shows that
    // the shapes themselves pin the name's start.
    if (!re.Match(base, 0, base.size(), RE2::UNANCHORED, groups.data(), n + 1)) return "-";
    return std::string(groups[n]);
  };
  struct shapeCase {
    char kind;
    std::string base, token;  // "-" for no match
  };
  for (const auto& c : std::vector<shapeCase>{
           {'G', ".g_0a1b2c3d.php", "0a1b2c3d"},
           {'G', ".gr_0a1b2c3d", "0a1b2c3d"},
           {'G', ".gsu_0a1b2c3d.php", "0a1b2c3d"},
           {'G', ".g_0a1b2c3d.phps", "-"},
           {'G', ".gR_0a1b2c3d.php", "-"},
           {'G', "x.g_0a1b2c3d.php", "-"},
           {'H', ".0a1b2c3d.php", "0a1b2c3d"},
           {'H', ".0a1b2c3d0.php", "-"},
           {'X', "0a1b2c3d.php", "0a1b2c3d"},
           {'X', "0a1b2c.php", "-"},
           {'C', "core_0a1b2c3d.php", "0a1b2c3d"},
           {'C', "ldr_0a1b2c3d.php", "0a1b2c3d"},
           {'C', "xldr_0a1b2c3d.php", "-"},
       }) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(lastGroup(*s.derivedShape.at(c.kind), c.base), c.token);
  }
  // With one output argument, FullMatch stores the first group, which for kind C is the prefix
  // before the underscore.
  std::string prefix;
  EXPECT_TRUE(RE2::FullMatch("own_0a1b2c3d.php", *s.derivedShape.at('C'), &prefix));
  EXPECT_EQ(prefix, "own");

  // Extra labels per kind: G uses "g", H and X share the same four loader labels, and C has none.
  EXPECT_EQ(s.derivedSuffixes.at('G'), std::vector<std::string>{"g"});
  std::vector<std::string> loaders = {"ldr", "htl", "sw", "inst"};
  EXPECT_EQ(s.derivedSuffixes.at('H'), loaders);
  EXPECT_EQ(s.derivedSuffixes.at('X'), loaders);
  EXPECT_TRUE(s.derivedSuffixes.at('C').empty());

  // The storage token is found in ".oc_" and ".wp-object-cache-" names, with or without ".dat".
  // ".rd_", uppercase hex and seven hex digits give no match.
  for (const auto& [base, token] : std::vector<std::pair<std::string, std::string>>{
           {".oc_6b534958", "6b534958"},
           {".wp-object-cache-6b534958.dat", "6b534958"},
           {".wp-object-cache-6b534958", "6b534958"},
           {".oc_6b534958.dat", "6b534958"},
           {".rd_6b534958", "-"},
           {".oc_6B534958", "-"},
           {".oc_6b53495", "-"},
       }) {
    SCOPED_TRACE(base);
    EXPECT_EQ(lastGroup(s.storageShape, base), token);
  }
}

// The first list holds one string per alternative of markerRE. The second holds close misses:
// wrong letter counts, lowercase, missing suffixes, truncated words, missing spaces, and the empty
// string.
TEST(ContentSignatures, MarkerAlternatives) {
  const RE2& re = sig().markerRE;
  // One per alternative, in order.
  for (const std::string& text : std::vector<std::string>{
           "<?php /* SC_AB_BEGIN:1 */",
           "x SC_ABC_BEGIN",
           "//SC_TH_LD_ab12",
           "SC_ABL_",
           "$x = SC_ABCL_1;",
           "$f = '_sc_fam';",
           "\xc3\xa9_sc_fam",  // a non-ASCII letter is no word character
           "/* SCV:1.2 */",
           "/* SCABCDV:10.20.3 */",
           "include '.wp-object-cache-0a1b2c3d.dat';",
           "function __scf_a1_b() {}",
           "\xff\xfeSCSHM1:\xff",
           "sc_payload_persistent",
           "SC_AUTO_PREPEND",
           "SC_CORE_BOOT_VER",
           "define('WP_CACHE', true); /* SC_WC */",
           "php worker.php --sc-cli",
       }) {
    // Each positive string is printed escaped on failure, since several contain bytes that are not
    // valid UTF-8.
    EXPECT_TRUE(found(re, text)) << testing::PrintToString(text);
  }
  for (const std::string& text : std::vector<std::string>{
           "SC_A_BEGIN",
           "SC_ABCD_BEGIN",
           "sc_ab_begin",
           "SC_TH_LD",
           "SC_AL_",
           "SC_ABCDL_",
           "__sc_fam",
           "_sc_family",
           "x_sc_fam",
           "/* SCV:1 */",
           "/* SCABCDEV:1.2 */",
           "/*SCV:1.2*/",
           ".wp-object-cache-0a1b2c3",
           ".wp-object-cache-0A1B2C3D",
           "__scf_X",
           "SCSHM2:",
           "SCSHM1 ",
           "sc_payload_persist",
           "SC_AUTO_PREPEN",
           "SC_CORE_BOOT_VE",
           "/* SC_WC*/",
           "--sc_cli",
           "",
       }) {
    EXPECT_FALSE(found(re, text)) << testing::PrintToString(text);
  }
}

// Content is searched up to 16 MiB at a time; the search must neither give up nor miss a
// marker at the very end of noisy bytes.
TEST(ContentSignatures, MarkerNearTheEndOfSixteenMiB) {
  // Seed 7 fixes the noise, so the ASSERT below that it holds no marker stays true from run to
  // run.
  std::mt19937 rng(7);
  // 16u << 20 is 16,777,216 bytes of random bytes.
  std::string noise(16u << 20, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  // Spread prefixes of the alternatives through the noise to keep the automaton busy.
  for (size_t at = 0; at + 32 < noise.size(); at += 4099) noise.replace(at, 6, "SC_AB_");
  // The noise alone must not match, so any hit below comes from the inserted marker.
  ASSERT_FALSE(found(sig().markerRE, noise));
  std::string withMarker = noise;
  // Overwrites 16 bytes starting 40 bytes before the end with the 16-character marker, leaving 24
  // noise bytes after it.
  withMarker.replace(withMarker.size() - 40, 16, "SC_CORE_BOOT_VER");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(found(sig().markerRE, withMarker));
  re2::StringPiece match;
  // With one submatch slot, Match reports the span of the whole match.
  ASSERT_TRUE(sig().markerRE.Match(withMarker, 0, withMarker.size(), RE2::UNANCHORED, &match, 1));
  // The match must start exactly at size - 40. This shows no earlier alternative was taken in the
  // noise, and the search did not stop short of the end.
  EXPECT_EQ(match.data() - withMarker.data(), static_cast<std::ptrdiff_t>(withMarker.size() - 40));
  // Timing is only printed. No limit is asserted.
  std::printf("markerRE over 16 MiB: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// Expected names show the rule: only assignments count, with single or double quotes and white
// space, even a line feed, before "=". The "==" and "===" comparisons and the uppercase name do
// not count, and a repeated name is reported again in order.
TEST(ContentSignatures, AliasEntries) {
  const RE2& re = sig().aliasEntryRE;
  std::string text =
      "$GLOBALS['__scf_a1'] = 'x';\n"
      "$GLOBALS[\"__scf_b_2\"]=1;\n"
      "if ($GLOBALS['__scf_c'] == 1) {}\n"
      "if ($GLOBALS['__scf_d']===1) {}\n"
      "$GLOBALS['__scf_e']\t\n= 2;\n"
      "$GLOBALS['__scf_F'] = 3;\n"
      "$GLOBALS['__scf_a1'] = 'y';\n";
  re2::StringPiece input(text);
  std::string name;
  // FindAndConsume advances input past each match and stores its first group, so the loop collects
  // every entry in text order.
  std::vector<std::string> names;
  while (RE2::FindAndConsume(&input, re, &name)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"__scf_a1", "__scf_b_2", "__scf_e", "__scf_a1"}));
}

// blockBeginRE has two groups: the two-letter kind and the label after the colon.
TEST(ContentSignatures, BlockLoaderCacheAndWhiteSpace) {
  const auto& s = sig();

  re2::StringPiece g[3];
  std::string block = "<?php\n\t  /* SC_AB_BEGIN:blk.1:x_Y */\ncode\n/* SC_AB_END:blk.1:x_Y */";
  ASSERT_TRUE(s.blockBeginRE.Match(block, 0, block.size(), RE2::UNANCHORED, g, 3));
  // "<?php\n" is 6 bytes, so offset 6 is the start of the marker's line.
  EXPECT_EQ(g[0].data() - block.data(), 6);  // the indentation belongs to the match
  EXPECT_EQ(std::string(g[1]), "AB");
  EXPECT_EQ(std::string(g[2]), "blk.1:x_Y");
  EXPECT_FALSE(found(s.blockBeginRE, "/* SC_A_BEGIN:x */"));
  EXPECT_FALSE(found(s.blockBeginRE, "/* SC_AB_BEGIN: x */"));
  EXPECT_FALSE(found(s.blockBeginRE, "/* SC_AB_BEGIN:x*/"));

  struct replaceCase {
    const RE2* re;
    std::string in, out;
  };
  // thLoaderRE must remove the marker line and the line after it, whether that line ends in CRLF,
  // holds invalid bytes or is absent, while "<?php\n" stays. A marker at the very start of the
  // text, or one with an uppercase tag, is left alone. wpCacheRE removes an indented WP_CACHE true
  // define tagged SC_WC, with its line ending; an untagged define or one set to false stays.
  for (const auto& c : std::vector<replaceCase>{
           {&s.thLoaderRE, "<?php\n//SC_TH_LD_ab12_\n@include 'x';\n", "<?php\n"},
           {&s.thLoaderRE, "<?php\n//SC_TH_LD_ab12\r\n@include 'x';", "<?php\n"},
           {&s.thLoaderRE, "<?php\n//SC_TH_LD_ab\n\xff\xfe\xc3\n", "<?php\n"},
           {&s.thLoaderRE, "<?php\n//SC_TH_LD_ab\n", "<?php\n"},
           {&s.thLoaderRE, "//SC_TH_LD_ab\nx\ny\n", "//SC_TH_LD_ab\nx\ny\n"},
           {&s.thLoaderRE, "//SC_TH_LD_AB\nx\n", "//SC_TH_LD_AB\nx\n"},
           {&s.wpCacheRE, "<?php\n  define( 'WP_CACHE', true ); /* SC_WC */\n$a=1;\n",
            "<?php\n$a=1;\n"},
           {&s.wpCacheRE, "define(\"WP_CACHE\",true);/* SC_WC */ \r\nx", "x"},
           {&s.wpCacheRE, "define('WP_CACHE', true);\nx", "define('WP_CACHE', true);\nx"},
           {&s.wpCacheRE, "define('WP_CACHE', false); /* SC_WC */\n",
            "define('WP_CACHE', false); /* SC_WC */\n"},
           {&s.trivialRE, " a\tb\n\r\fc ", "abc"},
           {&s.trivialRE, "a\vb\xa0", "a\vb\xa0"},  // only ASCII white space
       }) {
    // GlobalReplace works on a copy, so c.in stays intact for the failure message.
    std::string t = c.in;
    RE2::GlobalReplace(&t, *c.re, "");
    EXPECT_EQ(t, c.out) << testing::PrintToString(c.in);
  }
}

// Directive names are matched without regard to case, after optional leading white space. The
// php_value and php_admin_value forms need white space before the value, and the bare
// auto_prepend_file form needs "=". Flag forms, lines commented with "#" or ";", and a missing
// separator do not match.
TEST(PrependSignatures, DirectiveLines) {
  const RE2& re = sig().prependDirRE;
  for (const auto& [line, want] : std::vector<std::pair<std::string, bool>>{
           {"php_value auto_prepend_file /home/u/x.php", true},
           {"  PHP_ADMIN_VALUE\tAuto_Prepend_File \"/x\"", true},
           {"\tphp_value   auto_prepend_file none", true},
           {"Php_Value AUTO_PREPEND_FILE /x", true},
           {"auto_prepend_file = /x", true},
           {"AUTO_PREPEND_FILE=/x", true},
           {" auto_prepend_file\t=\"/x\"", true},
           {"php_flag auto_prepend_file on", false},
           {"php_admin_flag auto_prepend_file on", false},
           {"# php_value auto_prepend_file /x", false},
           {"; auto_prepend_file = /x", false},
           {"auto_prepend_file /x", false},
           {"php_valueauto_prepend_file /x", false},
           {"php_admin_value auto_append_file /x", false},
       }) {
    EXPECT_EQ(found(re, line), want) << line;
  }
}

// prependValRE has three alternative groups: double-quoted, single-quoted and bare. Exactly one
// must be set.
TEST(PrependSignatures, ValuesAndIfModule) {
  const auto& s = sig();
  struct valueCase {
    std::string text;
    int group;  // 1 double-quoted, 2 single-quoted, 3 bare, 0 no match
    std::string value;
  };
  for (const auto& c : std::vector<valueCase>{
           {"auto_prepend_file = \"/a b.php\"", 1, "/a b.php"},
           {"AUTO_PREPEND_FILE='/x.php'", 2, "/x.php"},
           {"php_value auto_prepend_file /x.php # c", 3, "/x.php"},
           {"php_admin_value auto_prepend_file\t\t/y.php\r\n", 3, "/y.php"},
           {"auto_prepend_file=", 0, ""},
           {"auto_prepend_file\n/x", 0, ""},
       }) {
    SCOPED_TRACE(c.text);
    re2::StringPiece g[4];
    bool ok = s.prependValRE.Match(c.text, 0, c.text.size(), RE2::UNANCHORED, g, 4);
    EXPECT_EQ(ok, c.group != 0);
    // A case expecting group 0 that matched anyway has already failed above, so its groups are not
    // read.
    if (!ok || c.group == 0) continue;
    for (int i = 1; i <= 3; ++i) {
      // An unmatched RE2 group has null data, so this tells which alternative matched.
      EXPECT_EQ(g[i].data() != nullptr, i == c.group) << "group " << i;
    }
    EXPECT_EQ(std::string(g[c.group]), c.value);
  }

  // The IfModule tags must stand alone on their line, with optional surrounding white space and
  // any letter case. Other text after the tag prevents a match.
  for (const auto& [re, line, want] : std::vector<std::tuple<const RE2*, std::string, bool>>{
           {&s.ifModuleOpen, "<IfModule mod_php7.c>", true},
           {&s.ifModuleOpen, "  <ifmodule>  ", true},
           {&s.ifModuleOpen, "<IfModule x> php_value a b", false},
           {&s.ifModuleOpen, "</IfModule>", false},
           {&s.ifModuleEnd, "\t</IfModule>\t", true},
           {&s.ifModuleEnd, "</IFMODULE>", true},
           {&s.ifModuleEnd, "</IfModule> x", false},
       }) {
    EXPECT_EQ(found(*re, line), want) << line;
  }
}

// Path, process, frame and own-name patterns: one case that must match and close ones that
// must not.
TEST(OtherSignatures, Table) {
  // recordFrameRE needs SC, one to three uppercase letters and a digit at the start of the text.
  // scFrameRE needs the header at the start, a length of at most nine digits, exactly 32 or 64 hex
  // digits and a line feed. ownerNameRE allows 1 to 64 ASCII characters, with no leading dot and
  // no slash. blobSHARE needs exactly 64 lowercase hex digits.
  const auto& s = sig();
  // 64 hex characters, the length accepted by blobSHARE and scFrameRE.
  std::string hex64 = hex32 + hex32;
  struct patternCase {
    const RE2* re;
    std::string text;
    bool want;
  };
  for (const auto& c : std::vector<patternCase>{
           {&s.recordFrameRE, "SCA1xyz", true},
           {&s.recordFrameRE, "SCABC9", true},
           {&s.recordFrameRE, "SCABCD9", false},
           {&s.recordFrameRE, "xSCA1", false},
           {&s.recordFrameRE, "SC1", false},
           {&s.versionCommentRE, "/* SCV:1.0 */", true},
           {&s.versionCommentRE, "x /* SCXV:10.2.3 */ y", true},
           {&s.versionCommentRE, "/* SCV:1 */", false},
           {&s.dropperNameRE, "/x/.gr_" + hex32 + ".php", true},
           {&s.dropperNameRE, "/x/.gr_" + hex32.substr(1) + ".php", false},
           {&s.dropperNameRE, "/x/.gr_" + hex32 + "0.php", false},
           {&quarantineNames().tempnamLeftoverRE, "/tmp/scwAb12Cd", true},
           {&quarantineNames().tempnamLeftoverRE, "/tmp/sc_abcdef", true},
           {&quarantineNames().tempnamLeftoverRE, "/tmp/scdabcdefgh", false},
           {&quarantineNames().tempnamRandomRE, "/tmp/scwAb12Cd", true},
           {&quarantineNames().tempnamRandomRE, "/tmp/sc_abcde1", true},
           {&quarantineNames().tempnamRandomRE, "/tmp/scdabcdefgH", true},
           {&quarantineNames().tempnamRandomRE, "/tmp/sc_abcdef", false},
           {&quarantineNames().tempnamRandomRE, "/tmp/scdabcdefgh", false},
           {&quarantineNames().tempnamRandomRE, "/tmp/scd", false},
           {&s.loaderPathRE, "/x/.sc_0a1b2c3d", true},
           {&s.loaderPathRE, "/x/.sc_0a1b2c3d/y.php", true},
           {&s.loaderPathRE, "/x/.0a1b2c3d.php", true},
           {&s.loaderPathRE, "/x/wp-content/abcdef.php", true},
           {&s.loaderPathRE, "/x/.gk_a.txt", true},
           {&s.loaderPathRE, "/x/p/own_0a1b2c3d.php", true},
           {&s.loaderPathRE, "/x/.sc_0a1b2c3dz", false},
           {&s.loaderPathRE, "/x/wp-content/p/abcdef.php", false},
           {&s.loaderPathRE, "/x/.gz_a", false},
           {&s.loaderPathRE, "/x/index.php", false},
           {&s.phpInterpreterRE, "php", true},
           {&s.phpInterpreterRE, "php8.1", true},
           {&s.phpInterpreterRE, "lsphp", true},
           {&s.phpInterpreterRE, "php81-cli", true},
           {&s.phpInterpreterRE, "php-fpm", true},
           {&s.phpInterpreterRE, "php8.1.2", false},
           {&s.phpInterpreterRE, "php-fpm8.1", false},
           {&s.phpInterpreterRE, "phpx", false},
           {&s.phpInterpreterRE, "/usr/bin/php", false},
           {&s.procLoaderRE, "php /x/.gr_0a1b2c3d.php", true},
           {&s.procLoaderRE, "php /x/.gr_" + hex32 + ".php --sc-cli", true},
           {&s.procLoaderRE, "/x/.g_0a1b2c3d.php", true},
           {&s.procLoaderRE, "php /x/.sc_0a1b2c3d/run.php", true},
           {&s.procLoaderRE, "/x/.g_0a1b2c3.php", false},
           {&s.procLoaderRE, "/x/.sc_0a1b2c3d", false},
           {&s.scFrameRE, "SCSHM1:12:" + hex64 + "\npayload", true},
           {&s.scFrameRE, "SCSHM1:123456789:" + hex32 + "\n", true},
           {&s.scFrameRE, "SCSHM1:1234567890:" + hex32 + "\n", false},
           {&s.scFrameRE, "SCSHM1:12:" + hex32 + "abcdef01\n", false},
           {&s.scFrameRE, "SCSHM1:12:" + hex64, false},
           {&s.scFrameRE, "xSCSHM1:12:" + hex64 + "\n", false},
           {&quarantineNames().ownerNameRE, "alice", true},
           {&quarantineNames().ownerNameRE, "_x.y-z", true},
           {&quarantineNames().ownerNameRE, std::string(64, 'a'), true},
           {&quarantineNames().ownerNameRE, std::string(65, 'a'), false},
           {&quarantineNames().ownerNameRE, ".x", false},
           {&quarantineNames().ownerNameRE, "a/b", false},
           {&quarantineNames().ownerNameRE, "\xc3\xa9", false},
           {&quarantineNames().ownerNameRE, "", false},
           {&quarantineNames().runIDRE, "20261215-101500-4242", true},
           {&quarantineNames().runIDRE, "a_b-c", true},
           {&quarantineNames().runIDRE, "-x", false},
           {&quarantineNames().runIDRE, "a.b", false},
           {&quarantineNames().runIDRE, "a\n", false},
           {&quarantineNames().runDirRE, "20261215-101500-4242", true},
           {&quarantineNames().runDirRE, "20261215-101500-", false},
           {&quarantineNames().runDirRE, "2026121-101500-1", false},
           {&quarantineNames().blobSHARE, hex64, true},
           {&quarantineNames().blobSHARE, hex64.substr(1), false},
           {&quarantineNames().blobSHARE, "A" + hex64.substr(1), false},
       }) {
    // On failure the message shows the pattern source and the escaped text.
    EXPECT_EQ(found(*c.re, c.text), c.want)
        << c.re->pattern() << " on " << testing::PrintToString(c.text);
  }
}

// The threadsafe style re-executes the test binary for the child, so the abort happens in a fresh
// process.
TEST(Signatures, CompileFailureAbortsWithThePattern) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH treats its second argument as a regex, so the parentheses are escaped. The
  // message must contain the pattern text and RE2's "missing )" error.
  EXPECT_DEATH(compilePattern("SC_(AB"), "pattern SC_\\(AB does not compile: missing \\)");
}

}  // namespace
}  // namespace ks
