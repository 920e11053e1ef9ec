/*
 * Starts a nats-server child process with JetStream on a free loopback port for tests, optionally
 * creates the GENERAL_METRICS stream, and reads that stream's messages back. The constructor forks
 * and execs the server, then waits until the port accepts connections. stop(), which the
 * destructor also calls, ends the process. Each call that talks to the server opens a short-lived
 * connection authenticated with the token, and every failure aborts the test binary through die().
 */
#include "support/nats_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ks::test {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nats fixture: %s\n", what.c_str());
  std::abort();
}

// A successful TCP connect is taken to mean the server is ready; the socket is closed right away.
bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

constexpr const char* streamName = "GENERAL_METRICS";
constexpr const char* streamSubject = "kestrel.api.GENERAL_METRICS";

struct connection {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  // Reconnect is off, so a lost server makes calls fail instead of waiting.
  connection(const std::string& address, const std::string& token) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, ("nats://" + address).c_str());
    natsOptions_SetToken(o, token.c_str());
    natsOptions_SetAllowReconnect(o, false);
    if (natsConnection_Connect(&nc, o) != NATS_OK) die("connect to the test server");
    natsOptions_Destroy(o);
    if (natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) die("jetstream");
  }
  // The JetStream context is destroyed before the connection it was made from.
  ~connection() {
    jsCtx_Destroy(js);
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
};

}  // namespace

// Binding to port 0 makes the kernel choose a port. The socket is then closed and only the number
// is kept.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

natsServer::natsServer(std::string token, bool withStream) : token_(std::move(token)) {
  port_ = freePort();
  std::string port = std::to_string(port_), store = dir_ / "store", log = dir_ / "server.log";
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    // The child sends its stdout and stderr to server.log, which the start-up failure message
    // names.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // The test binary blocks SIGUSR1; the server should start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execlp("nats-server", "nats-server", "-js", "-a", "127.0.0.1", "-p", port.c_str(), "--auth",
             token_.c_str(), "-sd", store.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The parent polls every 20 ms for up to 15 s. waitpid with WNOHANG detects a server that
  // exited, instead of waiting out the whole time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!accepts(port_)) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // pid_ is cleared because the child has been reaped, so stop() will not signal it.
      pid_ = -1;
      die("nats-server exited at start; see " + log);
    }
    if (std::chrono::steady_clock::now() > until) die("nats-server does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!withStream) return;
  connection c(address(), token_);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = streamName;
  const char* subjects[] = {streamSubject};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  // js_MemoryStorage keeps the stream's messages in the server's memory only.
  cfg.Storage = js_MemoryStorage;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (js_AddStream(&si, c.js, &cfg, nullptr, &jerr) != NATS_OK) die("add stream");
  jsStreamInfo_Destroy(si);
}

natsServer::~natsServer() {
  stop();
}

std::string natsServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void natsServer::stop() {
  // pid_ <= 0 covers a server that was stopped already or reaped at start, so repeated calls do
  // nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int st = 0;
  // SIGTERM gets 5 s, checked every 10 ms. After that, SIGKILL and a blocking waitpid reap the
  // process.
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::vector<streamMessage> natsServer::streamMessages() {
  connection c(address(), token_);
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&si, c.js, streamName, nullptr, &jerr) != NATS_OK) die("stream info");
  // Messages are read by sequence number, from FirstSeq over Msgs numbers. With 3 messages
  // starting at sequence 5, the loop asks for 5, 6 and 7. The n > 0 test handles an empty stream.
  uint64_t first = si->State.FirstSeq, n = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  std::vector<streamMessage> out;
  for (uint64_t seq = first; n > 0 && seq < first + n; ++seq) {
    natsMsg* m = nullptr;
    if (js_GetMsg(&m, c.js, streamName, seq, nullptr, &jerr) != NATS_OK) die("get message");
    streamMessage sm;
    sm.subject = natsMsg_GetSubject(m);
    sm.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    const char* id = nullptr;
    // msgID stays empty when the message has no Nats-Msg-Id header.
    if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) sm.msgID = id;
    natsMsg_Destroy(m);
    out.push_back(std::move(sm));
  }
  return out;
}

}  // namespace ks::test
