/*
 * Publishes the run's summary counters as one JSON message to a local NATS JetStream stream.
 * readNATSEndpoint reads the address and token from files whose paths the environment may
 * override. summaryMetrics, newMetricsMessage and marshalMetrics build the prefixed, timestamped
 * body in the run's own process. publishSummary then passes the listener check and the NATS client
 * to runIsolated, so connecting and publishing happen in a child under time, memory and identity
 * bounds. The slots hold the dial, publish and marshal steps as replaceable functions, and any
 * failure becomes a run error with the token removed from its text.
 */
#include "scrubber/report/metrics.hpp"

#include <fcntl.h>
#include <nats/nats.h>
#include <pwd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/report/isolate.hpp"
#include "scrubber/report/listener.hpp"

namespace ks {

// A variable set only to white space counts as unset, so KHUB_NATS_PORT=" " yields the default
// port.
std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  std::string_view t = trimSpace(v);
  return t.empty() ? def : std::string(t);
}

natsEndpoint readNATSEndpoint(filesystem& fs) {
  natsEndpoint ep;
  // The environment's address is only the fallback; an address file that reads cleanly replaces
  // it.
  ep.address =
      envOr("KHUB_NATS_DEFAULT_ADDR", "127.0.0.1:" + envOr("KHUB_NATS_PORT", natsPortDefault));
  // Only a missing address file means the default: an empty or unreadable one is the suite's
  // file gone wrong, and the default port is then anybody's.
  std::string addrPath = envOr("KHUB_NATS_ADDR_PATH", natsAddrPathDefault);
  if (auto [data, err] = fs.readFile(addrPath, natsFileLimit); !err) {
    std::string_view t = trimSpace(data);
    if (t.empty()) {
      ep.err = error::make(fmt::format("NATS address file {} is empty", addrPath));
      return ep;
    }
    ep.address = std::string(t);
  } else if (!is(err, ENOENT)) {
    ep.err = wrapf("NATS address file", err);
    return ep;
  }
  std::string tokenPath = envOr("KHUB_NATS_TOKEN_PATH", natsTokenPathDefault);
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the stat right after it
  // refuses anything but a regular file.
  auto [f, oerr] = fs.open(tokenPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (oerr) {
    ep.err = is(oerr, ENOENT) ? error::make("NATS token file missing: resident agent not running")
                              : oerr;
    return ep;
  }
  auto [fi, serr] = f->stat();
  std::string data;
  error err = serr;
  if (!err && !fi.isRegular()) err = error::make("read " + tokenPath + ": not a regular file");
  // Reading one byte past the limit is what tells a file of exactly the limit from a larger one.
  if (!err) std::tie(data, err) = readAll(*f, static_cast<size_t>(natsFileLimit) + 1);
  f->close();
  if (!err && data.size() > static_cast<size_t>(natsFileLimit))
    err = error::make("read " + tokenPath + ": file too large");
  if (err) {
    ep.err = err;
    return ep;
  }
  std::string_view t = trimSpace(data);
  if (t.empty()) {
    ep.err = error::make("NATS token file is empty");
    return ep;
  }
  ep.token = std::string(t);
  // The owner of the token file is the one account besides root whose listener may receive the
  // token.
  ep.tokenOwner = fi.uid;
  return ep;
}

error checkNATSListener(const std::string& address, uid_t tokenOwner) {
  auto [owners, err] = listenerOwners(address);
  if (err) return wrapf("check the NATS listener", err);
  if (owners.empty()) return error::make(fmt::format("connect {}: nothing listens there", address));
  // Every reaching listener must pass: one socket of another account among several refuses the
  // send.
  for (uid_t uid : owners)
    if (uid != 0 && uid != tokenOwner)
      return error::make(
          fmt::format("the NATS listener at {} belongs to uid {}, not to the suite: token not sent",
                      address, uid));
  return error();
}

std::vector<metric> summaryMetrics(const run& r, duration elapsed) {
  auto d = [](auto v) { return static_cast<double>(v); };
  int64_t ns = elapsed.count();
  // Whole seconds and the nanosecond remainder are converted separately, so the whole part stays
  // exact; 1500000000 ns gives 1 + 0.5.
  double seconds = d(ns / 1000000000) + d(ns % 1000000000) / 1e9;
  return {
      {"runs", 1},
      {"dry_run", r.apply ? 0.0 : 1.0},
      {"hints", d(r.detect.hintCount)},
      {"moved", d(r.moved)},
      {"moved_dirs", d(r.movedDirs)},
      {"infected", d(r.infected.size())},
      {"stripped", d(r.stripped)},
      {"restored", d(r.restored)},
      {"killed", d(r.killed)},
      {"shm_removed", d(r.shmRemoved)},
      {"skipped_no_cleanup", d(r.noClean)},
      {"skipped_no_space", d(r.noSpace)},
      {"skipped_lookalikes", d(r.lookalikes)},
      {"purged_runs", d(r.purged)},
      {"mrs_submitted", d(r.mrsSubmitted)},
      {"mrs_failed", d(r.mrsFailed)},
      {"rescan_requested", d(r.rescanRequested)},
      {"rescan_too_large", d(r.rescanTooLarge)},
      {"surface_files", d(r.surfaceSeen)},
      {"surface_rescan", d(r.surfaceRescanned)},
      {"surface_too_large", d(r.handoff.surfaceTooLarge)},
      {"mrs_duplicates", d(r.handoff.mrsDuplicates)},
      {"mrs_capped", d(r.handoff.mrsCapped)},
      {"mrs_skipped_size", d(r.handoff.mrsSkippedSize)},
      {"rescan_deferred", d(r.handoff.rescanDeferred)},
      {"unscannable", d(r.detect.unscannable)},
      {"removed_empty", d(r.quarantine.removedEmpty)},
      {"roots_total", d(r.rootsTotal)},
      {"roots_done", d(r.rootsDone)},
      {"budget_exceeded", r.budgetExceeded ? 1.0 : 0.0},
      {"interrupted", r.interrupted != 0 ? 1.0 : 0.0},
      {"exec_timeouts", d(r.execTimeouts)},
      {"unentered_dirs", d(r.unentered)},
      {"errors", d(r.errs.size())},
      {"duration_sec", seconds},
  };
}

namespace {

// Whole values are written as integers (1, not 1.0); others in their shortest form.
nlohmann::ordered_json number(double v) {
  // Only whole values below 2^53 in magnitude are exact both as a double and as an int64_t, so
  // only those are written as integers; NaN, infinities and larger values stay doubles.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0)
    return static_cast<int64_t>(v);
  return v;
}

}  // namespace

generalMetricsMessage newMetricsMessage(timePoint now, std::vector<metric> metrics) {
  generalMetricsMessage m;
  // Each name gets the prefix here, so summaryMetrics' names carry none; "runs" becomes
  // "sc_cleanup.runs".
  for (metric& x : metrics) x.Name = metricsPrefix + x.Name;
  m.List = std::move(metrics);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Seconds since the epoch, with the nanoseconds as a fraction.
  m.Timestamp = static_cast<double>(ns) / 1e9;
  // This id is later sent as the Nats-Msg-Id header and logged, tying the log line to the message.
  m.MessageID = newUUIDHex();
  return m;
}

std::pair<std::string, error> marshalMetrics(const generalMetricsMessage& m) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const metric& x : m.List) list.push_back({{"name", x.Name}, {"value", number(x.Value)}});
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["list"] = std::move(list);
  doc["timestamp"] = number(m.Timestamp);
  doc["message_id"] = m.MessageID;
  // With its default handler, dump throws on a string that is not valid UTF-8; that becomes an
  // error instead of an exception.
  try {
    return {doc.dump(), error()};
  } catch (const nlohmann::json::exception& e) {
    return {"", error::make(std::string("encode message: ") + e.what())};
  }
}

namespace {

// The library's own description of the last failure, else the status text.
error natsError(natsStatus s) {
  // The text comes from the library's record of its last error, which can say more than the status
  // alone.
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text != nullptr && *text != '\0') {
    // The library puts its own source position first: "(conn.c:1905): Authorization Violation".
    std::string_view t = text;
    if (t.starts_with('(')) {
      // Strips everything through "): ", leaving "Authorization Violation" in the example above.
      if (size_t end = t.find("): "); end != std::string_view::npos) t.remove_prefix(end + 3);
    }
    return error::make(std::string(t));
  }
  return error::make(natsStatus_GetText(s));
}

class cnatsStream : public natsStream {
 public:
  explicit cnatsStream(jsCtx* js) : js_(js) {}
  ~cnatsStream() override { jsCtx_Destroy(js_); }

  error publish(const std::string& subject, const std::string& messageID, const std::string& data,
                duration ackWait) override {
    natsMsg* msg = nullptr;
    natsStatus s =
        natsMsg_Create(&msg, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
    // JetStream uses this header to drop a message it has already stored with the same id.
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", messageID.c_str());
    if (s != NATS_OK) {
      error err = natsError(s);
      natsMsg_Destroy(msg);
      return err;
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = std::chrono::duration_cast<std::chrono::milliseconds>(ackWait).count();
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    s = js_PublishMsg(&ack, js_, msg, &po, &jerr);
    error err;
    if (s != NATS_OK) {
      err = natsError(s);
      // A nonzero JetStream code is appended to the text as "(error code N)".
      if (jerr != 0)
        err = error::make(fmt::format("{} (error code {})", err.text(), static_cast<int>(jerr)));
    }
    // The ack and the message are both released on every path once the message exists.
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    return err;
  }

 private:
  jsCtx* js_;
};

class cnatsConn : public natsConn {
 public:
  explicit cnatsConn(natsConnection* nc) : nc_(nc) {}
  ~cnatsConn() override { close(); }

  void close() override {
    // Nulling the handle makes a second close, such as the destructor's after an explicit one, do
    // nothing.
    if (nc_ == nullptr) return;
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
    nc_ = nullptr;
  }

  std::pair<std::unique_ptr<natsStream>, error> jetStream() override {
    jsOptions jo;
    jsOptions_Init(&jo);
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, nc_, &jo);
    if (s != NATS_OK) return {nullptr, natsError(s)};
    return {std::make_unique<cnatsStream>(js), error()};
  }

 private:
  natsConnection* nc_;
};

std::pair<std::unique_ptr<natsConn>, error> dialNATS(const std::string& address,
                                                     const std::string& token) {
  natsOptions* o = nullptr;
  natsStatus s = natsOptions_Create(&o);
  std::string url = "nats://" + address;
  if (s == NATS_OK) s = natsOptions_SetURL(o, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetToken(o, token.c_str());
  if (s == NATS_OK)
    s = natsOptions_SetTimeout(
        o, std::chrono::duration_cast<std::chrono::milliseconds>(natsConnectTimeout).count());
  // With reconnects off, a dropped connection fails at once instead of retrying inside the child's
  // time bound.
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(o, false);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, 0);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
  error err = s == NATS_OK ? error() : natsError(s);
  // The options are freed on every path, after the connect has used them.
  natsOptions_Destroy(o);
  if (err) return {nullptr, err};
  return {std::make_unique<cnatsConn>(nc), error()};
}

error publishNATS(const std::string& address, const std::string& token, const std::string& subject,
                  const std::string& messageID, const std::string& data) {
  auto [conn, err] = slots::natsDial(address, token);
  if (err) return wrapf("connect " + address, err);
  auto [js, jerr] = conn->jetStream();
  if (jerr) {
    conn->close();
    return wrapf("jetstream", jerr);
  }
  if (error perr = js->publish(subject, messageID, data, natsAckWait)) {
    // The stream context is released before the connection it came from is closed, on the failure
    // path and the success path alike.
    js.reset();
    conn->close();
    return wrapf("publish " + subject, perr);
  }
  js.reset();
  conn->close();
  return error();
}

// The token must not leave the process through an error text, whatever a library put in it.
error redact(const error& err, const std::string& token) {
  std::string text = err.text();
  // An empty token would match at every position, so nothing is redacted then.
  if (token.empty() || text.find(token) == std::string::npos) return err;
  // The search resumes past the ten characters of "[redacted]", so no replacement is searched
  // again.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 10))
    text.replace(at, token.size(), "[redacted]");
  return error::make(text);
}

// The client needs no privilege once the token is read: it runs as nobody.
isolationBounds clientBounds() {
  // In aggregate order, the first value is the timeout and the second is the memory bound.
  isolationBounds b{natsClientTimeout, natsClientMemory};
  b.uid = b.gid = 65534;
  // The account named nobody is used when it exists and is not root; otherwise the fixed ids set
  // above remain.
  if (const passwd* pw = ::getpwnam("nobody"); pw != nullptr && pw->pw_uid != 0)
    b.uid = pw->pw_uid, b.gid = pw->pw_gid;
  return b;
}

}  // namespace

namespace slots {
std::function<std::pair<std::unique_ptr<natsConn>, error>(const std::string&, const std::string&)>
    natsDial = dialNATS;
std::function<error(const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::string&)>
    natsPublish = publishNATS;
std::function<std::pair<std::string, error>(const generalMetricsMessage&)> jsonMarshal =
    marshalMetrics;
}  // namespace slots

void publishSummary(run& r, duration elapsed) {
  // The endpoint and token are read in the run's own process, before the child takes clientBounds'
  // identity.
  natsEndpoint ep = readNATSEndpoint(*r.fs);
  if (ep.err) {
    fail(r, wrapf("metrics", redact(ep.err, ep.token)));
    return;
  }
  generalMetricsMessage msg = newMetricsMessage(slots::now(), summaryMetrics(r, elapsed));
  // Named, not bound: the child's lambda below takes it by reference.
  auto marshalled = slots::jsonMarshal(msg);
  // A marshal failure ends the summary before any child is started.
  if (marshalled.second) {
    fail(r, wrapf("metrics", marshalled.second));
    return;
  }
  // ep, msg and data are used inside the child's lambda below through its by-reference capture.
  const auto& data = marshalled.first;
  // The client library trusts its peer (a header that announces 2 GB is allocated, or worse),
  // so it runs in a child that the run outlives.
  error perr = runIsolated(
      "the NATS client",
      [&] {
        // Checked in the child right before connecting, and nothing listening
        // is not tried at all. What is left is a race no outside check can
        // close: the suite's server ending and another account binding its
        // port between this check and the connect.
        if (error err = checkNATSListener(ep.address, ep.tokenOwner)) return err;
        // The id of the message built above goes out as the dedup header, so the id logged below
        // is the one that was sent.
        return slots::natsPublish(ep.address, ep.token, metricsSubject, msg.MessageID, data);
      },
      [&r] {
        // An interrupted run publishes what it did, within what is left of its wind-down.
        isolationBounds b = clientBounds();
        // This only lowers the bound: an interrupted run never gets more time than the normal
        // client bound.
        if (r.interrupted != 0 && b.timeout > interruptedPublishBound)
          b.timeout = interruptedPublishBound;
        return b;
      }());
  // A failed check, connect or publish, or a child that did not report back, becomes one run
  // error.
  if (perr) {
    fail(r, wrapf("metrics", redact(perr, ep.token)));
    return;
  }
  // Reached only when publish returned no error, which includes the stream's ack within
  // natsAckWait.
  logf(r, "== metrics: published {} GENERAL_METRICS values to {} (message_id {})", msg.List.size(),
       metricsSubject, msg.MessageID);
}

}  // namespace ks
