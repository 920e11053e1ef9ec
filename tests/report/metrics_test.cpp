// The GENERAL_METRICS message: endpoint resolution, the 35 values, the wire form, and
// publication to a real nats-server with JetStream, including every way it can fail.
#include "scrubber/report/metrics.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "base/slots.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/phases.hpp"
#include "support/nats_server.hpp"
#include "support/tcp_peer.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using nlohmann::json;

// The four variables readNATSEndpoint reads; SetUp and TearDown clear them all, so neither the
// host's settings nor one test's leftovers reach another test.
const char* const envNames[] = {"KHUB_NATS_ADDR_PATH", "KHUB_NATS_TOKEN_PATH",
                                "KHUB_NATS_DEFAULT_ADDR", "KHUB_NATS_PORT"};

// Points the address and token variables at paths inside a fresh directory without creating the
// files, so each test writes only what it needs.
struct metricsFixture : ::testing::Test {
  test::tempDir dir;
  std::string addrPath = dir / "nats.addr", tokenPath = dir / "nats.token";
  void SetUp() override {
    for (const char* n : envNames) ::unsetenv(n);
    ::setenv("KHUB_NATS_ADDR_PATH", addrPath.c_str(), 1);
    ::setenv("KHUB_NATS_TOKEN_PATH", tokenPath.c_str(), 1);
  }
  void TearDown() override {
    for (const char* n : envNames) ::unsetenv(n);
  }
};

TEST_F(metricsFixture, addressComesFromTheFileThenTheEnvironmentThenTheDefault) {
  struct testCase {
    const char* file;  // nullptr: no address file
    const char* defaultAddr;
    const char* port;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "127.0.0.1:44222"},
      {nullptr, nullptr, " 4333\n", "127.0.0.1:4333"},
      {nullptr, " 10.1.2.3:5000 ", "4333", "10.1.2.3:5000"},
      {"  192.0.2.7:6222 \n", "10.1.2.3:5000", "4333", "192.0.2.7:6222"},
  };
  // Written once for all cases; "tok\n" is read back as "tok", so the trailing line feed is
  // dropped.
  test::writeFile(tokenPath, "tok\n");
  osFilesystem fs;
  for (const auto& c : cases) {
    ::unlink(addrPath.c_str());
    if (c.file != nullptr) test::writeFile(addrPath, c.file);
    c.defaultAddr ? ::setenv("KHUB_NATS_DEFAULT_ADDR", c.defaultAddr, 1)
                  : ::unsetenv("KHUB_NATS_DEFAULT_ADDR");
    c.port ? ::setenv("KHUB_NATS_PORT", c.port, 1) : ::unsetenv("KHUB_NATS_PORT");
    natsEndpoint ep = readNATSEndpoint(fs);
    EXPECT_FALSE(ep.err) << ep.err.text();
    EXPECT_EQ(ep.address, c.want) << (c.file ? c.file : "(no file)");
    EXPECT_EQ(ep.token, "tok");
  }
}

// The suite's file gone wrong must not send the token to the default port, which any user
// can bind while nothing else does.
TEST_F(metricsFixture, anEmptyOrUnreadableAddressFileIsAnErrorNotTheDefault) {
  test::writeFile(tokenPath, "tok\n");
  ::setenv("KHUB_NATS_DEFAULT_ADDR", "10.1.2.3:5000", 1);
  osFilesystem fs;
  // Whitespace alone counts as empty, exactly like no bytes at all.
  for (const char* content : {"", " \n\t"}) {
    test::writeFile(addrPath, content);
    EXPECT_EQ(readNATSEndpoint(fs).err.text(), "NATS address file " + addrPath + " is empty");
  }
  ::unlink(addrPath.c_str());
  // A directory at the file's path makes the read fail; the text must start with this prefix and
  // then carry the system's reason, so only the prefix is checked.
  test::mkdirs(addrPath);
  std::string err = readNATSEndpoint(fs).err.text();
  EXPECT_EQ(err.rfind("NATS address file: read " + addrPath + ": ", 0), 0u) << err;
}

TEST_F(metricsFixture, tokenFileErrors) {
  osFilesystem fs;
  // No token file has its own message, different from an empty one or another read failure.
  EXPECT_EQ(readNATSEndpoint(fs).err.text(), "NATS token file missing: resident agent not running");
  test::writeFile(tokenPath, " \n");
  EXPECT_EQ(readNATSEndpoint(fs).err.text(), "NATS token file is empty");
  ::unlink(tokenPath.c_str());
  test::mkdirs(tokenPath);  // a read error other than a missing file is passed on as it is
  natsEndpoint ep = readNATSEndpoint(fs);
  EXPECT_TRUE(ep.err);
  EXPECT_NE(ep.err.text().find(tokenPath), std::string::npos) << ep.err.text();
  EXPECT_EQ(ep.err.text().find("missing"), std::string::npos);
}

// The 35 values come in a fixed order; booleans become 1 or 0, infected and errors are the sizes
// of their lists, dry_run is 1 while apply is false, and 2500 ms becomes 2.5 seconds.
TEST(summaryMetrics, everyValueComesFromItsOwnCounterInTableOrder) {
  test::tempDir dir;
  test::testRun tr(dir.path(), false);
  run& r = tr.r;
  // Distinct values expose a swapped or misnamed counter.
  r.detect.hintCount = 3, r.moved = 4, r.stripped = 6, r.restored = 7, r.killed = 8;
  r.shmRemoved = 9, r.noClean = 10, r.noSpace = 11, r.lookalikes = 12, r.purged = 13;
  r.mrsSubmitted = 14, r.mrsFailed = 15, r.rescanRequested = 16, r.rescanTooLarge = 17;
  r.surfaceSeen = 18, r.surfaceRescanned = 19, r.handoff.surfaceTooLarge = 20,
  r.handoff.mrsDuplicates = 21;
  r.handoff.mrsCapped = 22, r.handoff.mrsSkippedSize = 23, r.handoff.rescanDeferred = 24,
  r.detect.unscannable = 25;
  r.quarantine.removedEmpty = 26, r.rootsTotal = 27, r.rootsDone = 28, r.execTimeouts = 30;
  r.unentered = 33, r.movedDirs = 34;
  r.infected.resize(5);
  r.errs.resize(31);
  r.budgetExceeded = true;
  // Any nonzero signal number makes interrupted 1.
  r.interrupted = SIGTERM;
  std::vector<metric> m = summaryMetrics(r, std::chrono::milliseconds(2500));
  const std::pair<const char*, double> want[] = {
      {"runs", 1},
      {"dry_run", 1},
      {"hints", 3},
      {"moved", 4},
      {"moved_dirs", 34},
      {"infected", 5},
      {"stripped", 6},
      {"restored", 7},
      {"killed", 8},
      {"shm_removed", 9},
      {"skipped_no_cleanup", 10},
      {"skipped_no_space", 11},
      {"skipped_lookalikes", 12},
      {"purged_runs", 13},
      {"mrs_submitted", 14},
      {"mrs_failed", 15},
      {"rescan_requested", 16},
      {"rescan_too_large", 17},
      {"surface_files", 18},
      {"surface_rescan", 19},
      {"surface_too_large", 20},
      {"mrs_duplicates", 21},
      {"mrs_capped", 22},
      {"mrs_skipped_size", 23},
      {"rescan_deferred", 24},
      {"unscannable", 25},
      {"removed_empty", 26},
      {"roots_total", 27},
      {"roots_done", 28},
      {"budget_exceeded", 1},
      {"interrupted", 1},
      {"exec_timeouts", 30},
      {"unentered_dirs", 33},
      {"errors", 31},
      {"duration_sec", 2.5},
  };
  ASSERT_EQ(m.size(), 35u);
  for (size_t i = 0; i < 35; ++i) {
    EXPECT_EQ(m[i].Name, want[i].first) << i;
    EXPECT_EQ(m[i].Value, want[i].second) << want[i].first;
  }
  // Turning apply, budgetExceeded and interrupted off must bring dry_run (index 1),
  // budget_exceeded (29) and interrupted (30) to 0.
  r.apply = true;
  r.budgetExceeded = false;
  r.interrupted = 0;
  m = summaryMetrics(r, duration(0));
  EXPECT_EQ(m[1].Value, 0);
  EXPECT_EQ(m[29].Value, 0);
  EXPECT_EQ(m[30].Value, 0);
}

// The keys keep the order list, timestamp, message_id; 1 and 523 are written without ".0", while
// 0.25 and the half second of the timestamp stay.
TEST(metricsMessage, wireFormKeepsKeyOrderAndWritesWholeNumbersWithoutAFraction) {
  generalMetricsMessage m;
  m.List = {{"sc_cleanup.runs", 1}, {"sc_cleanup.moved", 523}, {"sc_cleanup.duration_sec", 0.25}};
  m.Timestamp = 1734307200.5;
  m.MessageID = "0123abcd";
  auto [text, err] = marshalMetrics(m);
  ASSERT_FALSE(err);
  EXPECT_EQ(
      text,
      R"({"list":[{"name":"sc_cleanup.runs","value":1},{"name":"sc_cleanup.moved","value":523},)"
      R"({"name":"sc_cleanup.duration_sec","value":0.25}],"timestamp":1734307200.5,)"
      R"("message_id":"0123abcd"})");

  // 1734307200 seconds plus 250000000 ns is 250 ms past the second, which is read back as the
  // timestamp 1734307200.25.
  timePoint now{std::chrono::nanoseconds(int64_t{1734307200} * 1000000000 + 250000000)};
  generalMetricsMessage a = newMetricsMessage(now, {{"runs", 1}});
  generalMetricsMessage b = newMetricsMessage(now, {{"runs", 1}});
  // newMetricsMessage puts "sc_cleanup." in front of each name.
  EXPECT_EQ(a.List[0].Name, "sc_cleanup.runs");
  EXPECT_DOUBLE_EQ(a.Timestamp, 1734307200.25);
  // The message ID is 32 lowercase hex digits with '4' at index 12, the version digit of a random
  // UUID written without dashes; two calls at the same instant still get different IDs.
  ASSERT_EQ(a.MessageID.size(), 32u);
  EXPECT_EQ(a.MessageID.find_first_not_of("0123456789abcdef"), std::string::npos) << a.MessageID;
  EXPECT_EQ(a.MessageID[12], '4');  // version 4
  EXPECT_NE(a.MessageID, b.MessageID);
}

// A dry run's finish against a real JetStream server.
struct publishFixture : metricsFixture {
  // A token unusual enough that any copy of it in the output or on the wire can be found by
  // search.
  const std::string token = "tok-5ecret-XYZ";
  test::testRun tr{dir.path(), false};
  void SetUp() override {
    metricsFixture::SetUp();
    // Metrics are on for every test of this fixture unless the test turns them off.
    tr.r.opt.metrics = true;
  }
  // Runs the finishing steps with the current steady time and returns the run's exit code.
  int finishRun() { return finish(tr.r, slots::steadyNow()); }
  std::string out() { return tr.out.str(); }
};

TEST_F(publishFixture, aDryRunPublishesOneMessageWithItsIDAsTheDeduplicationHeader) {
  test::natsServer server(token);
  // The spaces and line feed around the address must be trimmed before dialing.
  test::writeFile(addrPath, " " + server.address() + "\n");
  test::writeFile(tokenPath, token + "\n");
  tr.r.moved = 2;
  tr.r.errs.push_back(error::make("earlier"));
  EXPECT_EQ(finishRun(), 1);  // the earlier error, not the publication

  // Read back from the server's stream: exactly one stored message.
  std::vector<test::streamMessage> msgs = server.streamMessages();
  ASSERT_EQ(msgs.size(), 1u) << out();
  json doc = json::parse(msgs[0].data);
  // Key order is checked on the raw bytes, since parsed JSON does not keep it.
  EXPECT_EQ(msgs[0].data.find("{\"list\":"), 0u);
  EXPECT_LT(msgs[0].data.find("\"timestamp\":"), msgs[0].data.find("\"message_id\":"));
  // The message ID travels both in the body and as the deduplication header, and the two must
  // match.
  EXPECT_EQ(msgs[0].msgID, doc["message_id"]);
  ASSERT_EQ(doc["list"].size(), 35u);
  EXPECT_EQ(doc["list"][0], json::parse(R"({"name":"sc_cleanup.runs","value":1})"));
  EXPECT_EQ(doc["list"][1], json::parse(R"({"name":"sc_cleanup.dry_run","value":1})"));
  EXPECT_EQ(doc["list"][3], json::parse(R"({"name":"sc_cleanup.moved","value":2})"));
  // errors is 1 because of the single earlier run error.
  EXPECT_EQ(doc["list"][33], json::parse(R"({"name":"sc_cleanup.errors","value":1})"));
  EXPECT_EQ(doc["list"][34]["name"], "sc_cleanup.duration_sec");
  EXPECT_NE(out().find("== metrics: published 35 GENERAL_METRICS values to "
                       "kestrel.api.GENERAL_METRICS (message_id " +
                       msgs[0].msgID + ")\n"),
            std::string::npos)
      << out();
  // The token must not appear anywhere in what the run writes.
  EXPECT_EQ(out().find(token), std::string::npos);
}

// Each failure makes the exit code 1 and is exactly one run error starting with the expected text,
// published nothing, and leaves the token out of both the run's output and stderr. An '@' in the
// prefix stands for the address actually dialed.
TEST_F(publishFixture, failuresAreRunErrorsThatNeverShowTheToken) {
  struct testCase {
    const char* name;
    bool server, stream, rightToken;
    const char* tokenFile;  // nullptr: none
    std::string wantPrefix;
  } cases[] = {
      {"no token file", true, true, true, nullptr,
       "ERROR: metrics: NATS token file missing: resident agent not running\n"},
      {"empty token file", true, true, true, "\n \n", "ERROR: metrics: NATS token file is empty\n"},
      {"wrong token", true, true, false, "",
       "ERROR: metrics: connect @: Authorization Violation\n"},
      {"no server", false, true, true, "", "ERROR: metrics: connect @: nothing listens there\n"},
      {"no stream", true, false, true, "",
       "ERROR: metrics: publish kestrel.api.GENERAL_METRICS: No responders available for "
       "request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr.out.clear();
    tr.r.errs.clear();
    std::optional<test::natsServer> server;
    if (c.server) server.emplace(token, c.stream);
    // Without a server a free port is used, so the dial finds nothing listening.
    int port = c.server ? server->port() : test::freePort();
    test::writeFile(addrPath, "127.0.0.1:" + std::to_string(port));
    ::unlink(tokenPath.c_str());
    // An empty tokenFile means the right or the wrong token as the case says; any other text is
    // written as it stands.
    if (c.tokenFile != nullptr)
      test::writeFile(tokenPath, *c.tokenFile ? std::string(c.tokenFile)
                                              : (c.rightToken ? token : token + "-wrong"));
    ::testing::internal::CaptureStderr();
    int code = finishRun();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    ASSERT_EQ(tr.r.errs.size(), 1u) << out();
    std::string line = "ERROR: " + tr.r.errs[0].text() + "\n";
    std::string want = c.wantPrefix;
    if (size_t at = want.find('@'); at != std::string::npos)
      want.replace(at, 1, "127.0.0.1:" + std::to_string(port));
    // Only the prefix is compared, since the rest of some library messages can vary.
    EXPECT_EQ(line.rfind(want, 0), 0u) << line;
    EXPECT_NE(out().find(line), std::string::npos);
    EXPECT_EQ(out().find("== metrics: published"), std::string::npos);
    EXPECT_EQ(out().find(token), std::string::npos) << out();
    EXPECT_EQ(err.find(token), std::string::npos) << err;
    // Only a server that has the stream can be asked for its messages.
    if (c.server && c.stream) {
      EXPECT_TRUE(server->streamMessages().empty());
    }
  }
}

// A library free to put the token into its messages must not get it printed.
TEST_F(publishFixture, aTokenInsideALibraryErrorIsRedacted) {
  // Default options: the listener's owner is the test's own account, which the owner check lets
  // through, so the run goes as far as the dial.
  test::tcpPeer rootsListener({});
  const std::string address = "127.0.0.1:" + std::to_string(rootsListener.port());
  test::writeFile(addrPath, address);
  test::writeFile(tokenPath, token);
  // For this scope the dial is replaced by one whose error quotes the token twice; both copies
  // must show as [redacted].
  slotGuard dial(slots::natsDial, [this](const std::string&, const std::string&) {
    return std::pair<std::unique_ptr<natsConn>, error>{
        nullptr, error::make("bad auth_token " + token + " for " + token)};
  });
  EXPECT_EQ(finishRun(), 1);
  EXPECT_EQ(out().find(token), std::string::npos) << out();
  EXPECT_NE(out().find("ERROR: metrics: connect " + address +
                       ": bad auth_token [redacted] for [redacted]\n"),
            std::string::npos)
      << out();
}

// A hosting user binds the NATS port while the suite's server is down, on any address a
// connection to the suite's would reach, and answers like a NATS server so that a client
// would send CONNECT with the token. Nothing at all reaches the user; the run goes on.
TEST_F(publishFixture, aUsersListenerOnTheNATSPortNeverGetsTheToken) {
  test::testUser u(test::userForThisTest("ksn"));
  test::writeFile(tokenPath, token + "\n");
  struct testCase {
    const char* bindAddr;
    const char* host;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::", "127.0.0.1"},
      {"::", "localhost"},        {"::1", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bindAddr) + " asked as " + c.host);
    tr.out.clear();
    tr.r.errs.clear();
    test::tcpPeer::options o;
    o.uid = u.uid(), o.gid = u.gid();
    o.bindAddr = c.bindAddr;
    // The greeting makes the peer answer like a NATS server, so a client that connected would go
    // on to send CONNECT with the token.
    o.greeting = test::natsInfo;
    test::tcpPeer peer(o);
    const std::string address = std::string(c.host) + ":" + std::to_string(peer.port());
    test::writeFile(addrPath, address + "\n");
    // The exit code is 1, but the summary is still printed, so the run went on past the refusal.
    EXPECT_EQ(finishRun(), 1);
    EXPECT_NE(out().find(fmt::format("ERROR: metrics: the NATS listener at {} belongs to uid {}, "
                                     "not to the suite: token not sent\n",
                                     address, u.uid())),
              std::string::npos)
        << out();
    EXPECT_NE(out().find("== summary: "), std::string::npos);
    // stop returns what the peer received; an empty string means not even a connection's first
    // bytes arrived.
    std::string got = peer.stop();
    EXPECT_EQ(got.find(token), std::string::npos) << got;
    EXPECT_EQ(got, "");
  }
}

// The suite's own server is root's; a token file that belongs to the agent's account lets that
// account's listener through as well, and nobody else's.
TEST_F(publishFixture, rootsAndTheTokenOwnersListenersAreTheSuites) {
  // Two accounts: agent owns the listener checked below, other stands for any account not allowed.
  test::testUser agent(test::userForThisTest("ksa")), other(test::userForThisTest("kso"));
  {
    test::natsServer server(token);
    test::writeFile(addrPath, server.address());
    test::writeFile(tokenPath, token);
    // The suite's own server passes the owner check, so the run publishes and ends with 0.
    EXPECT_EQ(finishRun(), 0) << out();
    EXPECT_EQ(server.streamMessages().size(), 1u);
    EXPECT_NE(out().find("== metrics: published 35 GENERAL_METRICS values"), std::string::npos);
  }
  test::tcpPeer::options o;
  o.uid = agent.uid(), o.gid = agent.gid();
  test::tcpPeer agents(o);
  const std::string address = "127.0.0.1:" + std::to_string(agents.port());
  // The second argument is the uid also allowed; a listener owned by exactly that uid passes.
  EXPECT_FALSE(checkNATSListener(address, agent.uid()));
  EXPECT_EQ(checkNATSListener(address, other.uid()).text(),
            fmt::format("the NATS listener at {} belongs to uid {}, not to the suite: token not "
                        "sent",
                        address, agent.uid()));
  // Passing 0 widens nothing: the agent's listener is refused with the same text as for any other
  // uid.
  EXPECT_EQ(checkNATSListener(address, 0).text(), checkNATSListener(address, other.uid()).text());
}

// An empty address file while something listens on the default port: the run errs and sends
// that listener nothing.
TEST_F(publishFixture, anEmptyAddressFileSendsNothingToTheDefaultPort) {
  test::tcpPeer::options o;
  o.greeting = test::natsInfo;
  test::tcpPeer onDefault(o);
  ::setenv("KHUB_NATS_PORT", std::to_string(onDefault.port()).c_str(), 1);
  test::writeFile(tokenPath, token);
  test::writeFile(addrPath, "\n");
  EXPECT_EQ(finishRun(), 1);
  EXPECT_NE(out().find("ERROR: metrics: NATS address file " + addrPath + " is empty\n"),
            std::string::npos)
      << out();
  // The listener on the default port received nothing at all.
  EXPECT_EQ(onDefault.stop(), "");
}

TEST_F(publishFixture, noMetricsPublishesNothingAndFailsNothing) {
  // With metrics off, finish succeeds and its output does not contain the word metrics anywhere.
  tr.r.opt.metrics = false;
  EXPECT_EQ(finishRun(), 0);
  EXPECT_EQ(out().find("metrics"), std::string::npos) << out();
}

}  // namespace
}  // namespace ks
