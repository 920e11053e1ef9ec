/*
 * Implements a small client for an error-reporting service. It parses the endpoint text into a
 * dsn, captures and formats native stacks, turns an event into JSON, and frames the event and its
 * attachments as an envelope. It also sends that envelope as one HTTP POST through a transport.
 * client::capture ties these steps together in order: it fills in event defaults, runs the hook,
 * builds the URL, the auth header and the body, and then hands the request to the configured
 * transport. A refused send comes back as an error that wraps errRefused, and refusedStatus reads
 * the HTTP status back out of it.
 */
#include "reporter/sentry_client.hpp"

#include <curl/curl.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/uuid.hpp"

namespace ks::sentry {

namespace {

using ojson = nlohmann::ordered_json;

// The service's time form: RFC 3339 in UTC with microseconds.
std::string isoTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // The remainder of a division is negative for times before the epoch, so it borrows a second: us
  // = -1 gives secs 0 and frac -1, which becomes secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm ut;
  gmtime_r(&secs, &ut);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &ut);
  return fmt::format("{}.{:06d}Z", buf, frac);
}

std::string dumpJSON(const ojson& j) {
  // Uses compact output, and replaces invalid UTF-8 instead of throwing, so any bytes in a message
  // or tag still produce an envelope.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // When demangling fails, the raw symbol is kept as it is.
  if (status != 0 || d == nullptr) return name;
  std::string out = d;
  std::free(d);
  return out;
}

}  // namespace

std::pair<dsn, error> parseDSN(std::string_view text) {
  dsn d;
  auto bad = [](std::string_view why) {
    return std::pair<dsn, error>{dsn{}, error::make(fmt::format("invalid endpoint: {}", why))};
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "https" && d.scheme != "http") return bad("scheme is not http or https");
  std::string_view rest = text.substr(sep + 3);
  // The query and fragment are dropped before any further search, so an "@" or "/" inside them is
  // never taken for a separator.
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  // An "@" that comes only after the first "/" belongs to the path, not to the user part, so it
  // counts as a missing key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash))
    return bad("no public key");
  std::string_view user = rest.substr(0, at);
  // A secret key after ":" is an old form; only the public key is sent.
  if (size_t colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
  if (user.empty()) return bad("no public key");
  d.publicKey = std::string(user);
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("no project");
  d.host = std::string(rest.substr(0, slash));
  if (d.host.empty()) return bad("no host");
  std::string_view path = rest.substr(slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  d.projectID = std::string(path.substr(last + 1));
  d.pathPrefix = std::string(path.substr(0, last));
  if (d.projectID.empty()) return bad("no project");
  if (!std::all_of(d.projectID.begin(), d.projectID.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return bad("project is not a number");
  return {d, error()};
}

std::string dsn::envelopeURL() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, pathPrefix, projectID);
}

std::string dsn::authHeader() const {
  return fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", clientName,
                     clientVersion, publicKey);
}

std::vector<frame> captureStack(int skip) {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  std::vector<frame> out;
  // The extra one drops captureStack's own frame, so skip = 0 starts at its caller.
  for (int i = skip + 1; i < n; ++i) {
    frame f;
    f.address = reinterpret_cast<uintptr_t>(addrs[i]);
    Dl_info info{};
    if (::dladdr(addrs[i], &info) != 0) {
      if (info.dli_sname != nullptr) f.function = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) f.module = info.dli_fname;
      // The offset is the address minus the load base of the object that dladdr reported.
      f.offset = f.address - reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    // A frame with no symbol name is still listed, named by its address in hex.
    if (f.function.empty()) f.function = fmt::format("0x{:x}", f.address);
    out.push_back(std::move(f));
  }
  return out;
}

std::string stackText(const std::vector<frame>& frames) {
  std::string out;
  for (const frame& f : frames)
    out +=
        fmt::format("{}\n\t{}:+0x{:x}\n", f.function, f.module.empty() ? "?" : f.module, f.offset);
  return out;
}

std::string newEventID() {
  return newUUIDHex();
}

ojson eventJSON(const event& ev) {
  ojson j = ojson::object();
  j["event_id"] = ev.eventID;
  j["timestamp"] = isoTime(ev.timestamp);
  j["platform"] = "native";
  j["level"] = ev.level;
  if (!ev.message.empty()) j["message"] = {{"formatted", ev.message}};
  if (!ev.fingerprint.empty()) j["fingerprint"] = ev.fingerprint;
  if (!ev.release.empty()) j["release"] = ev.release;
  ojson tags = ojson::object();
  for (const auto& [k, v] : ev.tags) tags[k] = v;
  // "tags" and "extra" are always emitted, even when they are empty.
  j["tags"] = tags;
  j["extra"] = ev.extra;
  if (!ev.userID.empty()) j["user"] = {{"id", ev.userID}};
  if (!ev.exceptions.empty()) {
    ojson values = ojson::array();
    for (const exceptionValue& x : ev.exceptions) {
      ojson v = {{"type", x.type}, {"value", x.value}};
      if (!x.frames.empty()) {
        // The service lists frames oldest first, the failing one last.
        ojson frames = ojson::array();
        for (auto it = x.frames.rbegin(); it != x.frames.rend(); ++it) {
          ojson f = ojson::object();
          f["function"] = it->function;
          if (!it->module.empty()) f["package"] = it->module;
          f["instruction_addr"] = fmt::format("0x{:x}", it->address);
          frames.push_back(f);
        }
        v["stacktrace"] = {{"frames", frames}};
      }
      values.push_back(v);
    }
    j["exception"] = {{"values", values}};
  }
  j["sdk"] = {{"name", clientName}, {"version", clientVersion}};
  return j;
}

std::string buildEnvelope(const event& ev, const std::vector<attachment>& atts,
                          std::chrono::system_clock::time_point sentAt) {
  // The envelope is newline-delimited: a header line, then for each item a header line carrying
  // the payload's byte length, then exactly that many bytes and a line feed. An attachment's
  // binary data is framed by that length, not by line breaks.
  std::string out = dumpJSON({{"event_id", ev.eventID}, {"sent_at", isoTime(sentAt)}});
  out += '\n';
  std::string payload = dumpJSON(eventJSON(ev));
  out += dumpJSON({{"type", "event"}, {"length", payload.size()}});
  out += '\n';
  out += payload;
  out += '\n';
  for (const attachment& a : atts) {
    out += dumpJSON({{"type", "attachment"},
                     {"length", a.data.size()},
                     {"filename", a.filename},
                     {"content_type", a.contentType}});
    out += '\n';
    out += a.data;
    out += '\n';
  }
  return out;
}

const error errRefused = error::sentinel("refused by the service");

namespace {

constexpr std::string_view refusedPrefix = "send report: HTTP status ";

}  // namespace

long refusedStatus(const error& err) {
  // Walks the cause chain from the outermost error. A link counts only if its message has the
  // refusal prefix and its direct cause is errRefused, which is what send builds. "send report:
  // HTTP status 429" yields 429; a suffix that does not parse whole is passed over.
  for (error e = err; e; e = e.cause()) {
    if (!e.cause() || !is(e.cause(), errRefused) || !e.message().starts_with(refusedPrefix))
      continue;
    std::string_view n = std::string_view(e.message()).substr(refusedPrefix.size());
    long status = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), status);
    if (ec == std::errc() && end == n.data() + n.size()) return status;
  }
  return 0;
}

namespace {

size_t discardBody(char*, size_t size, size_t n, void*) {
  return size * n;
}

class curlTransport : public transport {
 public:
  explicit curlTransport(duration timeout) : timeout_(timeout) {
    static std::once_flag once;
    // libcurl's global initialisation runs once per process, however many transports are made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  error send(const request& req) override {
    CURL* h = curl_easy_init();
    if (h == nullptr) return error::make("send report: cannot start a transfer");
    curl_slist* headers = nullptr;
    for (const std::string& line : req.headers) headers = curl_slist_append(headers, line.c_str());
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Picks the shorter positive limit. With a 30 s transport, a 5 s request gets 5 s, while 0 s
    // or 60 s gets 30 s.
    const duration limit =
        req.timeout.count() > 0 && req.timeout < timeout_ ? req.timeout : timeout_;
    // Below a millisecond libcurl would read 0 as "no time-out at all".
    long ms = std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    // Signals would break the run's own handling and do not mix with threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so the body is only ever posted to the endpoint's own URL.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // The response body is read and thrown away; only the status code is used.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_USERAGENT, fmt::format("{}/{}", clientName, clientVersion).c_str());
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // The status is read before the handle is freed. If the transfer failed it stays 0, but the
    // libcurl error takes precedence below.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK)
      return error::make(
          fmt::format("send report: {}", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    if (status < 200 || status > 299)
      return error::wrap(fmt::format("{}{}", refusedPrefix, status), errRefused);
    return error();
  }

 private:
  duration timeout_;
};

}  // namespace

std::shared_ptr<transport> newCurlTransport(duration timeout) {
  return std::make_shared<curlTransport>(timeout);
}

std::pair<std::unique_ptr<client>, error> client::create(clientOptions opts) {
  auto [d, err] = parseDSN(opts.dsn);
  if (err) return {nullptr, err};
  if (!opts.channel) return {nullptr, error::make("no transport")};
  std::unique_ptr<client> c(new client());
  c->opts_ = std::move(opts);
  c->dsn_ = std::move(d);
  return {std::move(c), error()};
}

error client::capture(event ev, const std::vector<attachment>& atts, duration timeout) {
  if (ev.eventID.empty()) ev.eventID = newEventID();
  // A default-constructed time point (the epoch) means "unset" and is replaced by the current
  // time.
  if (ev.timestamp == std::chrono::system_clock::time_point{})
    ev.timestamp = std::chrono::system_clock::now();
  if (ev.release.empty()) ev.release = opts_.release;
  // try_emplace keeps the event's own value for any tag it already has.
  for (const auto& [k, v] : opts_.tags) ev.tags.try_emplace(k, v);
  // The hook runs after all defaults are filled in, so it sees and can change the final event.
  // sent_at is taken afterwards.
  if (opts_.beforeSend) opts_.beforeSend(ev);
  request req;
  req.url = dsn_.envelopeURL();
  req.headers = {"Content-Type: application/x-sentry-envelope",
                 "X-Sentry-Auth: " + dsn_.authHeader()};
  req.body = buildEnvelope(ev, atts, std::chrono::system_clock::now());
  req.timeout = timeout;
  return opts_.channel->send(req);
}

}  // namespace ks::sentry
