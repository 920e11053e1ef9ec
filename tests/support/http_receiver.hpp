// A local HTTP receiver for error reports: it accepts POSTs on a free loopback port, keeps
// each request and answers with a fixed status. Stopped with its scope.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ks::test {

struct httpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class httpReceiver {
 public:
  explicit httpReceiver(int status = 200);
  ~httpReceiver();
  httpReceiver(const httpReceiver&) = delete;
  httpReceiver& operator=(const httpReceiver&) = delete;

  int port() const { return port_; }
  // A DSN that points here with the given public key and project.
  std::string dsn(const std::string& key = "0123456789abcdef0123456789abcdef",
                  const std::string& project = "42") const;
  std::vector<httpRequest> requests();
  void stop();

 private:
  void serve();
  void handle(int fd);
  int status_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<httpRequest> requests_;
};

// One item of a report envelope.
struct envelopeItem {
  std::string header;  // the item header's JSON text
  std::string payload;
};
struct envelope {
  std::string header;  // the envelope header's JSON text
  std::vector<envelopeItem> items;
  bool wellFormed = false;  // every item's length matched and nothing was left over
};
envelope parseEnvelope(const std::string& body);

}  // namespace ks::test
