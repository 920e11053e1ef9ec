#include "scrubber/config/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "scrubber/restore/restore.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

class FlagsTest : public ::testing::Test {
 protected:
  // Writes the flag file and returns its path.
  std::string flagFile(const std::string& content) {
    test::writeFile(path_, content);
    return path_;
  }

  test::tempDir dir_;
  std::string path_ = dir_ / "feature_flags.json";
  osFilesystem fs_;
};

TEST_F(FlagsTest, FlagForms) {
  struct flagCase {
    const char* doc;
    bool set;
  };
  const std::vector<flagCase> cases = {
      {R"({"flags":["a","sc_cleanup_prevent"]})", true},
      {R"({"sc_cleanup_prevent":true})", true},
      {R"(["x","sc_cleanup_prevent"])", true},
      // The key decides when "flags" is not a list.
      {R"({"flags":"sc_cleanup_prevent","sc_cleanup_prevent":true})", true},
      {R"({"flags":{"sc_cleanup_prevent":true},"sc_cleanup_prevent":true})", true},
      {R"({"flags":null,"sc_cleanup_prevent":true})", true},
      // A list decides on its own, also when empty.
      {R"({"flags":[],"sc_cleanup_prevent":true})", false},
      {R"({"flags":["other"],"sc_cleanup_prevent":true})", false},
      {R"({"flags":[1,null,true,["sc_cleanup_prevent"]]})", false},
      {R"({"sc_cleanup_prevent":"true"})", false},
      {R"({"sc_cleanup_prevent":1})", false},
      {R"({"sc_cleanup_prevent":false})", false},
      {R"({"SC_CLEANUP_PREVENT":true})", false},
      {R"(["sc_cleanup_prevent "])", false},
      {R"([{"sc_cleanup_prevent":true}])", false},
      {R"("sc_cleanup_prevent")", false},
      {R"(true)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto [on, err] = featureFlagEnabled(fs_, flagFile(c.doc), flagPrevent);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(on, c.set);
  }
}

TEST_F(FlagsTest, EnabledReadAndDecodeErrors) {
  {
    auto [on, err] = featureFlagEnabled(fs_, dir_ / "missing.json", flagPrevent);
    EXPECT_FALSE(on);
    EXPECT_FALSE(err) << err.text();
  }
  for (const char* bad : {"", "{", "{\"flags\":[\"sc_cleanup_prevent\"]} x", "flags"}) {
    SCOPED_TRACE(bad);
    auto [on, err] = featureFlagEnabled(fs_, flagFile(bad), flagPrevent);
    EXPECT_FALSE(on);
    ASSERT_TRUE(err);
    EXPECT_TRUE(startsWith(err.text(), "parse " + path_ + ": ")) << err.text();
    EXPECT_GT(err.text().size(), ("parse " + path_ + ": ").size());
  }
  {
    // A directory in place of the file: a read error, passed on as it is.
    test::mkdirs(dir_ / "isdir");
    auto [on, err] = featureFlagEnabled(fs_, dir_ / "isdir", flagPrevent);
    EXPECT_FALSE(on);
    EXPECT_TRUE(err);
    EXPECT_FALSE(startsWith(err.text(), "parse ")) << err.text();
  }
  {
    std::string big(flagsFileLimit + 1, ' ');
    auto [on, err] =
        featureFlagEnabled(fs_, flagFile("[\"sc_cleanup_prevent\"]" + big), flagPrevent);
    EXPECT_FALSE(on);
    EXPECT_TRUE(err);
  }
}

TEST_F(FlagsTest, ParamsKeepTextElementsInOrder) {
  std::string p = flagFile(R"({
    "flags": ["sc_cleanup_restore"],
    "params": {
      "sc_cleanup_workaround": ["b=2", 5, "a=1", null, {"c":"3"}, ["d=4"], "a=3"],
      "sc_cleanup_restore": []
    }
  })");
  auto [items, err] = featureFlagParams(fs_, p, flagWorkaround);
  EXPECT_FALSE(err);
  EXPECT_EQ(items, (std::vector<std::string>{"b=2", "a=1", "a=3"}));
  auto [none, err2] = featureFlagParams(fs_, p, "sc_cleanup_other");
  EXPECT_FALSE(err2);
  EXPECT_TRUE(none.empty());
}

// Any part of the document out of shape gives no parameters to any flag, and no error.
TEST_F(FlagsTest, ParamsShapeErrorsDisableEverything) {
  const std::vector<std::string> docs = {
      R"({"params":{"sc_cleanup_workaround":["a=1"],"other":"text"}})",
      R"({"params":{"sc_cleanup_workaround":["a=1"],"other":null}})",
      R"({"params":{"sc_cleanup_workaround":["a=1"],"other":{"x":["y"]}}})",
      R"({"params":[{"sc_cleanup_workaround":["a=1"]}]})",
      R"({"params":"sc_cleanup_workaround"})",
      R"({"params":null})",
      R"({"flags":["sc_cleanup_workaround"]})",
      R"([{"params":{"sc_cleanup_workaround":["a=1"]}}])",
      R"({"params":{"sc_cleanup_workaround":["a=1"]})",
      "",
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d);
    auto [items, err] = featureFlagParams(fs_, flagFile(d), flagWorkaround);
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(items.empty());
  }
}

TEST_F(FlagsTest, ParamsReadErrors) {
  auto [missing, err] = featureFlagParams(fs_, dir_ / "missing.json", flagWorkaround);
  EXPECT_FALSE(err);
  EXPECT_TRUE(missing.empty());
  test::mkdirs(dir_ / "isdir");
  auto [dirItems, derr] = featureFlagParams(fs_, dir_ / "isdir", flagWorkaround);
  EXPECT_TRUE(derr);
  EXPECT_TRUE(dirItems.empty());
}

// A byte that is not UTF-8 reads as U+FFFD: where nothing looks it changes no answer, where
// a value is used the value carries the replacement, and only a document that is no JSON at
// all is unusable (an error for the flag, no parameters).
TEST_F(FlagsTest, BytesThatAreNotUTF8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct utf8Case {
    const char* name;
    std::string doc;
    bool prevent;
    bool parseError;
    std::vector<std::string> params;
  };
  const std::vector<utf8Case> cases = {
      {"in an ignored key and value",
       "{\"flags\":[\"sc_cleanup_prevent\"],\"note\xff\":\"\xfe\",\"params\":{"
       "\"sc_cleanup_workaround\":[\"exec_timeout=90s\"],\"other\xc0\":[]}}",
       true,
       false,
       {"exec_timeout=90s"}},
      {"in the used values",
       "{\"flags\":[\"sc_cleanup_prevent\xff\"],\"params\":{"
       "\"sc_cleanup_workaround\":[\"max_duration=4\xffm\",\"a=1\"]}}",
       false,
       false,
       {"max_duration=4" + fffd + "m", "a=1"}},
      {"not JSON at all", "\xff\xfe{", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = flagFile(c.doc);
    auto [on, err] = featureFlagEnabled(fs_, p, flagPrevent);
    EXPECT_EQ(on, c.prevent);
    EXPECT_EQ(static_cast<bool>(err), c.parseError) << err.text();
    if (c.parseError) {
      EXPECT_TRUE(startsWith(err.text(), "parse " + p + ": ")) << err.text();
    }
    auto [items, perr] = featureFlagParams(fs_, p, flagWorkaround);
    EXPECT_FALSE(perr) << perr.text();
    EXPECT_EQ(items, c.params);
  }
}

TEST(RestoreRequests, ParseKeepsWellFormedItemsInOrder) {
  const std::string id = "20261215-101500-4242";
  auto reqs = parseRestoreParams({
      id,                     // the whole run
      id + ":/home/u/a.php",  // one path
      "other-run_1:/x:y",     // split at the first colon
      id + ":",               // an empty path names nothing: malformed
      id + ":relative/path",  // not absolute
      id + ":/a/../b",        // a ".." element
      id + ":/a/b..c",        // two dots inside a name are a name
      "../x:/a",              // ids are single names
      "a/b:/a",               //
      ":/a",                  // no id
      "",                     //
      "-run:/a",              // must begin with a letter or digit
      "_run",                 //
      "run id:/a",            // no blanks
      "Run9",                 //
  });
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : reqs) got.emplace_back(r.runID, r.path);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {id, ""},
                     {id, "/home/u/a.php"},
                     {"other-run_1", "/x:y"},
                     {id, "/a/b..c"},
                     {"Run9", ""},
                 }));
}

TEST_F(FlagsTest, LoadRestoreRequests) {
  struct loadCase {
    const char* doc;
    size_t want;
  };
  const std::vector<loadCase> cases = {
      {R"({"flags":["sc_cleanup_restore"],
           "params":{"sc_cleanup_restore":["r1:/a","bad:rel","r2"]}})",
       2},
      {R"({"sc_cleanup_restore":true,"params":{"sc_cleanup_restore":["r1"]}})", 1},
      // Parameters without the flag are not read.
      {R"({"params":{"sc_cleanup_restore":["r1:/a"]}})", 0},
      {R"({"flags":[],"sc_cleanup_restore":true,"params":{"sc_cleanup_restore":["r1"]}})", 0},
      // One malformed params entry disables the requests too.
      {R"({"flags":["sc_cleanup_restore"],
           "params":{"sc_cleanup_restore":["r1"],"sc_cleanup_workaround":"x=1"}})",
       0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(loadRestoreRequests(fs_, flagFile(c.doc)).size(), c.want);
  }
  auto reqs = loadRestoreRequests(fs_, flagFile(R"({"flags":["sc_cleanup_restore"],
      "params":{"sc_cleanup_restore":["r1:/a","bad:rel","r2"]}})"));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].runID, "r1");
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[1].runID, "r2");
  EXPECT_EQ(reqs[1].path, "");
  EXPECT_TRUE(loadRestoreRequests(fs_, dir_ / "missing.json").empty());
}

}  // namespace
}  // namespace ks
