// The run report and run-error events as the service receives them, the attachment size
// limit, and when a run reports at all.
#include "scrubber/report/report.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/path.hpp"
#include "base/slots.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/report/sentry.hpp"
#include "scrubber/run/driver.hpp"
#include "scrubber/run/phases.hpp"
#include "support/http_receiver.hpp"
#include "support/memfs.hpp"
#include "support/tcp_peer.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using nlohmann::json;

using test::underASan;

TEST(truncateForReport, cutsAtTheLastWholeLineThatLeavesRoomForTheNote) {
  const size_t max = reportAttachmentMax;
  EXPECT_EQ(truncateForReport(std::string(max, 'a')).size(), max);
  EXPECT_EQ(truncationLine.size(), 64u);

  std::string lf = std::string(8388543, 'a') + "\n" + std::string(100, 'b');
  EXPECT_EQ(truncateForReport(lf), std::string(8388543, 'a') + "\n" + std::string(truncationLine));
  // A line feed past the room does not count; none before it: a hard cut.
  std::string late = std::string(8388544, 'a') + "\n" + std::string(100, 'b');
  EXPECT_EQ(truncateForReport(late), std::string(8388544, 'a') + std::string(truncationLine));
  std::string first = "\n" + std::string(max, 'a');
  EXPECT_EQ(truncateForReport(first),
            "\n" + std::string(8388543, 'a') + std::string(truncationLine));
  for (const std::string* s : {&lf, &late, &first})
    EXPECT_EQ(truncateForReport(*s).size() <= max, true);
}

// An apply-mode run with reporting started against a local receiver.
struct reportFixture : ::testing::Test {
  test::tempDir dir;
  test::httpReceiver recv;
  test::testRun tr{dir.path()};
  run& r = tr.r;
  test::memFilesystem hostFs;  // the host's reporting files

  void SetUp() override {
    hostFs.put(sentryOverridePath, recv.dsn());
    hostFs.put(serverRecordPaths[0], R"({"id":"srv-42"})");
    hostFs.put(sentryTagsPath, R"({"plan":"pro","name":"host1"})");
    slotGuard g(slots::readAgentConfig, [](const std::string&) {
      return std::pair<agent::config, error>{agent::config{}, error()};
    });
    r.sentryOn = initSentry(hostFs, "1.2.3");
    ASSERT_TRUE(r.sentryOn);
    r.opt.metrics = false;
  }
  void TearDown() override { reporter::Reset(); }

  void rows(int n) {
    for (int i = 0; i < n; ++i) {
      manifestEntry e;
      e.Action = action::moved;
      e.Reason = "sc loader";
      e.Path = fmt::format("/home/u/site {:03d}{}.php", i, i == 2 ? "\tx" : "");
      e.SHA = fmt::format("{:064x}", i);
      e.Blob = joinPath(r.runDir, fmt::format("storage/{:064x}", i));
      recordEntry(r, e);
    }
  }
  std::vector<test::envelope> envelopes() {
    std::vector<test::envelope> out;
    for (const auto& q : recv.requests()) out.push_back(test::parseEnvelope(q.body));
    return out;
  }
};

std::string itemField(const test::envelopeItem& it, const char* k) {
  return json::parse(it.header)[k].get<std::string>();
}

TEST_F(reportFixture, theRunReportCarriesCountersTheFirstHundredRowsAndThreeAttachments) {
  rows(250);
  r.moved = 250;
  r.mrsSubmitted = 1;
  r.handoff.mrsStatus[r.entries[0].Blob] = "submitted";
  r.handoff.rescanStatus[r.entries[1].Path] = "requested";
  r.errs.push_back(error::make("kill pid 7: operation not permitted"));
  test::writeFile(joinPath(r.runDir, "mrs.tsv"), "blob\tstatus\nx\tsubmitted\n");
  EXPECT_EQ(finish(r, slots::steadyNow()), 1);
  EXPECT_NE(
      tr.out.str().find("== sentry: run report accepted (250 files listed, 3 attachment(s))\n"),
      std::string::npos)
      << tr.out.str();

  auto envs = envelopes();
  ASSERT_EQ(envs.size(), 1u);
  const test::envelope& env = envs[0];
  ASSERT_TRUE(env.wellFormed);
  ASSERT_EQ(env.items.size(), 4u);
  json e = json::parse(env.items[0].payload);
  const std::string id = "20261215-101500-4242";
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["message"]["formatted"],
            "kestrel-sc-cleanup run " + id +
                ": moved=250 infected=0 stripped=0 restored=0 killed=0 shm=0 mrs=1/0 rescan=0/0 "
                "errors=1");
  EXPECT_EQ(e["fingerprint"], json::parse(R"(["kestrel-sc-cleanup","run-report"])"));
  EXPECT_EQ(e["tags"], json({{"name", "kestrel-sc-cleanup"},
                             {"plan", "pro"},
                             {"run_id", id},
                             {"server_id", "srv-42"}}));
  EXPECT_EQ(e["user"], json({{"id", "srv-42"}}));
  EXPECT_EQ(e["release"], "kestrel-sc-cleanup@1.2.3");
  const json& x = e["extra"];
  EXPECT_EQ(x["run_dir"], r.runDir);
  EXPECT_EQ(x["files_total"], 250);
  ASSERT_EQ(x["files"].size(), 100u);
  EXPECT_EQ(x["files"][0], "moved /home/u/site 000.php " + fmt::format("{:064x}", 0));
  EXPECT_EQ(x["errors"], json::parse(R"(["kill pid 7: operation not permitted"])"));
  EXPECT_EQ(x["budget_exceeded"], false);
  EXPECT_EQ(x["interrupted"], false);
  EXPECT_TRUE(x["duration_sec"].is_number_float());
  // The service keeps the order it was sent in; check it on the raw text.
  const std::string& raw = env.items[0].payload;
  size_t last = 0;
  for (const char* k : {"run_dir",
                        "files_total",
                        "files",
                        "moved",
                        "moved_dirs",
                        "infected",
                        "stripped",
                        "restored",
                        "killed",
                        "shm_removed",
                        "skipped_no_cleanup",
                        "skipped_no_space",
                        "skipped_lookalikes",
                        "purged_runs",
                        "hints",
                        "mrs_submitted",
                        "mrs_failed",
                        "rescan_requested",
                        "rescan_too_large",
                        "mrs_duplicates",
                        "mrs_capped",
                        "mrs_skipped_size",
                        "rescan_deferred",
                        "unscannable",
                        "removed_empty",
                        "unentered_dirs",
                        "budget_exceeded",
                        "interrupted",
                        "duration_sec",
                        "errors"}) {
    size_t at = raw.find("\"" + std::string(k) + "\":", last);
    ASSERT_NE(at, std::string::npos) << k;
    last = at;
  }

  const std::string names[] = {"kestrel-sc-cleanup-" + id + ".tsv",
                               "kestrel-sc-cleanup-" + id + "-manifest.tsv",
                               "kestrel-sc-cleanup-" + id + "-mrs.tsv"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(itemField(env.items[i + 1], "type"), "attachment");
    EXPECT_EQ(itemField(env.items[i + 1], "filename"), names[i]);
    EXPECT_EQ(itemField(env.items[i + 1], "content_type"), "text/tab-separated-values");
  }
  const std::string& table = env.items[1].payload;
  EXPECT_EQ(table.rfind(manifestHeader() + "\tmrs\trescan\n", 0), 0u) << table.substr(0, 200);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 251);
  EXPECT_NE(table.find("\n" + r.entries[0].line() + "\tsubmitted\t\n"), std::string::npos);
  EXPECT_NE(table.find("\n" + r.entries[1].line() + "\t\trequested\n"), std::string::npos);
  // A tab inside a path is escaped in the table, as in the manifest, and plain in the list.
  EXPECT_NE(table.find("\t" + tsvEscape("/home/u/site 002\tx.php") + "\t"), std::string::npos);
  EXPECT_EQ(x["files"][2], "moved /home/u/site 002\tx.php " + fmt::format("{:064x}", 2));
  EXPECT_EQ(env.items[2].payload, tr.manifestText());
  EXPECT_EQ(env.items[3].payload, "blob\tstatus\nx\tsubmitted\n");
}

TEST_F(reportFixture, withoutSamplesTwoAttachmentsAndAHugeManifestIsCut) {
  rows(1);
  // 20 MiB of whole lines after the one real row.
  std::string line = std::string(99, 'm') + "\n";
  std::string big = tr.manifestText();
  while (big.size() < (size_t{20} << 20)) big += line;
  test::writeFile(joinPath(r.runDir, "manifest.tsv"), big);
  EXPECT_EQ(finish(r, slots::steadyNow()), 0);
  EXPECT_NE(tr.out.str().find("== sentry: run report accepted (1 files listed, 2 attachment(s))\n"),
            std::string::npos);
  auto envs = envelopes();
  ASSERT_EQ(envs.size(), 1u);
  ASSERT_EQ(envs[0].items.size(), 3u);
  const std::string& got = envs[0].items[2].payload;
  size_t cut = big.rfind('\n', 8388543) + 1;
  EXPECT_EQ(got, big.substr(0, cut) + std::string(truncationLine));
  EXPECT_LE(got.size(), reportAttachmentMax);
}

// Thousands of run errors (one owner's tree can cause them) are listed up to a hundred, with a
// line for the rest, so that the report stays one the service accepts.
TEST_F(reportFixture, manyErrorsAreListedUpToAHundred) {
  for (int i = 0; i < 5000; ++i)
    r.errs.push_back(error::make(fmt::format("quarantine /home/u/{}.php: permission denied", i)));
  const runReport rep = buildReport(r, std::chrono::seconds(1));
  const auto& errs = rep.event.extra["errors"];
  ASSERT_EQ(errs.size(), 101u);
  EXPECT_EQ(errs[0], "quarantine /home/u/0.php: permission denied");
  EXPECT_EQ(errs[99], "quarantine /home/u/99.php: permission denied");
  EXPECT_EQ(errs[100], "... and 4900 more error(s), not listed");
}

TEST_F(reportFixture, runErrorsAreExceptionEventsWithoutTheReportsAttachments) {
  rows(1);
  ASSERT_EQ(finish(r, slots::steadyNow()), 0);
  fail(r, error::make("quarantine /x: open /x: too many levels of symbolic links"));
  auto envs = envelopes();
  ASSERT_EQ(envs.size(), 2u);
  ASSERT_EQ(envs[1].items.size(), 1u);  // the report's attachments stayed with the report
  json e = json::parse(envs[1].items[0].payload);
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["exception"]["values"][0]["value"],
            "quarantine /x: open /x: too many levels of symbolic links");
  EXPECT_FALSE(e["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(e["tags"]["server_id"], "srv-42");

  r.sentryOn = false;  // a run that did not start reporting sends nothing
  fail(r, error::make("other"));
  EXPECT_EQ(recv.requests().size(), 2u);
}

// An owner who makes a run error per file per run (a file that keeps changing under an .sc_
// directory) cannot make the run wait on the service: nothing is sent during the phases, at
// most 20 events go out after them, and the report counts the rest.
TEST_F(reportFixture, runErrorsAreHeldBackAndCappedAndTheReportCountsTheRest) {
  rows(1);
  for (int i = 0; i < 25; ++i)
    fail(r, error::make(fmt::format("quarantine /home/u/{}.php: source changed", i)));
  EXPECT_TRUE(recv.requests().empty());
  EXPECT_EQ(finish(r, slots::steadyNow()), 1);
  auto envs = envelopes();
  ASSERT_EQ(envs.size(), 21u);
  for (size_t i = 0; i < 20; ++i) {
    json e = json::parse(envs[i].items[0].payload);
    EXPECT_EQ(e["exception"]["values"][0]["value"],
              fmt::format("quarantine /home/u/{}.php: source changed", i));
    EXPECT_FALSE(e["exception"]["values"][0]["stacktrace"]["frames"].empty());
  }
  json report = json::parse(envs[20].items[0].payload);
  EXPECT_EQ(report["level"], "info");
  EXPECT_EQ(report["extra"]["errors"].size(), 25u);
  EXPECT_EQ(report["extra"]["error_events_not_sent"], 5);
}

// A service that takes its time costs the run at most the reporting bound, at its end: each
// send gets what is left of it, and what could not be sent in it is said.
TEST_F(reportFixture, aSlowServiceCostsAtMostTheReportingBound) {
  const steadyPoint start = slots::steadyNow();
  duration now{0};
  slotGuard clock(slots::steadyNow, [&] { return start + now; });
  std::vector<duration> limits;
  slotGuard events(slots::reportError, [&](const sentry::event&, duration timeout) {
    limits.push_back(timeout);
    now += std::chrono::seconds(12);  // each send waits 12 s on the service
    return error::make("send report: timed out");
  });
  int reports = 0;
  slotGuard report(slots::sendSentryEvent,
                   [&](const sentry::event&, const std::vector<sentry::attachment>&, duration) {
                     ++reports;
                     return error();
                   });
  rows(1);
  for (int i = 0; i < 5; ++i) fail(r, error::make(fmt::format("error {}", i)));
  EXPECT_TRUE(limits.empty());
  EXPECT_EQ(finish(r, slots::steadyNow()), 1);
  EXPECT_EQ(limits, (std::vector<duration>{std::chrono::seconds(30), std::chrono::seconds(18),
                                           std::chrono::seconds(6)}));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(r.report.unsent, 5);
  EXPECT_NE(
      tr.out.str().find("WARNING: sentry: run report not sent: the 30s reporting bound is spent\n"),
      std::string::npos)
      << tr.out.str();
  EXPECT_EQ(tr.out.str().find("== sentry: run report accepted"), std::string::npos);
}

// A service that refuses the report (too large, over quota) is said to have refused it.
TEST_F(reportFixture, aRefusedReportIsAWarningWithTheStatus) {
  test::httpReceiver refusing(413);
  hostFs.put(sentryOverridePath, refusing.dsn());
  reporter::Reset();
  slotGuard g(slots::readAgentConfig, [](const std::string&) {
    return std::pair<agent::config, error>{agent::config{}, error()};
  });
  ASSERT_TRUE(initSentry(hostFs, "1.2.3"));
  rows(1);
  EXPECT_EQ(finish(r, slots::steadyNow()), 0);  // a lost report is not a run error
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_NE(tr.out.str().find("WARNING: sentry: run report refused (HTTP 413)\n"),
            std::string::npos)
      << tr.out.str();
  EXPECT_EQ(tr.out.str().find("run report accepted"), std::string::npos);
}

// Owners who name their files with control bytes (six bytes each once encoded) and long paths,
// and errors that quote them: the event stays far below what the service takes, the texts are
// cut with a marker, and the attachments still hold every byte.
TEST_F(reportFixture, anEventOfManyOwnersLongControlBytePathsStaysBounded) {
  std::string ctl;
  for (int i = 0; i < 3900; ++i) ctl += static_cast<char>(1 + i % 31);
  for (int i = 0; i < 100; ++i) {
    manifestEntry e;
    e.Action = action::moved;
    e.Reason = "sc loader";
    e.Owner = fmt::format("owner{}", i);
    e.Path = fmt::format("/home/owner{}/{}.php", i, ctl);
    e.SHA = fmt::format("{:064x}", i);
    e.Blob = joinPath(r.runDir, fmt::format("storage/{:064x}", i));
    recordEntry(r, e);
    r.errs.push_back(error::make("quarantine " + e.Path + ": permission denied"));
  }
  EXPECT_EQ(finish(r, slots::steadyNow()), 1);
  EXPECT_NE(tr.out.str().find("== sentry: run report accepted (100 files listed, 2 attachment(s))"),
            std::string::npos)
      << tr.out.str().substr(0, 2000);
  auto envs = envelopes();
  ASSERT_EQ(envs.size(), 1u);
  const test::envelope& env = envs[0];
  ASSERT_TRUE(env.wellFormed);
  const std::string& payload = env.items[0].payload;
  EXPECT_LE(payload.size(), reportEventMax);
  json x = json::parse(payload)["extra"];
  EXPECT_EQ(x["files_total"], 100);
  ASSERT_FALSE(x["files"].empty());
  const std::string first = x["files"][0];
  EXPECT_EQ(first.rfind("moved /home/owner0/", 0), 0u);
  EXPECT_NE(first.find(fmt::format("...[{} bytes cut] {:064x}",
                                   r.entries[0].Path.size() - reportTextMax, 0)),
            std::string::npos);
  EXPECT_LT(x["files"].size(), 100u);  // stopped by bytes, not by count
  const json& errs = x["errors"];
  ASSERT_GE(errs.size(), 2u);
  EXPECT_EQ(errs.back(),
            fmt::format("... and {} more error(s), not listed", 100 - (errs.size() - 1)));
  // The table holds the whole of each path, escaped as in the manifest.
  const std::string& table = env.items[1].payload;
  EXPECT_GT(table.size(), size_t{100} * 3900);
  EXPECT_NE(table.find(r.entries[99].line()), std::string::npos);
}

TEST(cutForReport, keepsShortTextsAndNeverSplitsACharacter) {
  EXPECT_EQ(cutForReport("abc", 3), "abc");
  EXPECT_EQ(cutForReport("abcdef", 3), "abc...[3 bytes cut]");
  // "é" is two bytes; a cut inside it moves back to its start.
  EXPECT_EQ(cutForReport("ab\xc3\xa9z", 3), "ab...[3 bytes cut]");
  EXPECT_EQ(cutForReport("\xe2\x82\xac\xe2\x82\xac", 4), "\xe2\x82\xac...[3 bytes cut]");
}

// A NATS server that the owner check accepts (root's) but that lies to the client: a message
// header announcing 2147483647 bytes (the library dies of it), or a message announcing a
// gigabyte (the library would take it). The client's child fails, the run does not: the owner
// indexes and the run report are written before, and the failure is a metrics error.
TEST_F(reportFixture, aLyingNATSServerCostsOnlyTheMetrics) {
  struct testCase {
    const char* name;
    std::string reply;
    std::string want;  // the whole ERROR line
  } cases[] = {
      {"a 2 GB header", "PONG\r\nHMSG _INBOX.x 1 2147483647 2147483647\r\nNATS/1.0\r\n",
       // Under AddressSanitizer its handler turns the signal into an exit.
       underASan ? "ERROR: metrics: the NATS client exited with status 1"
                 : "ERROR: metrics: the NATS client was ended by signal 11 (Segmentation fault)"},
      // The allocation fails at the child's bound, and the library gives up the connection.
      {"a 1 GB message", "PONG\r\nMSG _INBOX.x 1 1000000000\r\n" + std::string(100000, 'x'),
       underASan ? "ERROR: metrics: the NATS client exited with status 1"
                 : "ERROR: metrics: publish kestrel.api.GENERAL_METRICS: Connection Closed"},
  };
  test::writeFile(dir / "nats.token", "tok-5ecret");
  ::setenv("KHUB_NATS_ADDR_PATH", (dir / "nats.addr").c_str(), 1);
  ::setenv("KHUB_NATS_TOKEN_PATH", (dir / "nats.token").c_str(), 1);
  r.opt.metrics = true;
  manifestEntry e;
  e.Action = action::moved;
  e.Reason = "sc loader";
  e.Owner = "alice";
  e.Path = "/home/alice/x.php";
  e.SHA = std::string(64, 'a');
  e.Blob = joinPath(r.runDir, "storage/" + e.SHA);
  recordEntry(r, e);
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr.out.clear();
    r.errs.clear();
    ::unlink(joinPath(r.runDir, "users/alice.tsv").c_str());
    test::tcpPeer::options o;
    o.greeting = test::natsInfo;
    o.reply = c.reply;
    test::tcpPeer liar(o);
    test::writeFile(dir / "nats.addr", "127.0.0.1:" + std::to_string(liar.port()));
    EXPECT_EQ(finish(r, slots::steadyNow()), 1);
    const std::string out = tr.out.str();
    EXPECT_TRUE(test::exists(joinPath(r.runDir, "users/alice.tsv")));
    EXPECT_EQ(envelopes().size(), sent + 2) << out;  // the report, then the metrics error's event
    sent = envelopes().size();
    EXPECT_LT(out.find("== sentry: run report accepted"), out.find("ERROR: metrics: "));
    EXPECT_NE(out.find("\n" + c.want + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("== metrics: published"), std::string::npos);
    EXPECT_EQ(r.errs.size(), 1u);
  }
  ::unsetenv("KHUB_NATS_ADDR_PATH");
  ::unsetenv("KHUB_NATS_TOKEN_PATH");
}

// When realMain starts reporting at all: only for runs that can change something.
TEST(reportingStart, aDryRunWithoutRestoresNeverStartsReporting) {
  test::tempDir dir;
  std::string saved = logDirectory;
  logDirectory = dir / "log";
  test::fakeAgentDir agentHome(dir / "agent");
  test::writeFile(dir / "agent/config.json",
                  R"({"MALWARE_SCANNING":{"default_action":"cleanup"}})");
  test::mkdirs(dir / "site");
  test::mkdirs(dir / "quarantine/20261101-000000-1");
  int reads = 0;
  slotGuard g(slots::readAgentConfig, [&](const std::string&) {
    ++reads;
    return std::pair<agent::config, error>{agent::config{{false}}, error()};
  });
  struct testCase {
    std::vector<std::string> args;
    int reads;
  } cases[] = {
      {{"--dry-run", dir / "site"}, 0},
      {{dir / "site"}, 1},
      {{"--dry-run", "--restore", "20261101-000000-1"}, 1},
  };
  for (const auto& c : cases) {
    reads = 0;
    std::vector<std::string> args = {"--quarantine",   dir / "quarantine",
                                     "--lock-file",    dir / "lock",
                                     "--flags-file",   dir / "flags.json",
                                     "--disable-file", dir / "disabled",
                                     "--agent",        test::fakeAgentDir::program,
                                     "--tmp-dir",      dir / "tmp",
                                     "--no-hints",     "--no-metrics",
                                     "--no-procs",     "--no-shm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    stringWriter out, err;
    realMain(args, out, err);
    EXPECT_EQ(reads, c.reads) << c.args[0] << "\n" << out.str() << err.str();
    EXPECT_EQ(out.str().find("== sentry"), std::string::npos);
  }
  logDirectory = saved;
}

}  // namespace
}  // namespace ks
