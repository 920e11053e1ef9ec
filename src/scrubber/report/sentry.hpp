// Starting error reporting for a run: whether the host wants it, the endpoint, the server's
// identity and tags, and the client settings every event gets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config.hpp"
#include "base/duration.hpp"
#include "base/fs.hpp"
#include "reporter/sentry.hpp"

namespace ks {

inline constexpr const char* sentryOverridePath = "/var/kestrelhub/sentry.scrubber";
inline constexpr const char* sentryTagsPath = "/var/kestrelhub/.sentry_tags";
inline constexpr const char* reportName = "kestrel-sc-cleanup";
inline constexpr int64_t sentryOverrideLimit = 65536;
inline constexpr duration sentrySendTimeout = std::chrono::seconds(30);
inline constexpr duration sentryFlushTimeout = std::chrono::seconds(5);

// Build settings: the built-in endpoint, the endpoint that overrides every other source, and
// the two places the host's registration record is looked for.
extern const std::string builtInDSN;
extern const std::string sentryDSN;
extern const std::vector<std::string> serverRecordPaths;

// Starts reporting unless the agent's configuration turns it off; true when it started.
bool initSentry(filesystem& fs, const std::string& version);

// The endpoint: the built-in one, replaced by the override file's content when not blank,
// replaced by the build-time override when not blank.
std::string resolveDSN(filesystem& fs);
std::string resolveDSNFrom(filesystem& fs, const std::string& builtIn,
                           const std::string& buildOverride);

// The `id` of the first registration record that decodes and has one, else "UNKNOWN".
std::string serverID(filesystem& fs);
std::string serverIDFrom(filesystem& fs, const std::vector<std::string>& paths);

// The host tags of the JSON object at `path`; none (and one log line on standard error) when
// it cannot be read or decoded.
std::map<std::string, std::string> LoadSentryTags(const std::string& path);
std::map<std::string, std::string> LoadSentryTags(filesystem& fs, const std::string& path);
// A number in the shortest %g form that reads back exactly (3, 1.5, 1e+06).
std::string shortestG(double v);

// The client settings of a run: endpoint, release, host tags, and the hook that names the
// server and the program on every event.
sentry::clientOptions sentryClientOptions(const std::string& dsn, const std::string& version,
                                          const std::string& serverID,
                                          std::map<std::string, std::string> tags,
                                          std::shared_ptr<sentry::transport> transport);

namespace slots {
extern std::function<std::pair<agent::config, error>(const std::string& path)> readAgentConfig;
extern std::function<std::shared_ptr<sentry::transport>(duration timeout)> newSentryTransport;
// Sends an event with attachments of its own, within `timeout`.
extern std::function<error(const sentry::event&, const std::vector<sentry::attachment>&,
                           duration timeout)>
    sendSentryEvent;
}  // namespace slots

}  // namespace ks
