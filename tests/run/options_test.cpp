/*
 * Tests the command-line parser parseArgs and the help text from usageText. Each test hands
 * parseArgs an argument list (without the program name) and a stringWriter for error output, then
 * checks either the fields of the returned options record or the returned error's text and whether
 * it is the help or version sentinel. Table-driven tests run each case under SCOPED_TRACE so a
 * failure names its case. Every test also expects the writer to stay empty, because parseArgs
 * reports problems only through the error it returns. The usage test compares the whole text
 * against a constant written out separately.
 */
#include "scrubber/run/options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/writer.hpp"

namespace ks {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Composed by hand from the option table, not from the code under test.
const std::string kUsage =
    "Usage: kestrel-scrubber [options] [BASEDIR...]\n"
    "\n"
    "BASEDIR: document roots or home tree to scan, e.g. /home (optional when RS hints are "
    "available)\n"
    "\n"
    "  -agent string\n"
    "    \tkestrelhub-agent command (default \"kestrelhub-agent\")\n"
    "  -disable-file string\n"
    "    \tkill-switch marker: when this file exists nothing runs (default "
    "\"/var/kestrelhub/scrubber.disabled\")\n"
    "  -dry-run\n"
    "    \treport what a run would do and change nothing; cleaning is otherwise the default\n"
    "  -exclude value\n"
    "    \ta path, or a glob over the whole path (* within a name, ** across directories), that "
    "no run enters or judges (repeatable; adds to --exclude-file)\n"
    "  -exclude-file string\n"
    "    \tfile of exclude patterns, one a line (used only when root's and writable by no one "
    "else) (default \"/etc/kestrel-scrubber/exclude\")\n"
    "  -flags-file string\n"
    "    \tfeature-flag file to consult (default \"/var/kestrelhub/feature_flags.json\")\n"
    "  -full-scan\n"
    "    \tread every file again, as if no earlier run had found any clean (the scan cache is "
    "rewritten from this run when it is an apply run)\n"
    "  -json\n"
    "    \twith --list-runs or --show-run: one JSON object per line\n"
    "  -list-runs\n"
    "    \tlist quarantine runs and exit\n"
    "  -lock-file string\n"
    "    \tlock file preventing overlapping runs (default \"/var/run/kestrel-scrubber.lock\")\n"
    "  -max-duration duration\n"
    "    \tstop scanning files after this long (default 20m0s)\n"
    "  -no-files\n"
    "    \tdo not scan files\n"
    "  -no-hints\n"
    "    \tdo not query Runtime Shield events\n"
    "  -no-metrics\n"
    "    \tdo not publish the run summary as GENERAL_METRICS\n"
    "  -no-procs\n"
    "    \tdo not kill processes\n"
    "  -no-shm\n"
    "    \tdo not inspect shared memory\n"
    "  -quarantine string\n"
    "    \tquarantine root directory (default \"/var/kestrelhub/scrubber/quarantine\")\n"
    "  -reopen-log\n"
    "    \task the run holding the lock file to reopen its log (logrotate's postrotate) and "
    "exit\n"
    "  -restore string\n"
    "    \trestore the entries of this quarantine run id and exit\n"
    "  -restore-owner string\n"
    "    \twith --restore: only the rows of this owner (the manifest's owner column)\n"
    "  -restore-path string\n"
    "    \twith --restore: only this original path (a directory: with what it held)\n"
    "  -restore-to string\n"
    "    \twith --restore: write the entries below this directory (root's, writable by no "
    "other user) at their original paths, root-owned and private, instead of in place\n"
    "  -show-run string\n"
    "    \tprint what this quarantine run holds, directory by directory, and exit\n"
    "  -since duration\n"
    "    \thow far back to look for RS hint events (default 2h0m0s)\n"
    "  -splay duration\n"
    "    \tsleep a random delay up to this before working (cron load spreading)\n"
    "  -tmp-dir value\n"
    "    \tdirectory to scan for sc_* lock / tempnam leftovers (repeatable; the ones given "
    "replace the default /tmp /var/tmp)\n"
    "  -v\tlog a line per candidate file, hint and purged run, not only the section headers, "
    "aggregates and warnings\n"
    "  -verbose\n"
    "    \talias of -v\n"
    "\n"
    "Tunable from the params of the sc_cleanup_workaround feature flag in "
    "/var/kestrelhub/feature_flags.json, no build needed:\n"
    "  max_duration=45m        file-scan budget (default 20m0s; --max-duration wins)\n"
    "  exec_timeout=90s        deadline on every kestrelhub-agent call (default 5m0s, capped at "
    "1h0m0s)\n"
    "  quarantine_max_age=6h   truncate the quarantine at run start (default 48h0m0s; 0 removes "
    "every previous run)\n"
    "  mrs_max_samples=500     distinct samples submitted per run (default 200)\n"
    "  mrs_min_size / mrs_max_size   byte bounds on a submitted sample\n";

// The comparison is of the full string, so changing any option's name, default, description or
// place in the alphabetical listing, or the flag-file parameter block, means editing kUsage to
// match.
TEST(Usage, WholeTextIsExact) {
  EXPECT_EQ(usageText(), kUsage);
}

// An empty argument list must parse without error and leave every field at its default, so these
// values are the behaviour of a bare run.
TEST(ParseArgs, Defaults) {
  stringWriter err;
  auto [o, e] = parseArgs({}, err);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(o.flagsFile, "/var/kestrelhub/feature_flags.json");
  EXPECT_EQ(o.quarantine, "/var/kestrelhub/scrubber/quarantine");
  EXPECT_EQ(o.agent, "kestrelhub-agent");
  EXPECT_EQ(o.lockFile, "/var/run/kestrel-scrubber.lock");
  EXPECT_EQ(o.disableFile, "/var/kestrelhub/scrubber.disabled");
  EXPECT_EQ(o.restore, "");
  EXPECT_EQ(o.restorePath, "");
  EXPECT_EQ(o.showRun, "");
  EXPECT_FALSE(o.listRuns);
  EXPECT_FALSE(o.dryRun);
  EXPECT_EQ(o.maxDuration, minutes(20));
  // The default duration is still 20m here, but the flag stays false, because only an explicit
  // --max-duration takes priority over max_duration from the flag file.
  EXPECT_FALSE(o.maxDurationSet);
  // Two default entries; any --tmp-dir replaces both of them rather than adding to them, as the
  // later cases check.
  EXPECT_EQ(o.tmpDirs, (std::vector<std::string>{"/tmp", "/var/tmp"}));
  EXPECT_TRUE(o.baseDirs.empty());
  EXPECT_EQ(o.since, hours(2));
  // A zero splay means no sleep, and the usage line for -splay accordingly shows no default.
  EXPECT_EQ(o.splay, duration(0));
  EXPECT_TRUE(o.hints);
  EXPECT_FALSE(o.verbose);
  EXPECT_TRUE(o.procs);
  EXPECT_TRUE(o.files);
  EXPECT_TRUE(o.shm);
  EXPECT_TRUE(o.metrics);
}

// Uses each option once, mixing one and two hyphens and the space and "=" value forms. The
// trailing /home is the only argument that is not an option, so it alone becomes baseDirs.
TEST(ParseArgs, EveryOptionReachesItsField) {
  stringWriter err;
  auto [o, e] = parseArgs({"--flags-file",
                           "/f.json",
                           "-quarantine=/q",
                           "--agent",
                           "/bin/ag",
                           "--lock-file=/l",
                           "-disable-file",
                           "/d",
                           "--restore",
                           "20260101-000000-1",
                           "--restore-path",
                           "/p",
                           "--show-run=r1",
                           "--list-runs",
                           "--dry-run",
                           "--max-duration",
                           "45m",
                           "--tmp-dir",
                           "/t",
                           "--since=30m",
                           "--splay",
                           "1.5s",
                           "--no-hints",
                           "--no-procs",
                           "--no-files",
                           "--no-shm",
                           "--no-metrics",
                           "--verbose",
                           "/home"},
                          err);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(o.flagsFile, "/f.json");
  EXPECT_EQ(o.quarantine, "/q");
  EXPECT_EQ(o.agent, "/bin/ag");
  EXPECT_EQ(o.lockFile, "/l");
  EXPECT_EQ(o.disableFile, "/d");
  EXPECT_EQ(o.restore, "20260101-000000-1");
  EXPECT_EQ(o.restorePath, "/p");
  EXPECT_EQ(o.showRun, "r1");
  EXPECT_TRUE(o.listRuns);
  EXPECT_TRUE(o.dryRun);
  EXPECT_EQ(o.maxDuration, minutes(45));
  EXPECT_TRUE(o.maxDurationSet);
  // The single given directory replaces both defaults.
  EXPECT_EQ(o.tmpDirs, std::vector<std::string>{"/t"});
  EXPECT_EQ(o.since, minutes(30));
  // "1.5s" parses as a fractional duration, so 1.5 seconds is exactly 1500 milliseconds.
  EXPECT_EQ(o.splay, std::chrono::milliseconds(1500));
  EXPECT_FALSE(o.hints);
  EXPECT_FALSE(o.procs);
  EXPECT_FALSE(o.files);
  EXPECT_FALSE(o.shm);
  EXPECT_FALSE(o.metrics);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.baseDirs, std::vector<std::string>{"/home"});
  EXPECT_EQ(err.str(), "");
}

// Successful command lines and what they leave in the record.
struct okCase {
  // Label passed to SCOPED_TRACE, so a failing check reports which rule broke.
  const char* name;
  // Arguments as parseArgs receives them, without the program name.
  std::vector<std::string> args;
  // Assertions on the parsed record. The loop below has already checked that parsing succeeded.
  std::function<void(const options&)> check;
};

TEST(ParseArgs, SyntaxRules) {
  const std::vector<okCase> cases = {
      {"single and double hyphen are equal",
       {"-dry-run", "-no-shm"},
       [](const options& o) { EXPECT_TRUE(o.dryRun && !o.shm); }},
      {"value from the next argument even with a hyphen, unless it is one of our options",
       {"--agent", "-x", "--quarantine=--dry-run"},
       [](const options& o) {
         // "-x" is taken as the value because it is not one of the parser's options. A following
         // "-v" would fail instead, as ParseFailures shows.
         EXPECT_EQ(o.agent, "-x");
         EXPECT_EQ(o.quarantine, "--dry-run");
         // Attached with "=", "--dry-run" is only the quarantine path and does not switch dry-run
         // on.
         EXPECT_FALSE(o.dryRun);
       }},
      {"value after equals keeps later equals signs",
       {"--agent=a=b", "--restore="},
       [](const options& o) {
         EXPECT_EQ(o.agent, "a=b");
         // An empty value after "=" is accepted and stores "". For the BASEDIR rule this counts
         // the same as no --restore at all.
         EXPECT_EQ(o.restore, "");
       }},
      {"separate word after a switch is a BASEDIR",
       {"--dry-run", "false"},
       [](const options& o) {
         EXPECT_TRUE(o.dryRun);
         // A switch takes a value only through "=", so the separate word "false" is the first
         // BASEDIR and dry-run stays on.
         EXPECT_EQ(o.baseDirs, std::vector<std::string>{"false"});
       }},
      {"switch words on",
       {"-dry-run=1", "-list-runs=t", "-v=T"},
       [](const options& o) { EXPECT_TRUE(o.dryRun && o.listRuns && o.verbose); }},
      {"switch words on, long",
       {"-dry-run=TRUE", "-list-runs=true", "-v=True"},
       [](const options& o) { EXPECT_TRUE(o.dryRun && o.listRuns && o.verbose); }},
      {"switch words off",
       {"-dry-run", "-dry-run=0", "-list-runs", "-list-runs=f", "-v", "-v=F"},
       [](const options& o) { EXPECT_FALSE(o.dryRun || o.listRuns || o.verbose); }},
      {"switch words off, long",
       {"-dry-run", "-dry-run=FALSE", "-list-runs", "-list-runs=false", "-v", "-v=False"},
       [](const options& o) { EXPECT_FALSE(o.dryRun || o.listRuns || o.verbose); }},
      {"a no- switch set to false keeps the phase",
       {"--no-procs=false", "--no-files=true", "/h"},
       [](const options& o) {
         // The record holds the phase, which is the inverse of the switch: --no-procs=false leaves
         // procs true, and --no-files=true sets files false.
         EXPECT_TRUE(o.procs);
         EXPECT_FALSE(o.files);
       }},
      {"-v and --verbose share one field, last wins",
       {"-v", "--verbose=false"},
       [](const options& o) { EXPECT_FALSE(o.verbose); }},
      {"parsing stops at the first non-option",
       {"/home", "x"},
       [](const options& o) {
         // Once a non-option is seen, every later word is a BASEDIR, "x" included.
         EXPECT_EQ(o.baseDirs, (std::vector<std::string>{"/home", "x"}));
       }},
      {"a lone hyphen is a BASEDIR",
       {"-", "/srv"},
       [](const options& o) {
         EXPECT_FALSE(o.dryRun);
         // A lone "-" is not an option, so it ends option parsing and is itself kept as a BASEDIR.
         EXPECT_EQ(o.baseDirs, (std::vector<std::string>{"-", "/srv"}));
       }},
      {"a lone double hyphen is dropped and ends the options",
       {"--dry-run", "--", "--no-shm", "--"},
       [](const options& o) {
         EXPECT_TRUE(o.dryRun);
         EXPECT_TRUE(o.shm);
         // Only the first "--" is consumed. The "--no-shm" and the second "--" after it are
         // BASEDIRs, so shm keeps its default.
         EXPECT_EQ(o.baseDirs, (std::vector<std::string>{"--no-shm", "--"}));
       }},
      {"a value option keeps its last value",
       {"--agent", "a", "--agent=b", "--since", "1h", "--since", "5m"},
       [](const options& o) {
         EXPECT_EQ(o.agent, "b");
         // Repeating a value option overwrites the value, so the last one wins.
         EXPECT_EQ(o.since, minutes(5));
       }},
      {"tmp-dir collects and replaces the defaults; commas do not split",
       {"--tmp-dir", "/a", "--tmp-dir=/b,/c"},
       [](const options& o) {
         // --tmp-dir appends each value as given. The first use clears the defaults, and "/b,/c"
         // stays one entry.
         EXPECT_EQ(o.tmpDirs, (std::vector<std::string>{"/a", "/b,/c"}));
       }},
      {"max-duration equal to the default still counts as given",
       {"--max-duration=20m"},
       [](const options& o) {
         EXPECT_EQ(o.maxDuration, minutes(20));
         // maxDurationSet records that the option was given, not that the value differs from the
         // default.
         EXPECT_TRUE(o.maxDurationSet);
       }},
      {"max-duration zero",
       {"--max-duration", "0"},
       [](const options& o) {
         EXPECT_EQ(o.maxDuration, duration(0));
         // Zero is a valid duration; no unit is needed for 0.
         EXPECT_TRUE(o.maxDurationSet);
       }},
      {"compound and fractional durations",
       {"--since", "1h30m", "--splay=1.5h", "--max-duration", "90s"},
       [](const options& o) {
         // 1h30m is 90 minutes, and the fractional 1.5h also comes to 90 minutes.
         EXPECT_EQ(o.since, minutes(90));
         EXPECT_EQ(o.splay, minutes(90));
         EXPECT_EQ(o.maxDuration, seconds(90));
       }},
      {"no-hints with list-runs needs no BASEDIR",
       {"--no-hints", "--list-runs"},
       [](const options& o) { EXPECT_TRUE(o.listRuns && !o.hints); }},
      {"no-hints with restore needs no BASEDIR",
       {"--no-hints", "--restore", "20260101-000000-1"},
       [](const options& o) { EXPECT_EQ(o.restore, "20260101-000000-1"); }},
      {"no-hints with show-run needs no BASEDIR",
       {"--no-hints", "--show-run", "20260101-000000-1"},
       [](const options& o) { EXPECT_EQ(o.showRun, "20260101-000000-1"); }},
      {"show-run alone needs no BASEDIR",
       {"--show-run", "20260101-000000-1", "--json"},
       [](const options& o) { EXPECT_TRUE(o.json && o.baseDirs.empty()); }},
      {"json with list-runs",
       {"--json", "--list-runs"},
       [](const options& o) { EXPECT_TRUE(o.json && o.listRuns); }},
      {"restore-owner with restore",
       {"--restore", "r", "--restore-owner", "alice"},
       [](const options& o) { EXPECT_EQ(o.restoreOwner, "alice"); }},
      {"no-hints with a BASEDIR",
       {"--no-hints", "/srv"},
       [](const options& o) { EXPECT_EQ(o.baseDirs, std::vector<std::string>{"/srv"}); }},
      {"restore-path with restore",
       {"--restore-path", "/p", "--restore", "r"},
       [](const options& o) { EXPECT_EQ(o.restorePath, "/p"); }},
  };
  // Each case gets a fresh writer. The ASSERT returns from the whole test, so the first case that
  // fails to parse hides any later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stringWriter err;
    auto [o, e] = parseArgs(c.args, err);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(err.str(), "");
    c.check(o);
  }
}

// Parse failures print nothing themselves (the driver shows the one line and a pointer to
// --help) and return the line as error.
TEST(ParseArgs, ParseFailures) {
  // Argument list and the exact error text it must produce.
  struct failCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Suffix appended to every duration parse error, so a bare number such as "20" or an unknown
  // unit such as "d" yields the base message plus this hint.
  const std::string units = " (units: ns, us, ms, s, m, h; for example 90m or 2h30m)";
  const std::vector<failCase> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"--agent"}, "flag needs an argument: -agent"},
      {{"--dry-run", "-tmp-dir"}, "flag needs an argument: -tmp-dir"},
      {{"---dry-run"}, "bad flag syntax: ---dry-run"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--max-duration", "20"},
       "invalid value \"20\" for flag -max-duration: parse error" + units},
      {{"--since=1d"}, "invalid value \"1d\" for flag -since: parse error" + units},
      {{"-splay", ""}, "invalid value \"\" for flag -splay: parse error" + units},
      {{"--dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"--no-shm="}, "invalid boolean value \"\" for -no-shm: parse error"},
      {{"-v=tRuE"}, "invalid boolean value \"tRuE\" for -v: parse error"},
      // A forgotten value: the next option is never taken for it.
      {{"--quarantine", "--dry-run", "/home"}, "option --quarantine needs a value"},
      {{"-agent", "-v"}, "option --agent needs a value"},
      {{"--tmp-dir", "--no-shm=true", "/home"}, "option --tmp-dir needs a value"},
      {{"--restore", "--help"}, "option --restore needs a value"},
      // An option after a BASEDIR would be taken for one more BASEDIR.
      {{"/home", "--dry-run"}, "options go before BASEDIR: --dry-run"},
      {{"--no-procs", "/home", "/srv", "-v"}, "options go before BASEDIR: -v"},
      {{"/home", "--bogus"}, "options go before BASEDIR: --bogus"},
  };
  // Every case must fail with exactly its message and must not be mistaken for a help request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    stringWriter err;
    auto [o, e] = parseArgs(c.args, err);
    ASSERT_TRUE(e);
    // A failure that returned errHelp would be answered with the full usage instead of the one
    // error line.
    EXPECT_FALSE(is(e, errHelp));
    EXPECT_EQ(e.text(), c.message);
    EXPECT_EQ(err.str(), "");
  }
}

// A value that only looks like an option is still a value when attached with "=", and after
// "--" every argument is a BASEDIR.
TEST(ParseArgs, ValuesAndBaseDirsThatLookLikeOptions) {
  stringWriter err;
  // "--agent=--dry-run" stores the text as the agent. "-x" is consumed as the --tmp-dir value,
  // "--" ends the options, and the "-v" after it is a BASEDIR.
  auto [o, e] = parseArgs({"--agent=--dry-run", "--tmp-dir", "-x", "--", "/home", "-v"}, err);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(o.agent, "--dry-run");
  EXPECT_EQ(o.tmpDirs, std::vector<std::string>{"-x"});  // not an option of ours
  EXPECT_FALSE(o.dryRun);
  EXPECT_EQ(o.baseDirs, (std::vector<std::string>{"/home", "-v"}));
}

// Every spelling of help, even with a value as in "-help=x", yields errHelp instead of options to
// run with. The "--bogus" placed after it is never reported, so help ends parsing before any later
// argument is checked.
TEST(ParseArgs, HelpAndVersionAreAnswersNotRuns) {
  for (std::string h : {"-h", "--h", "-help", "--help", "-help=x"}) {
    SCOPED_TRACE(h);
    stringWriter err;
    auto [o, e] = parseArgs({"--dry-run", h, "--bogus"}, err);
    EXPECT_TRUE(is(e, errHelp));
    EXPECT_EQ(err.str(), "");
  }
  stringWriter err;
  // --version is answered with the errVersion sentinel, not with a parse error or a run.
  auto [o, e] = parseArgs({"--version"}, err);
  EXPECT_TRUE(is(e, errVersion));
}

// Cross-option rules print nothing; the first rule is checked before the second.
TEST(ParseArgs, CrossOptionRules) {
  // Arguments that parse one by one but break a rule between options, and the expected message.
  struct ruleCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Order matters. "--no-hints --restore-path=/p" lacks both a BASEDIR and --restore but reports
  // only the --restore-path message, so that rule is checked before the BASEDIR rule.
  const std::vector<ruleCase> cases = {
      {{"--restore-path", "/p", "/home"}, "--restore-path needs --restore"},
      {{"--no-hints", "--restore-path=/p"}, "--restore-path needs --restore"},
      {{"--restore-to", "/root/back", "/home"}, "--restore-to needs --restore"},
      {{"--no-hints"}, "a BASEDIR is required when --no-hints is given"},
      {{"--restore-owner", "alice", "--list-runs"}, "--restore-owner needs --restore"},
      {{"--json", "/home"}, "--json needs --list-runs or --show-run"},
      {{"--json", "--restore", "20260101-000000-1"}, "--json needs --list-runs or --show-run"},
      {{"--no-hints", "--restore="}, "a BASEDIR is required when --no-hints is given"},
  };
  // Same loop as ParseFailures: the exact message comes back as the error, the error is not
  // errHelp, and nothing is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    stringWriter err;
    auto [o, e] = parseArgs(c.args, err);
    ASSERT_TRUE(e);
    EXPECT_FALSE(is(e, errHelp));
    EXPECT_EQ(e.text(), c.message);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace ks
