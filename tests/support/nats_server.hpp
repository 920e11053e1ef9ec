// A real `nats-server -js` for a test: token authentication on a free loopback port, its own
// store directory, and the metrics stream when asked for. Stopped with its scope.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace ks::test {

// A message read back from a stream.
struct streamMessage {
  std::string subject;
  std::string data;
  std::string msgID;  // the Nats-Msg-Id header
};

class natsServer {
 public:
  // Starts the server; aborts the test binary when it does not come up.
  explicit natsServer(std::string token, bool withStream = true);
  ~natsServer();
  natsServer(const natsServer&) = delete;
  natsServer& operator=(const natsServer&) = delete;

  int port() const { return port_; }
  std::string address() const;  // 127.0.0.1:port
  const std::string& token() const { return token_; }
  void stop();

  // The number of messages in the stream, and every one of them, in order.
  std::vector<streamMessage> streamMessages();

 private:
  tempDir dir_;
  std::string token_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port that nothing listens on at the time of the call.
int freePort();

}  // namespace ks::test
