// What an administrator meets first: errors that reach cron's mail, and a command line that
// refuses a careless mistake instead of acting on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

// Runs the program as the shipped cron job does: standard output discarded, standard error
// kept (cron mails it).
e2e::procResult cronRun(const e2e::programSetup& p, const std::vector<std::string>& extra) {
  e2e::procResult res;
  const std::string errPath = p.dir + "/cron.err";
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = e2e::spawnProgram(p.args(extra), p.env(), out, err);
  ::close(out);
  ::close(err);
  if (pid < 0) return res;
  res.code = e2e::waitCode(pid);
  res.err = test::readFile(errPath);
  return res;
}

TEST(AdminCron, MailsExactlyTheRunsThatNeedAttention) {
  test::tempDir dir;
  e2e::programSetup p(dir.path());
  const std::string site = dir / "site";
  test::writeFile(site + "/index.php", "<?php echo 'clean';\n");
  // A clean run: nothing on standard error, so no mail.
  e2e::procResult clean = cronRun(p, {site});
  EXPECT_EQ(clean.code, 0);
  EXPECT_EQ(clean.err, "");

  // A careless tuning value: the warning reaches standard error, and the log keeps it once.
  test::writeFile(dir / "flags.json",
                  R"({"params":{"sc_cleanup_workaround":["exec_timeout=2h"]}})");
  e2e::procResult warned = cronRun(p, {site});
  EXPECT_EQ(warned.code, 0);
  const std::string line =
      "WARNING: feature-flag param exec_timeout=\"2h\": longer than the 1h0m0s cron interval, "
      "keeping the default\n";
  EXPECT_EQ(warned.err, line);
  const std::string log = test::readFile(p.logFile());
  EXPECT_NE(log.find(line), std::string::npos) << log;

  // Both streams to one file (a terminal, or 2>&1): the line is written once.
  const std::string both = dir / "both.out";
  int fd = ::open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = e2e::spawnProgram(p.args({site}), p.env(), fd, fd);
  ::close(fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(e2e::waitCode(pid), 0);
  const std::string text = test::readFile(both);
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

// The forgotten value of a careless admin: no run, nothing made under the working directory.
TEST(AdminCommandLine, MistakesAreRefusedWithOneLine) {
  test::tempDir dir;
  e2e::programSetup p(dir.path());
  const std::string site = dir / "site";
  test::mkdirs(site);
  struct mistake {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--quarantine", "--dry-run", site}, "option --quarantine needs a value"},
      {{site, "--dry-run"}, "options go before BASEDIR: --dry-run"},
      {{"--bogus", site}, "flag provided but not defined: -bogus"},
      {{"--max-duration", "20", site},
       "invalid value \"20\" for flag -max-duration: parse error (units: ns, us, ms, s, m, h; for "
       "example 90m or 2h30m)"},
  };
  for (const mistake& m : cases) {
    SCOPED_TRACE(m.line);
    std::vector<std::string> args = {KS_BINARY};
    args.insert(args.end(), m.args.begin(), m.args.end());
    e2e::procResult res = e2e::runProgram(args, p.env(), dir / "cl");
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "kestrel-scrubber: " + m.line + "\nTry 'kestrel-scrubber --help'.\n");
  }
  EXPECT_FALSE(test::exists("--dry-run"));
  EXPECT_FALSE(test::exists(dir / "log"));

  e2e::procResult help = e2e::runProgram({KS_BINARY, "--help"}, p.env(), dir / "help");
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kestrel-scrubber [options] [BASEDIR...]\n"));
  EXPECT_EQ(help.err, "");
  e2e::procResult version = e2e::runProgram({KS_BINARY, "--version"}, p.env(), dir / "version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("kestrel-scrubber ") + KS_VERSION + "\n");
}

// An administrator keeps a site out of the run; an exclude file anyone else could have written
// is not obeyed, and says so.
TEST(AdminExclude, ASiteKeptOutIsNeitherEnteredNorJudged) {
  test::tempDir dir;
  e2e::programSetup p(dir.path());
  const std::string dropper = "/wp-content/uploads/.gr_0123456789abcdef0123456789abcdef.php";
  for (const char* site : {"a", "b"})
    test::writeFile(dir / ("sites/" + std::string(site) + "/public_html") + dropper,
                    "<?php eval($_POST['x']);\n");
  const std::string a = dir / "sites/a/public_html", b = dir / "sites/b/public_html";
  const std::string file = dir / "exclude";
  auto dry = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--dry-run", "-v", "--exclude-file", file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir / "sites");
    return p.scrub(args);
  };
  auto judged = [&](const e2e::procResult& res, const std::string& site) {
    return res.out.find("would-move\t") != std::string::npos &&
           res.out.find(site + dropper) != std::string::npos;
  };
  struct testCase {
    const char* name;
    std::vector<std::string> extra;
    std::string fileText;
    mode_t mode;
    bool aJudged, bJudged;
    std::string warning;
  } cases[] = {
      {"on the command line", {"--exclude", a}, "", 0, false, true, ""},
      {"by a glob in root's file",
       {},
       "# sites kept out\n\n**/b/public_html\n",
       0644,
       true,
       false,
       ""},
      {"both", {"--exclude", a}, "/nowhere\n" + b + "\n", 0600, false, false, ""},
      {"a group-writable file is not obeyed",
       {},
       b + "\n",
       0664,
       true,
       true,
       "WARNING: exclude file " + file + " ignored: not root's, or writable by group or others\n"},
      {"a relative pattern",
       {"--exclude", "public_html"},
       "",
       0,
       true,
       true,
       "WARNING: exclude pattern \"public_html\" ignored: not an absolute path or a glob starting "
       "with \"**\" (of at most 4096 bytes)\n"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(file.c_str());
    if (c.mode != 0) {
      test::writeFile(file, c.fileText, c.mode);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    e2e::procResult res = dry(c.extra);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(judged(res, a), c.aJudged) << res.out;
    EXPECT_EQ(judged(res, b), c.bJudged) << res.out;
    const int excluded = (c.aJudged ? 0 : 1) + (c.bJudged ? 0 : 1);
    EXPECT_EQ(e2e::parseSummary(res.out)["excluded"], std::to_string(excluded)) << res.out;
    EXPECT_EQ(res.err, c.warning);
  }

  // A file of another owner is not obeyed either.
  test::testUser u(test::userForThisTest("ksexcl"));
  test::writeFile(file, b + "\n", 0644);
  ASSERT_EQ(::chown(file.c_str(), u.uid(), u.gid()), 0);
  e2e::procResult res = dry({});
  EXPECT_TRUE(judged(res, b)) << res.out;
  EXPECT_NE(res.err.find("ignored: not root's"), std::string::npos) << res.err;
}

}  // namespace
}  // namespace ks
