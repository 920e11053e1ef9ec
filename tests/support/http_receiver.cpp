/*
 * Runs a one-thread HTTP/1.1 server for tests on a loopback port that the kernel chooses. The
 * constructor binds the socket and starts serve(), which accepts connections one at a time and
 * hands each to handle(). handle() reads one request, stores it in requests_ under mu_, answers
 * with status_ and a "{}" body, and the connection is then closed. requests() returns a copy of
 * everything stored so far. stop(), which the destructor also runs, ends the thread before it
 * closes the listening socket. parseEnvelope splits a stored body into its header line and its
 * length-prefixed items.
 */
#include "support/http_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace ks::test {

// Binding to port 0 lets the kernel pick a free port, and getsockname reads it back. The thread
// starts only after port_ is set, so port() and dsn() are valid as soon as the constructor
// returns.
httpReceiver::httpReceiver(int status) : status_(status) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    std::fprintf(stderr, "http fixture: cannot listen\n");
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

httpReceiver::~httpReceiver() {
  stop();
}

void httpReceiver::stop() {
  // exchange makes a second call, such as the destructor's after an explicit stop(), return at
  // once. The thread is joined before the socket is closed, so serve() never polls a closed
  // descriptor.
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
}

std::string httpReceiver::dsn(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

std::vector<httpRequest> httpReceiver::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void httpReceiver::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout limits how long serve() takes to notice stopping_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

namespace {

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `buf` holds at least `want` bytes; false on end or after 10 s of silence.
bool fill(int fd, std::string& buf, size_t want) {
  char chunk[65536];
  while (buf.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void httpReceiver::handle(int fd) {
  std::string buf;
  size_t end;
  // Asking for one byte more than buf holds makes fill() read at least one more chunk before the
  // header end is searched for again.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd, buf, buf.size() + 1)) return;
  httpRequest req;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // For "POST /api/42/envelope/ HTTP/1.1", the first and last spaces give method "POST" and target
  // "/api/42/envelope/".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    // Lines without a colon are skipped. When a header name repeats, the last value wins.
    if (colon != std::string::npos)
      req.headers[toLower(line.substr(0, colon))] = std::string(trimSpace(line.substr(colon + 1)));
    pos = e + 2;
  }
  // Clients that send Expect wait for this interim reply before they send the body.
  if (req.headers.count("expect") != 0) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    length = std::strtoull(it->second.c_str(), nullptr, 10);
  // Without Content-Length the body is empty. Bytes already read past the header end count toward
  // length.
  if (!fill(fd, buf, length)) return;
  req.body = buf.substr(0, length);
  {
    // The request is stored before the reply goes out, so a client that has its response will find
    // the request in requests().
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(std::move(req));
  }
  // Every status gets the same reason phrase and the 2-byte "{}" body. Connection: close matches
  // serve() closing the socket after one request.
  sendAll(fd, "HTTP/1.1 " + std::to_string(status_) +
                  " Status\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}");
}

// "{}\n{\"length\":3}\nabc\n" yields header "{}" and one item with payload "abc", and wellFormed
// is true. The newline after a payload may be left out only at the very end of the body. A stray
// byte, a missing length or a short body returns early with the items parsed so far and wellFormed
// false.
envelope parseEnvelope(const std::string& body) {
  envelope env;
  size_t nl = body.find('\n');
  if (nl == std::string::npos) return env;
  env.header = body.substr(0, nl);
  size_t pos = nl + 1;
  while (pos < body.size()) {
    size_t e = body.find('\n', pos);
    if (e == std::string::npos) return env;
    envelopeItem item;
    item.header = body.substr(pos, e - pos);
    auto h = nlohmann::json::parse(item.header, nullptr, false);
    if (h.is_discarded() || !h.contains("length")) return env;
    size_t len = h["length"].get<size_t>();
    if (e + 1 + len > body.size()) return env;
    item.payload = body.substr(e + 1, len);
    pos = e + 1 + len;
    if (pos < body.size()) {
      if (body[pos] != '\n') return env;
      ++pos;
    }
    env.items.push_back(std::move(item));
  }
  env.wellFormed = true;
  return env;
}

}  // namespace ks::test
