// A TCP peer in a child process of its own, running as a given account: it listens on a free
// port, sends each connection a greeting, answers the first bytes it gets with a reply, and
// keeps everything it receives. What a user who binds a port, or a server that lies, does.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/testutil.hpp"

namespace ks::test {

class tcpPeer {
 public:
  struct options {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string bindAddr = "127.0.0.1";  // "::" for the IPv6 wildcard
    std::string greeting;                // sent on accept
    std::string reply;                   // sent once, after the first bytes received
  };
  explicit tcpPeer(options o);
  ~tcpPeer();
  tcpPeer(const tcpPeer&) = delete;
  tcpPeer& operator=(const tcpPeer&) = delete;

  int port() const { return port_; }
  // Ends the peer and returns everything it received.
  std::string stop();

 private:
  tempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The greeting of a NATS server: a client answers it with CONNECT, which carries the token.
inline const std::string natsInfo =
    "INFO {\"server_id\":\"peer\",\"version\":\"2.9.0\",\"proto\":1,\"headers\":true,"
    "\"max_payload\":1048576,\"auth_required\":true}\r\n";

}  // namespace ks::test
