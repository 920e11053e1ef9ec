/*
 * Tests loadTuning, which reads a feature-flag JSON file and applies the "key=value" strings under
 * params.sc_cleanup_workaround to a tuningValues. It prints one warning line to the writer for
 * each value it rejects. The fixture writes the file into a temporary directory and loads it
 * through the real filesystem, and allZero checks the state left when nothing applied. The cases
 * cover each key's accepted range and warning, item order, quarantine refusal, contradictory
 * sample bounds, and files that yield no tuning at all.
 */
#include "scrubber/config/tuning.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/writer.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class TuningTest : public ::testing::Test {
 protected:
  // Loads the tuning from a flag file whose workaround params are `items`.
  tuningValues load(const std::vector<std::string>& items) {
    // Builds {"params":{"sc_cleanup_workaround":[...items]}}, the shape loadTuning reads.
    nlohmann::json doc = {{"params", {{"sc_cleanup_workaround", items}}}};
    return loadFile(doc.dump());
  }
  tuningValues loadFile(const std::string& content) {
    test::writeFile(path_, content);
    return loadTuning(fs_, path_, out_);
  }

  test::tempDir dir_;
  std::string path_ = dir_ / "feature_flags.json";
  osFilesystem fs_;
  stringWriter out_;
};

// The state when nothing applied: durations and sizes are zero and no max age is set. scanCacheMax
// is -1 rather than 0 because 0 is an accepted value for it.
bool allZero(const tuningValues& t) {
  return t.maxDuration == duration(0) && t.execTimeout == duration(0) &&
         t.quarantineMaxAge == duration(0) && !t.quarantineMaxAgeSet && t.mrsMaxSamples == 0 &&
         t.mrsMinSize == 0 && t.mrsMaxSize == 0 && t.maxStoreSize == 0 && t.scanCacheMax == -1;
}

// One item each: the value it leaves in its field, or the warning it prints.
TEST_F(TuningTest, EachKeyAcceptsAndRejects) {
  struct keyCase {
    std::string item;
    std::function<bool(const tuningValues&)> applied;  // for accepted items
    std::string warning;                               // for rejected ones
  };
  // Most rejected values keep the default. A rejected quarantine_max_age instead turns off
  // quarantine truncation for the run.
  const std::string keep = ", keeping the default\n";
  const std::string noTruncation =
      " (hours, for example \"720h\" for 30 days): no quarantine truncation in this run\n";
  // Durations need a unit and must be positive and no longer than the one-hour cron interval; 1ns
  // is accepted, and "45" is refused for lacking a unit. quarantine_max_age accepts 0 and refuses
  // a "d" unit. Counts allow a leading "+" but not exponents. 99999999999999999999 overflows 64
  // bits, so it is refused as not a positive byte count. max_store_size must lie between 1048576
  // and 68719476736, max_rows_per_owner between 100 and 1000000, and scan_cache_max between 0 and
  // 50000000.
  const std::vector<keyCase> cases = {
      {"max_duration=45m", [](auto& t) { return t.maxDuration == minutes(45); }, ""},
      {"max_duration=1h", [](auto& t) { return t.maxDuration == hours(1); }, ""},
      {"max_duration=1ns", [](auto& t) { return t.maxDuration == duration(1); }, ""},
      {"max_duration=0", nullptr,
       "WARNING: feature-flag param max_duration=\"0\": not a positive duration" + keep},
      {"max_duration=-5m", nullptr,
       "WARNING: feature-flag param max_duration=\"-5m\": not a positive duration" + keep},
      {"max_duration=45", nullptr,
       "WARNING: feature-flag param max_duration=\"45\": not a positive duration" + keep},
      {"max_duration=1h0m1s", nullptr,
       "WARNING: feature-flag param max_duration=\"1h0m1s\": longer than the 1h0m0s cron "
       "interval" +
           keep},
      {"exec_timeout=90s", [](auto& t) { return t.execTimeout == seconds(90); }, ""},
      {"exec_timeout=", nullptr,
       "WARNING: feature-flag param exec_timeout=\"\": not a positive duration" + keep},
      {"exec_timeout=2h", nullptr,
       "WARNING: feature-flag param exec_timeout=\"2h\": longer than the 1h0m0s cron interval" +
           keep},
      {"quarantine_max_age=6h",
       [](auto& t) { return t.quarantineMaxAge == hours(6) && t.quarantineMaxAgeSet; }, ""},
      {"quarantine_max_age=0",
       [](auto& t) { return t.quarantineMaxAge == duration(0) && t.quarantineMaxAgeSet; }, ""},
      {"quarantine_max_age=1000h",
       [](auto& t) { return t.quarantineMaxAge == hours(1000) && t.quarantineMaxAgeSet; }, ""},
      {"quarantine_max_age=-1h", nullptr,
       "WARNING: feature-flag param quarantine_max_age=\"-1h\": not a duration of zero or more" +
           noTruncation},
      {"quarantine_max_age=30d", nullptr,
       "WARNING: feature-flag param quarantine_max_age=\"30d\": not a duration of zero or more" +
           noTruncation},
      {"mrs_max_samples=500", [](auto& t) { return t.mrsMaxSamples == 500; }, ""},
      {"mrs_max_samples=+10000", [](auto& t) { return t.mrsMaxSamples == 10000; }, ""},
      {"mrs_max_samples=10001", nullptr,
       "WARNING: feature-flag param mrs_max_samples=\"10001\": above the cap of 10000" + keep},
      {"mrs_max_samples=0", nullptr,
       "WARNING: feature-flag param mrs_max_samples=\"0\": not a positive count" + keep},
      {"mrs_max_samples=5e2", nullptr,
       "WARNING: feature-flag param mrs_max_samples=\"5e2\": not a positive count" + keep},
      {"mrs_min_size=0", [](auto& t) { return t.mrsMinSize == 0; }, ""},
      {"mrs_min_size=9000000000", [](auto& t) { return t.mrsMinSize == 9000000000; }, ""},
      {"mrs_min_size=-1", nullptr,
       "WARNING: feature-flag param mrs_min_size=\"-1\": not a byte count" + keep},
      {"mrs_min_size=1k", nullptr,
       "WARNING: feature-flag param mrs_min_size=\"1k\": not a byte count" + keep},
      {"mrs_max_size=1048576", [](auto& t) { return t.mrsMaxSize == 1048576; }, ""},
      {"mrs_max_size=0", nullptr,
       "WARNING: feature-flag param mrs_max_size=\"0\": not a positive byte count" + keep},
      {"mrs_max_size=99999999999999999999", nullptr,
       "WARNING: feature-flag param mrs_max_size=\"99999999999999999999\": not a positive byte "
       "count" +
           keep},
      {"max_store_size=1048576", [](auto& t) { return t.maxStoreSize == 1048576; }, ""},
      {"max_store_size=68719476736", [](auto& t) { return t.maxStoreSize == 68719476736; }, ""},
      {"max_store_size=1048575", nullptr,
       "WARNING: feature-flag param max_store_size=\"1048575\": below the minimum of 1048576" +
           keep},
      {"max_store_size=68719476737", nullptr,
       "WARNING: feature-flag param max_store_size=\"68719476737\": above the cap of "
       "68719476736" +
           keep},
      {"max_store_size=0", nullptr,
       "WARNING: feature-flag param max_store_size=\"0\": not a positive byte count" + keep},
      {"max_store_size=256MiB", nullptr,
       "WARNING: feature-flag param max_store_size=\"256MiB\": not a positive byte count" + keep},
      {"max_rows_per_owner=100", [](auto& t) { return t.maxRowsPerOwner == 100; }, ""},
      {"max_rows_per_owner=1000000", [](auto& t) { return t.maxRowsPerOwner == 1000000; }, ""},
      {"max_rows_per_owner=99", nullptr,
       "WARNING: feature-flag param max_rows_per_owner=\"99\": below the minimum of 100" + keep},
      {"max_rows_per_owner=1000001", nullptr,
       "WARNING: feature-flag param max_rows_per_owner=\"1000001\": above the cap of 1000000" +
           keep},
      {"max_rows_per_owner=-1", nullptr,
       "WARNING: feature-flag param max_rows_per_owner=\"-1\": not a positive count" + keep},
      {"scan_cache_max=0", [](auto& t) { return t.scanCacheMax == 0; }, ""},
      {"scan_cache_max=50000000", [](auto& t) { return t.scanCacheMax == 50000000; }, ""},
      {"scan_cache_max=50000001", nullptr,
       "WARNING: feature-flag param scan_cache_max=\"50000001\": above the cap of 50000000" + keep},
      {"scan_cache_max=-1", nullptr,
       "WARNING: feature-flag param scan_cache_max=\"-1\": not a count of zero or more" + keep},
      // The value is quoted with escapes.
      {"exec_timeout=a\"b\\", nullptr,
       "WARNING: feature-flag param exec_timeout=\"a\\\"b\\\\\": not a positive duration" + keep},
  };
  // Each item is loaded alone from a fresh file, and out_ is cleared so only this case's warning
  // is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    out_.clear();
    tuningValues t = load({c.item});
    if (c.applied) {
      EXPECT_TRUE(c.applied(t));
      EXPECT_EQ(out_.str(), "");
    } else {
      // A rejected item leaves every field in its unset state, not just its own.
      EXPECT_TRUE(allZero(t));
      EXPECT_EQ(out_.str(), c.warning);
    }
  }
}

TEST_F(TuningTest, ItemsApplyInOrderWithoutTheFlag) {
  // An invalid later value keeps the earlier valid one, while a valid later one overwrites. Blanks
  // around key and value are trimmed. An uppercase key, an item without '=', an unknown key and an
  // empty key are all ignored silently. "mrs_min_size=10=2" splits at the first '=', so its value
  // "10=2" is refused with a warning.
  tuningValues t = load({"exec_timeout=90s", "mrs_max_samples=500", "exec_timeout=2h",
                         "mrs_max_samples=7", "  max_duration =  45m  ", "MAX_DURATION=5m",
                         "quarantine_max_age", "unknown=garbage", "=5", "mrs_min_size=10=2"});
  EXPECT_EQ(t.execTimeout, seconds(90));  // the invalid 2h keeps the earlier value
  EXPECT_EQ(t.mrsMaxSamples, 7);          // a valid later item overwrites
  EXPECT_EQ(t.maxDuration, minutes(45));
  EXPECT_FALSE(t.quarantineMaxAgeSet);
  EXPECT_EQ(out_.str(),
            "WARNING: feature-flag param exec_timeout=\"2h\": longer than the 1h0m0s cron "
            "interval, keeping the default\n"
            "WARNING: feature-flag param mrs_min_size=\"10=2\": not a byte count, keeping the "
            "default\n");
}

TEST_F(TuningTest, AnUnreadableMaxAgeAfterAReadableOneStillRefusesTruncation) {
  // A later unreadable age clears the earlier 6h and marks the age as refused.
  tuningValues t = load({"quarantine_max_age=6h", "quarantine_max_age=forever"});
  EXPECT_TRUE(t.quarantineMaxAgeRefused);
  EXPECT_FALSE(t.quarantineMaxAgeSet);
  EXPECT_EQ(t.quarantineMaxAge, duration(0));  // no stale value for a caller to act on

  out_.clear();
  t = load({"quarantine_max_age=forever", "quarantine_max_age=6h"});
  EXPECT_FALSE(t.quarantineMaxAgeRefused);  // the later, readable item is the admin's last word
  EXPECT_EQ(t.quarantineMaxAge, hours(6));
}

TEST_F(TuningTest, SampleBoundsThatExcludeEverythingAreDropped) {
  // A minimum above the maximum would exclude every file, so both bounds are dropped with a
  // warning. Equal bounds are kept.
  tuningValues t = load({"mrs_min_size=5000", "mrs_max_size=1000"});
  EXPECT_EQ(t.mrsMinSize, 0);
  EXPECT_EQ(t.mrsMaxSize, 0);
  EXPECT_EQ(out_.str(),
            "WARNING: feature-flag params mrs_min_size=5000 > mrs_max_size=1000: no file could "
            "qualify, both dropped\n");

  out_.clear();
  t = load({"mrs_min_size=1000", "mrs_max_size=1000"});
  EXPECT_EQ(t.mrsMinSize, 1000);
  EXPECT_EQ(t.mrsMaxSize, 1000);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(TuningTest, NoTuningWithoutUsableParams) {
  // A params value that is an array, a file that is not JSON, and the list placed at the top level
  // instead of under params all give no tuning and no warning.
  const std::vector<std::string> docs = {
      // One malformed entry disables every parameter.
      R"({"params":{"sc_cleanup_workaround":["exec_timeout=90s"],"sc_cleanup_restore":"r1"}})",
      R"({"params":["exec_timeout=90s"]})",
      "exec_timeout=90s",
      R"({"sc_cleanup_workaround":["exec_timeout=90s"]})",
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d);
    out_.clear();
    EXPECT_TRUE(allZero(loadFile(d)));
    EXPECT_EQ(out_.str(), "");
  }
  // A missing file and a directory in place of the file are silent too.
  EXPECT_TRUE(allZero(loadTuning(fs_, dir_ / "missing.json", out_)));
  test::mkdirs(dir_ / "isdir");
  EXPECT_TRUE(allZero(loadTuning(fs_, dir_ / "isdir", out_)));
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace ks
