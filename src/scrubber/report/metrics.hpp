// The run's summary as one GENERAL_METRICS message, published over the agent's local NATS
// server with JetStream.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

inline constexpr const char* metricsSubject = "kestrel.api.GENERAL_METRICS";
inline constexpr const char* metricsPrefix = "sc_cleanup.";
inline constexpr const char* natsAddrPathDefault = "/var/run/kestrelhub/nats.addr";
inline constexpr const char* natsTokenPathDefault = "/var/run/kestrelhub/nats.token";
inline constexpr const char* natsPortDefault = "44222";
inline constexpr duration natsConnectTimeout = std::chrono::seconds(5);
inline constexpr duration natsAckWait = std::chrono::seconds(5);
// Address and token files hold one line; anything larger is not the agent's.
inline constexpr int64_t natsFileLimit = 65536;
// The NATS client runs in a child with these bounds: the connect and the ack waits and a margin,
// and far less memory than a peer that announces a gigabyte-sized message would have it take.
inline constexpr duration natsClientTimeout = std::chrono::seconds(15);
// The client's bound in a run that was interrupted, which has seconds to end.
inline constexpr duration interruptedPublishBound = std::chrono::seconds(1);
inline constexpr uint64_t natsClientMemory = uint64_t{256} << 20;

struct metric {
  std::string Name;
  double Value = 0;
};

struct generalMetricsMessage {
  std::vector<metric> List;
  double Timestamp = 0;
  std::string MessageID;
};

// The variable's value without surrounding white space, or `def` when that is empty.
std::string envOr(const char* name, const std::string& def);

struct natsEndpoint {
  std::string address;
  std::string token;
  uid_t tokenOwner = 0;  // the account the token belongs to, beside root
  error err;
};
natsEndpoint readNATSEndpoint(filesystem& fs);

std::vector<metric> summaryMetrics(const run& r, duration elapsed);
generalMetricsMessage newMetricsMessage(timePoint now, std::vector<metric> metrics);
// The message's JSON: keys in order, whole numbers without a fraction.
std::pair<std::string, error> marshalMetrics(const generalMetricsMessage& m);

// Refuses a listener at `address` that is neither root's nor `tokenOwner`'s: the token would go
// to whoever binds the port while the suite's server is down. Nothing listening is refused too.
error checkNATSListener(const std::string& address, uid_t tokenOwner);

// Publishes the summary; a failure is a run error ("metrics: ..."). The NATS client runs in a
// child process within natsClientTimeout and natsClientMemory.
void publishSummary(run& r, duration elapsed);

// A JetStream context of an open connection.
class natsStream {
 public:
  virtual ~natsStream() = default;
  // Publishes with the Nats-Msg-Id header and waits up to `ackWait` for the stream's ack.
  virtual error publish(const std::string& subject, const std::string& messageID,
                        const std::string& data, duration ackWait) = 0;
};

class natsConn {
 public:
  virtual ~natsConn() = default;
  virtual void close() = 0;
  virtual std::pair<std::unique_ptr<natsStream>, error> jetStream() = 0;
};

namespace slots {
extern std::function<std::pair<std::unique_ptr<natsConn>, error>(const std::string& address,
                                                                 const std::string& token)>
    natsDial;
extern std::function<error(const std::string& address, const std::string& token,
                           const std::string& subject, const std::string& messageID,
                           const std::string& data)>
    natsPublish;
extern std::function<std::pair<std::string, error>(const generalMetricsMessage&)> jsonMarshal;
}  // namespace slots

}  // namespace ks
