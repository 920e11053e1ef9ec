// The agent's merged configuration: what turns error reporting off and what does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/config.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

// The table pins one rule: reporting stays on unless the file both parses and decodes enable:
// false. A syntax error next to a literal false still leaves it on and returns an error.
TEST(agentConfig, onlyADecodedFalseTurnsReportingOff) {
  struct testCase {
    const char* name;
    const char* text;  // nullptr: no file
    // err records only whether some error is expected, not its text.
    bool enable, err;
  } cases[] = {
      {"missing file", nullptr, true, false},
      {"empty document", "", true, false},
      {"comments only", "# nothing here\n", true, false},
      {"other keys", "MALWARE_SCANNING:\n  default_action: cleanup\n", true, false},
      {"off", "ERROR_REPORTING:\n  enable: false\n", false, false},
      {"on", "ERROR_REPORTING:\n  enable: true\n", true, false},
      {"off, with a syntax error", "ERROR_REPORTING:\n  enable: false\n bad: [\n", true, true},
      {"not a boolean", "ERROR_REPORTING:\n  enable: sometimes\n", true, true},
      {"not a mapping", "- a\n- b\n", true, true},
  };
  test::tempDir dir;
  const std::string path = dir / "kestrelhub-merged.config";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    if (c.text != nullptr) test::writeFile(path, c.text);
    auto [cfg, err] = agent::ReadConfig(path);
    EXPECT_EQ(cfg.ErrorReporting.enable, c.enable);
    EXPECT_EQ(static_cast<bool>(err), c.err) << err.text();
    if (err) {
      // Every error must name the configuration path.
      EXPECT_NE(err.text().find(path), std::string::npos) << err.text();
    }
  }
}

TEST(agentConfig, aLinkIsNotFollowedAndAHugeFileIsNotRead) {
  test::tempDir dir;
  test::writeFile(dir / "real", "ERROR_REPORTING:\n  enable: false\n");
  test::testUser u("ksagentcfg");
  test::mkdirs(dir / "user");
  test::chownPath(dir / "user", u.uid(), u.gid());
  // The link sits in a directory owned by an unprivileged test user and is itself chowned to that
  // user, so reading it must fail even though its target turns reporting off.
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "user/link").c_str()), 0);
  ::lchown((dir / "user/link").c_str(), u.uid(), u.gid());
  auto [cfg, err] = agent::ReadConfig(dir / "user/link");
  EXPECT_TRUE(err);
  EXPECT_TRUE(cfg.ErrorReporting.enable);

  // The file is one byte past configReadLimit and holds only '#' characters, so the size alone can
  // make the read fail.
  test::writeFile(dir / "huge", std::string(agent::configReadLimit + 1, '#'));
  auto [cfg2, err2] = agent::ReadConfig(dir / "huge");
  EXPECT_NE(err2.text().find("file too large"), std::string::npos) << err2.text();
  EXPECT_TRUE(cfg2.ErrorReporting.enable);
}

}  // namespace
}  // namespace ks
