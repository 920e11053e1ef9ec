// The error-reporting client and the start of reporting: endpoints, the envelope on the wire,
// the host's identity and tags, and the capture of an abnormal end.
#include "scrubber/report/sentry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/slots.hpp"
#include "support/http_receiver.hpp"
#include "support/memfs.hpp"
#include "support/nats_server.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using nlohmann::json;
const std::string key = "0123456789abcdef0123456789abcdef";

TEST(sentryDSN, parsesTheEnvelopeAddressAndRefusesMalformedOnes) {
  struct testCase {
    const char* text;
    const char* url;  // nullptr: refused
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/4501?timeout=20",
       "https://o1.ingest.example.com/api/4501/envelope/"},
      {"http://k@127.0.0.1:9000/sub/path/7/", "http://127.0.0.1:9000/sub/path/api/7/envelope/"},
      {"https://pub:secret@h/3", "https://h/api/3/envelope/"},
      {"", nullptr},
      {"https://h/3", nullptr},
      {"https://k@h", nullptr},
      {"https://k@h/", nullptr},
      {"https://k@h/abc", nullptr},
      {"ftp://k@h/3", nullptr},
      {"https://@h/3", nullptr},
  };
  for (const auto& c : cases) {
    auto [d, err] = sentry::parseDSN(c.text);
    if (c.url == nullptr) {
      // For refused cases only the error is checked; the returned DSN is never read.
      EXPECT_TRUE(err) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    EXPECT_EQ(d.envelopeURL(), c.url);
  }
  // With "pub:secret" only the part before the colon becomes sentry_key, so the secret never
  // reaches the auth header.
  auto [d, err] = sentry::parseDSN("https://pub:secret@h/3");
  EXPECT_EQ(d.authHeader(),
            "Sentry sentry_version=7, sentry_client=kestrel-scrubber.cpp/1.0.0, sentry_key=pub");
}

// The envelope is newline-separated. It starts with one header line holding event_id and sent_at.
// Then each item gets a header line with its byte length, its payload and a newline. An empty
// attachment still gets its header and an empty payload line.
TEST(sentryEnvelope, headerThenTheEventThenEachAttachmentWithItsLength) {
  sentry::event ev;
  ev.eventID = "00112233445566778899aabbccddeeff";
  // sent_at is one second after the event's timestamp, so the expected text shows that the
  // envelope header uses the time passed to buildEnvelope and the event JSON keeps its own.
  ev.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1734307200));
  ev.level = "info";
  ev.message = "hello";
  std::string body = sentry::buildEnvelope(
      ev, {{"a.tsv", "text/tab-separated-values", "x\ty\n"}, {"b.tsv", "text/plain", ""}},
      std::chrono::system_clock::time_point(std::chrono::seconds(1734307201)));
  // The event item's length comes from eventJSON's own dump, so the envelope must embed exactly
  // that serialization, byte for byte.
  std::string payload = sentry::eventJSON(ev).dump();
  EXPECT_EQ(
      body,
      R"({"event_id":"00112233445566778899aabbccddeeff","sent_at":"2024-12-16T00:00:01.000000Z"})"
      "\n"
      R"({"type":"event","length":)" +
          std::to_string(payload.size()) + "}\n" + payload +
          "\n"
          R"({"type":"attachment","length":4,"filename":"a.tsv","content_type":"text/tab-separated-values"})"
          "\nx\ty\n\n"
          R"({"type":"attachment","length":0,"filename":"b.tsv","content_type":"text/plain"})"
          "\n\n");
  json j = json::parse(payload);
  // Timestamps are written with six fractional digits and a trailing Z; platform is always
  // "native" and the message sits under message.formatted.
  EXPECT_EQ(j["timestamp"], "2024-12-16T00:00:00.000000Z");
  EXPECT_EQ(j["platform"], "native");
  EXPECT_EQ(j["message"]["formatted"], "hello");
}

// A client on the real transport against a local receiver.
struct clientFixture : ::testing::Test {
  // The DSN this receiver hands out leads to project 42, as the request target checked below
  // shows.
  test::httpReceiver recv;
  // Reset undoes Init so no client carries over into the next test.
  void TearDown() override { reporter::Reset(); }
  void start(const std::map<std::string, std::string>& hostTags = {}) {
    // Init returns an error value that is empty on success, hence ASSERT_FALSE.
    ASSERT_FALSE(reporter::Init(sentryClientOptions(recv.dsn(key), "1.2.3", "srv-7", hostTags,
                                                    sentry::newCurlTransport(sentrySendTimeout))));
  }
};

TEST_F(clientFixture, anEventReachesTheServiceWithTheHostsIdentity) {
  // "server_id":"forged" is expected to lose to the identity "srv-7", and the host's run_id to
  // lose to the event's own "r1".
  start({{"plan", "pro"}, {"run_id", "host-value"}, {"server_id", "forged"}});
  sentry::event ev;
  ev.level = "info";
  ev.tags = {{"run_id", "r1"}};
  ev.userID = "someone";
  // The send completes before CaptureEvent returns: the receiver already holds the request on the
  // next line.
  ASSERT_FALSE(reporter::CaptureEvent(ev, reporter::CurrentScope()));
  auto reqs = recv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/42/envelope/");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-sentry-envelope");
  EXPECT_EQ(reqs[0].headers["x-sentry-auth"],
            "Sentry sentry_version=7, sentry_client=kestrel-scrubber.cpp/1.0.0, sentry_key=" + key);
  test::envelope env = test::parseEnvelope(reqs[0].body);
  ASSERT_TRUE(env.wellFormed) << reqs[0].body;
  ASSERT_EQ(env.items.size(), 1u);
  json e = json::parse(env.items[0].payload);
  // The envelope header and the event share one id, generated as 32 lowercase hex digits when the
  // event sets none.
  EXPECT_EQ(json::parse(env.header)["event_id"], e["event_id"]);
  EXPECT_TRUE(RE2::FullMatch(e["event_id"].get<std::string>(), "[0-9a-f]{32}")) << e["event_id"];
  // Release is "<name>@<version>", built from the version given to Init.
  EXPECT_EQ(e["release"], "kestrel-sc-cleanup@1.2.3");
  EXPECT_EQ(e["tags"], json::parse(R"({"name":"kestrel-sc-cleanup","plan":"pro","run_id":"r1",)"
                                   R"("server_id":"srv-7"})"));
  // The event's userID "someone" is replaced by the server id.
  EXPECT_EQ(e["user"], json::parse(R"({"id":"srv-7"})"));
}

// A 500 becomes an error from which refusedStatus recovers the status, and an unreachable port
// also gives an error. Neither message may contain the key. A DSN that does not parse makes Init
// fail and leaves reporting disabled.
TEST_F(clientFixture, aRejectedOrUnreachableSendIsAnErrorThatNeverShowsTheKey) {
  test::httpReceiver refusing(500);
  ASSERT_FALSE(reporter::Init(sentryClientOptions(refusing.dsn(key), "1", "s", {},
                                                  sentry::newCurlTransport(sentrySendTimeout))));
  error err = reporter::CaptureEvent(sentry::event{}, reporter::CurrentScope());
  EXPECT_EQ(err.text(), "send report: HTTP status 500: refused by the service");
  EXPECT_EQ(sentry::refusedStatus(err), 500);
  // A port chosen as free has no listener, so this send fails at connect rather than with an HTTP
  // status.
  int port = test::freePort();
  ASSERT_FALSE(reporter::Init(
      sentryClientOptions("http://" + key + "@127.0.0.1:" + std::to_string(port) + "/1", "1", "s",
                          {}, sentry::newCurlTransport(sentrySendTimeout))));
  err = reporter::CaptureEvent(sentry::event{}, reporter::CurrentScope());
  EXPECT_TRUE(err);
  EXPECT_EQ(err.text().find(key), std::string::npos) << err.text();
  EXPECT_TRUE(reporter::Init(
      sentryClientOptions("not a dsn", "1", "s", {}, sentry::newCurlTransport(sentrySendTimeout))));
  EXPECT_FALSE(reporter::Enabled());
}

// Values become text: numbers in the shortestG form (1000000 gives "1e+06"), booleans as true or
// false, null as the empty string, and arrays as compact JSON. The keys name, version, firewall
// and strategy are dropped.
TEST(sentryTags, valuesBecomeTextAndReservedKeysAreSkipped) {
  test::memFilesystem fs;
  fs.put("/tags", R"({"name":"host1","version":"9","firewall":"x","strategy":"y","plan":"pro",)"
                  R"("count":3,"big":1000000,"half":1.5,"on":true,"off":false,"none":null,)"
                  R"("list":[1,"a"]})");
  std::map<std::string, std::string> want = {
      {"plan", "pro"}, {"count", "3"},   {"big", "1e+06"}, {"half", "1.5"},
      {"on", "true"},  {"off", "false"}, {"none", ""},     {"list", "[1,\"a\"]"},
  };
  EXPECT_EQ(LoadSentryTags(fs, "/tags"), want);
  // 0.1 gets no trailing digits, and 123456789 is written whole, although 1000000 above went to
  // exponent form.
  EXPECT_EQ(shortestG(0.1), "0.1");
  EXPECT_EQ(shortestG(123456789), "123456789");
}

// A missing file, text that is not JSON, and JSON that is not an object each give an empty map and
// exactly one ERROR line.
TEST(sentryTags, aMissingOrBrokenFileGivesNoTagsAndOneLogLine) {
  test::memFilesystem fs;
  fs.put("/bad", "{not json");
  fs.put("/list", "[1,2]");
  const RE2 line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\tERROR\t([^\t]+)\t(\{.*\})\n)");
  struct testCase {
    const char* path;
    const char* msg;
  } cases[] = {{"/missing", "Failed to read sentry tags file"},
               {"/bad", "Failed to parse sentry tags JSON"},
               {"/list", "Failed to parse sentry tags JSON"}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(LoadSentryTags(fs, c.path).empty());
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string msg, obj;
    ASSERT_TRUE(RE2::FullMatch(err, line, &msg, &obj)) << err;
    EXPECT_EQ(msg, c.msg);
    json fields = json::parse(obj);
    EXPECT_EQ(fields["path"], c.path);
    // The fields object names the path and carries a nonempty error text.
    EXPECT_FALSE(fields["error"].get<std::string>().empty());
  }
}

// The second argument wins when it is nonblank after trimming. Otherwise the override file's
// trimmed text is used when nonblank. Otherwise the first argument is used.
TEST(sentryStart, endpointAndServerIdentity) {
  test::memFilesystem fs;
  EXPECT_EQ(resolveDSNFrom(fs, "https://d@h/1", ""), "https://d@h/1");
  EXPECT_EQ(resolveDSNFrom(fs, "https://d@h/1", " https://b@h/3\n"), "https://b@h/3");
  fs.put(sentryOverridePath, " \n\t");  // blank: the built-in one stays
  EXPECT_EQ(resolveDSNFrom(fs, "https://d@h/1", ""), "https://d@h/1");
  fs.put(sentryOverridePath, "\n https://o@h/2 \n");
  EXPECT_EQ(resolveDSNFrom(fs, "https://d@h/1", ""), "https://o@h/2");
  EXPECT_EQ(resolveDSNFrom(fs, "https://d@h/1", "https://b@h/3"), "https://b@h/3");
  // Only the first 64 KiB of the override file count.
  fs.put(sentryOverridePath, "https://o@h/2" + std::string(70000, ' ') + "junk");
  // The 70000 spaces push "junk" past the 64 KiB read, so after trimming only the DSN remains.
  EXPECT_EQ(resolveDSNFrom(fs, "", ""), "https://o@h/2");

  // The first path holding a JSON object with a nonempty string "id" gives the server id; with
  // none, the result is "UNKNOWN".
  const std::vector<std::string> paths = {"/a.json", "/b.json"};
  EXPECT_EQ(serverIDFrom(fs, paths), "UNKNOWN");
  fs.put("/b.json", R"({"id":"srv-b"})");
  EXPECT_EQ(serverIDFrom(fs, paths), "srv-b");
  // A broken file, an empty id, a numeric id and a non-object each make a.json count as absent, so
  // b.json answers.
  for (const char* a : {"{broken", R"({"id":""})", R"({"id":5})", "[]"}) {
    fs.put("/a.json", a);
    EXPECT_EQ(serverIDFrom(fs, paths), "srv-b") << a;
  }
  fs.put("/a.json", R"({"id":"srv-a","other":1})");
  EXPECT_EQ(serverIDFrom(fs, paths), "srv-a");
}

// Reporting starts unless the agent config is read without error and turns it off. In the
// "unreadable" case the config says off, but the read error wins and reporting starts.
TEST(sentryStart, theAgentsConfigurationDecidesWhetherReportingStarts) {
  test::httpReceiver recv;
  test::memFilesystem fs;
  fs.put(sentryOverridePath, recv.dsn(key));
  fs.put(sentryTagsPath, "{}");
  struct testCase {
    const char* name;
    agent::config cfg;
    error err;
    bool started;
  } cases[] = {
      {"default", agent::config{}, error(), true},
      {"off", agent::config{{false}}, error(), false},
      {"unreadable", agent::config{{false}}, error::make("parse: bad"), true},
  };
  for (const auto& c : cases) {
    // slotGuard replaces readAgentConfig for this iteration only, and the lambda checks that
    // initSentry asks for the merged config path.
    slotGuard g(slots::readAgentConfig, [&](const std::string& path) {
      EXPECT_EQ(path, agent::mergedConfigPath);
      return std::pair<agent::config, error>{c.cfg, c.err};
    });
    EXPECT_EQ(initSentry(fs, "1"), c.started) << c.name;
    EXPECT_EQ(reporter::Enabled(), c.started) << c.name;
    // Each started case leaves a client running, so it is reset before the next case.
    reporter::Reset();
  }
  fs.put(sentryOverridePath, "garbage");  // a client that refuses its endpoint: not started
  EXPECT_FALSE(initSentry(fs, "1"));
  EXPECT_FALSE(reporter::Enabled());
}

// Cron mails whatever a run prints on standard error: a host without an endpoint must not get
// the missing tags file's line every 30 minutes. The tags are read when a client starts.
TEST(sentryStart, theTagsFileIsReadOnlyWhenAClientStarts) {
  // The agent config always allows reporting here, so only the endpoint decides whether a client
  // starts.
  slotGuard g(slots::readAgentConfig, [](const std::string&) {
    return std::pair<agent::config, error>{agent::config{}, error()};
  });
  test::httpReceiver recv;
  struct testCase {
    const char* name;
    std::optional<std::string> override;  // none: no override file
    bool started;
  } cases[] = {
      {"no endpoint at all", std::nullopt, false},
      {"an endpoint the client refuses", "not an endpoint", false},
      {"a working endpoint", recv.dsn(key), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A binary built with an endpoint of its own has one even without an override file, so the
    // no-endpoint case cannot be set up and is skipped.
    if (!c.override && (!builtInDSN.empty() || !sentryDSN.empty())) continue;  // built with one
    test::memFilesystem fs;                                                    // no tags file
    if (c.override) fs.put(sentryOverridePath, *c.override);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(initSentry(fs, "1"), c.started);
    std::string err = ::testing::internal::GetCapturedStderr();
    reporter::Reset();
    if (c.started)
      EXPECT_NE(err.find("\tERROR\tFailed to read sentry tags file\t"), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
}

// An uncaught exception in a process that reports: one fatal event, then the text and the call
// stack on standard error, and the process still dies abnormally. The dying process is this test
// run afresh (a fork of a process with the receiver's thread could inherit a held lock), told by
// the environment where to report.
TEST_F(clientFixture, anUncaughtExceptionIsReportedBeforeTheProcessAborts) {
  // Only the spawned child has this variable. It starts a client, installs the terminate handler
  // and throws on a new thread. _exit(0) runs only if the throw did not end the process, and the
  // parent's WIFSIGNALED check then fails.
  const char* childDSN = std::getenv("KS_TEST_THROWING_CHILD_DSN");
  if (childDSN != nullptr) {
    ASSERT_FALSE(reporter::Init(sentryClientOptions(childDSN, "1.2.3", "srv-7", {},
                                                    sentry::newCurlTransport(sentrySendTimeout))));
    reporter::InstallTerminateHandler();
    // Out of the test body's reach, so nothing catches it.
    std::thread([] { throw std::runtime_error("disk on fire"); }).join();
    ::_exit(0);
  }
  int errPipe[2];
  // Both pipe ends are close-on-exec. The dup2 onto descriptor 2 clears that flag on the copy, so
  // only the child's stderr reaches the pipe after exec.
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // The child's stdout goes to /dev/null so its gtest output cannot mix into the captured stderr.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string filter =
      "--gtest_filter=clientFixture.anUncaughtExceptionIsReportedBeforeTheProcessAborts";
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> envText;
  // The child inherits the whole environment plus the variable naming this fixture's receiver.
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.push_back("KS_TEST_THROWING_CHILD_DSN=" + recv.dsn(key));
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  std::string err;
  char buf[4096];
  // Stderr is drained to end-of-file before waitpid, so the child never blocks on a full pipe.
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(errPipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << err;
  // The handler reports and then aborts; a plain exit would fail here.
  EXPECT_EQ(WTERMSIG(st), SIGABRT);
  // rfind at position 0 checks that stderr starts with the exception text; a later "\n\t" marks a
  // stack frame line.
  EXPECT_EQ(err.rfind("disk on fire\n", 0), 0u) << err;
  EXPECT_NE(err.find("\n\t"), std::string::npos) << err;  // at least one frame
  auto reqs = recv.requests();
  // Exactly one request: the fatal event was sent before the abort.
  ASSERT_EQ(reqs.size(), 1u);
  json e = json::parse(test::parseEnvelope(reqs[0].body).items.at(0).payload);
  EXPECT_EQ(e["level"], "fatal");
  EXPECT_EQ(e["release"], "kestrel-sc-cleanup@1.2.3");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "disk on fire");
  EXPECT_FALSE(e["exception"]["values"][0]["stacktrace"]["frames"].empty());
}

// scopeExit reports only when it is destroyed during unwinding. Leaving the empty block sends
// nothing, while a throw through the guard sends one fatal event even though the exception is
// caught right after.
TEST_F(clientFixture, theScopeExitReportsOnlyAnExceptionPassingThrough) {
  start();
  { reporter::scopeExit quiet; }
  EXPECT_TRUE(recv.requests().empty());
  try {
    reporter::scopeExit guard;
    throw std::runtime_error("escaped");
  } catch (const std::exception&) {
  }
  auto reqs = recv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  json e = json::parse(test::parseEnvelope(reqs[0].body).items.at(0).payload);
  EXPECT_EQ(e["level"], "fatal");
}

}  // namespace
}  // namespace ks
