/*
 * Forks a child that, when a nonzero uid is given, drops to that uid and gid, binds port 0 on
 * bindAddr and sends the port the kernel chose back over a pipe. The parent blocks on that pipe,
 * so the constructor returns only once the peer is listening. The child polls the listening socket
 * and every accepted connection. Each new connection gets the greeting, every byte read is
 * appended to a log file in the peer's own directory, and the first read on a connection triggers
 * the reply. stop kills and reaps the child, then returns the log.
 */
#include "support/tcp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ks::test {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tcp peer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Loops because send may take only part of the buffer. It gives up silently on an error or a
// closed connection, and MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE in the child.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The child: listen, then serve until killed, appending what arrives to `log`.
[[noreturn]] void serve(const tcpPeer::options& o, int ready, int log) {
  bool v6 = o.bindAddr.find(':') != std::string::npos;
  int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s < 0) _exit(2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, o.bindAddr.c_str(), &a->sin6_addr) != 1) _exit(2);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, o.bindAddr.c_str(), &a->sin_addr) != 1) _exit(2);
    len = sizeof *a;
  }
  // The socket is made after the identity changes, so the kernel lists it as the user's.
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 8) != 0) _exit(3);
  // getsockname needs the full buffer size, not the length used for bind.
  len = sizeof ss;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The port goes through the pipe in host byte order, and the parent reads it back as the same
  // uint16_t.
  if (::write(ready, &port, sizeof port) != sizeof port) _exit(4);
  ::close(ready);
  std::vector<pollfd> fds{{s, POLLIN, 0}};
  // Kept parallel to fds by index; slot 0 is the listening socket.
  std::vector<bool> replied{false};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (i == 0) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        sendAll(c, o.greeting);
        fds.push_back({c, POLLIN, 0});
        replied.push_back(false);
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      if (::write(log, buf, static_cast<size_t>(n)) != n) _exit(5);
      if (!replied[i]) {
        replied[i] = true;
        sendAll(fds[i].fd, o.reply);
      }
    }
  }
}

}  // namespace

tcpPeer::tcpPeer(options o) {
  const std::string logPath = dir_ / "received";
  // Opened before the fork so the child inherits it. With O_APPEND, successive reads land one
  // after another.
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) die("open log");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    ::close(p[0]);
    // A uid of 0 keeps the current identity. Groups and gid change before uid, because after
    // setuid the process can no longer change them.
    if (o.uid != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(o.gid) != 0 || ::setuid(o.uid) != 0))
      _exit(1);
    serve(o, p[1], log);
  }
  ::close(p[1]);
  ::close(log);
  uint16_t port = 0;
  ssize_t n = ::read(p[0], &port, sizeof port);
  ::close(p[0]);
  if (n != sizeof port) die("peer did not come up");
  port_ = port;
}

tcpPeer::~tcpPeer() {
  stop();
}

// Resetting pid_ makes a second call, such as the one in the destructor, only reread the log.
std::string tcpPeer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return readFile(dir_ / "received");
}

}  // namespace ks::test
