// A small Sentry client: endpoint (DSN) parsing, events, the envelope wire form and a
// synchronous transport on libcurl. Only what this program sends is modelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace ks::sentry {

inline constexpr const char* clientName = "kestrel-scrubber.cpp";
inline constexpr const char* clientVersion = "1.0.0";

// A parsed endpoint: scheme://KEY@HOST[:PORT][/PREFIX]/PROJECT[?query]. The key is a secret of
// the deployment and never appears in a message.
struct dsn {
  std::string scheme;
  std::string publicKey;
  std::string host;        // with ":port" when one was given
  std::string pathPrefix;  // "" or "/prefix"
  std::string projectID;

  std::string envelopeURL() const;
  // The X-Sentry-Auth header value.
  std::string authHeader() const;
};
std::pair<dsn, error> parseDSN(std::string_view text);

struct frame {
  std::string function;
  std::string module;  // the object file the address is in
  uintptr_t address = 0;
  uintptr_t offset = 0;  // the address relative to the module's load address
};
// The calling thread's stack, innermost frame first, without the `skip` innermost frames.
std::vector<frame> captureStack(int skip = 0);
// The text form of a stack: per frame the function, a line feed, a tab, where it is, a line feed.
std::string stackText(const std::vector<frame>& frames);

struct exceptionValue {
  std::string type;
  std::string value;
  std::vector<frame> frames;  // innermost first
};

struct event {
  std::string eventID;  // 32 lower-case hex digits; made at capture when empty
  std::chrono::system_clock::time_point timestamp{};  // set at capture when unset
  std::string level = "error";
  std::string message;
  std::vector<std::string> fingerprint;
  std::map<std::string, std::string> tags;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  std::string release;
  std::string userID;
  std::vector<exceptionValue> exceptions;
};

struct attachment {
  std::string filename;
  std::string contentType;
  std::string data;
};

// A random (version 4) UUID in lower-case hex without hyphens.
std::string newEventID();

// The event in the JSON form the service takes.
nlohmann::ordered_json eventJSON(const event& ev);
// The envelope: its header line, the event item and one item per attachment.
std::string buildEnvelope(const event& ev, const std::vector<attachment>& atts,
                          std::chrono::system_clock::time_point sentAt);

struct request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // When positive and shorter than the transport's own, bounds this transfer.
  duration timeout{0};
};

// The service answered with a status other than success: the transfer worked, the event is
// refused. The error's own message is "send report: HTTP status N".
extern const error errRefused;
// N of a refusal anywhere in `err`'s chain, else 0.
long refusedStatus(const error& err);

// Delivers one request; returns when it was sent or failed.
class transport {
 public:
  virtual ~transport() = default;
  virtual error send(const request& req) = 0;
};
// The synchronous HTTP(S) transport; `timeout` bounds the whole transfer.
std::shared_ptr<transport> newCurlTransport(duration timeout);

struct clientOptions {
  std::string dsn;
  std::string release;
  std::map<std::string, std::string> tags;  // defaults: an event's own tag wins
  std::function<void(event&)> beforeSend;
  std::shared_ptr<transport> channel;  // delivers the envelopes
};

class client {
 public:
  // Refuses a malformed endpoint or a missing transport.
  static std::pair<std::unique_ptr<client>, error> create(clientOptions opts);
  // Completes the event (id, time, release, platform, default tags, the hook) and sends it with
  // its attachments.
  // A positive `timeout` bounds the transfer below the transport's own time-out.
  error capture(event ev, const std::vector<attachment>& atts, duration timeout = duration(0));

 private:
  client() = default;
  clientOptions opts_;
  dsn dsn_;
};

}  // namespace ks::sentry
