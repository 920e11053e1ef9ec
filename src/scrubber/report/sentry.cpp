/*
 * Works out how error reporting starts for a run, in the order initSentry follows: read the agent
 * configuration, resolve the endpoint from the built-in value, the override file and the build
 * override, then read the server id from the first usable registration record, load the host tags,
 * and build client options whose beforeSend hook stamps every event. Reading the configuration,
 * making the transport and sending report events go through the replaceable functions in slots, so
 * assigning another function changes what initSentry and the report sending use.
 */
#include "scrubber/report/sentry.hpp"

#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/json.hpp"
#include "base/text.hpp"
#include "logger/logger.hpp"

namespace ks {

const std::string builtInDSN = KS_SENTRY_DEFAULT_DSN;
const std::string sentryDSN = KS_SENTRY_DSN;
const std::vector<std::string> serverRecordPaths = {KS_SERVER_RECORD_1, KS_SERVER_RECORD_2};

namespace slots {
// Callers reach the agent configuration, the transport and event sending only through these
// variables, never through the functions they wrap.
std::function<std::pair<agent::config, error>(const std::string&)> readAgentConfig =
    [](const std::string& path) { return agent::ReadConfig(path); };
std::function<std::shared_ptr<sentry::transport>(duration)> newSentryTransport =
    [](duration timeout) { return sentry::newCurlTransport(timeout); };
std::function<error(const sentry::event&, const std::vector<sentry::attachment>&, duration)>
    sendSentryEvent =
        [](const sentry::event& ev, const std::vector<sentry::attachment>& atts, duration timeout) {
          // The attachments go on a private copy of the scope, so no other event carries them.
          reporter::scope sc = reporter::CurrentScope();
          sc.attachments.insert(sc.attachments.end(), atts.begin(), atts.end());
          // The event, with the scope copy holding its attachments, is sent within the caller's
          // timeout.
          return reporter::CaptureEvent(ev, sc, timeout);
        };
}  // namespace slots

std::string resolveDSNFrom(filesystem& fs, const std::string& builtIn,
                           const std::string& buildOverride) {
  std::string dsn = builtIn;
  // The override file is opened without blocking and read up to sentryOverrideLimit (65536) bytes;
  // a failed open or read, or blank content, keeps the built-in endpoint.
  if (auto [f, err] = fs.open(sentryOverridePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC); !err) {
    auto [data, rerr] = readAll(*f, sentryOverrideLimit);
    f->close();
    std::string_view t = trimSpace(data);
    if (!rerr && !t.empty()) dsn = std::string(t);
  }
  // The build override is applied last, so it wins: with " X\n" in the file and a build override
  // of " Y ", the result is "Y".
  if (std::string_view t = trimSpace(buildOverride); !t.empty()) dsn = std::string(t);
  return dsn;
}

std::string resolveDSN(filesystem& fs) {
  return resolveDSNFrom(fs, builtInDSN, sentryDSN);
}

std::string serverIDFrom(filesystem& fs, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Each record is read up to 1 MiB; one that is unreadable, not a JSON object, or without a
    // non-empty string id passes to the next path.
    auto [data, err] = fs.readFile(path, int64_t{1} << 20);
    if (err) continue;
    auto [doc, jerr] = decodeJSON(data, path);
    if (jerr || !doc.is_object()) continue;
    auto it = doc.find("id");
    if (it != doc.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return "UNKNOWN";
}

std::string serverID(filesystem& fs) {
  return serverIDFrom(fs, serverRecordPaths);
}

std::string shortestG(double v) {
  char buf[64];
  // Tries precisions 1 to 17 and keeps the first that reads back equal: for 1.5, precision 1 gives
  // "2", which is not 1.5, and precision 2 gives "1.5", which is.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::map<std::string, std::string> LoadSentryTags(filesystem& fs, const std::string& path) {
  std::map<std::string, std::string> tags;
  auto [data, err] = fs.readFile(path, int64_t{1} << 20);
  if (err) {
    structuredLog("error", "Failed to read sentry tags file",
                  {{"path", path}, {"error", err.text()}});
    return tags;
  }
  auto [doc, jerr] = decodeJSON(data, path);
  // Valid JSON that is not an object, such as an array, is handled as a parse failure.
  if (!jerr && !doc.is_object()) jerr = error::make("parse " + path + ": not a JSON object");
  if (jerr) {
    structuredLog("error", "Failed to parse sentry tags JSON",
                  {{"path", path}, {"error", jerr.text()}});
    return tags;
  }
  for (const auto& [key, value] : doc.items()) {
    // These four keys are never copied into the tags.
    if (key == "name" || key == "version" || key == "firewall" || key == "strategy") continue;
    std::string text;
    // Strings stay as they are, booleans become true or false, null becomes empty, numbers go
    // through shortestG, and arrays or objects become compact JSON with invalid UTF-8 replaced.
    if (value.is_string())
      text = value.get<std::string>();
    else if (value.is_boolean())
      text = value.get<bool>() ? "true" : "false";
    else if (value.is_null())
      text = "";
    else if (value.is_number())
      text = shortestG(value.get<double>());
    else
      text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    tags[key] = text;
  }
  return tags;
}

std::map<std::string, std::string> LoadSentryTags(const std::string& path) {
  osFilesystem fs;
  return LoadSentryTags(fs, path);
}

sentry::clientOptions sentryClientOptions(const std::string& dsn, const std::string& version,
                                          const std::string& serverID,
                                          std::map<std::string, std::string> tags,
                                          std::shared_ptr<sentry::transport> transport) {
  sentry::clientOptions o;
  o.dsn = dsn;
  o.release = std::string(reportName) + "@" + version;
  o.tags = std::move(tags);
  o.channel = std::move(transport);
  // serverID is captured by value, and on each event the hook sets the server_id and name tags and
  // uses the server id as the user id.
  o.beforeSend = [serverID](sentry::event& ev) {
    ev.tags["server_id"] = serverID;
    ev.tags["name"] = reportName;
    ev.userID = serverID;
  };
  return o;
}

bool initSentry(filesystem& fs, const std::string& version) {
  // Only a configuration that decodes and says so turns reporting off: a broken one must not
  // silence the reports that would show it.
  auto [cfg, err] = slots::readAgentConfig(agent::mergedConfigPath);
  if (!err && !cfg.ErrorReporting.enable) return false;
  std::string dsn = resolveDSN(fs);
  // Without an endpoint (none built in, no override) there is no client to give the tags to,
  // and a missing tags file would print its error on every run.
  if (auto [d, derr] = sentry::parseDSN(dsn); derr) return false;
  std::string id = serverID(fs);
  std::shared_ptr<sentry::transport> tr = slots::newSentryTransport(sentrySendTimeout);
  std::map<std::string, std::string> tags = LoadSentryTags(fs, sentryTagsPath);
  // The flush timeout is set before Init, so the client starts with it.
  reporter::SetFlushTimeout(sentryFlushTimeout);
  // A true result from Init means the client did not start, so reporting stays off.
  if (reporter::Init(sentryClientOptions(dsn, version, id, std::move(tags), std::move(tr))))
    return false;
  return true;
}

}  // namespace ks
