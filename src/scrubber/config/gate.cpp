/*
 * Runs the scanning agent's command and decides from its configuration whether cleanup may act for
 * each file owner. runAgent and runAgentWithin run agent subcommands under the configured or the
 * budget time limit, recording timeouts on the run. loadGate reads the global configuration once
 * into a cleanupGate. ownerAction then resolves each owner's action, asking the agent per user
 * only when user override is on, and caches the answers in the gate. enabled is the yes/no check
 * on top of ownerAction.
 */
#include "scrubber/config/gate.hpp"

#include <fmt/format.h>

#include <climits>

#include "base/json.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

commandResult runAgent(run& r, const std::vector<std::string>& args) {
  // A loaded gate's agent path takes precedence over the option's.
  const std::string& command = r.gate && !r.gate->agent.empty() ? r.gate->agent : r.opt.agent;
  commandResult res = slots::runCommand(r.config.execTimeout, command, args);
  if (timedOut(res.err)) {
    ++r.execTimeouts;
    logf(r, "WARNING: {} {} cut off: {}", command, args.empty() ? "" : args[0], res.err.text());
  }
  return res;
}

agentCall runAgentWithin(run& r, const std::vector<std::string>& args, duration limit) {
  // A limit no tighter than the normal exec timeout is not a budget cut. Such a call goes through
  // runAgent, where a timeout counts in execTimeouts and does not set budgetExceeded.
  if (limit >= r.config.execTimeout) {
    commandResult res = runAgent(r, args);
    const bool stopped = is(res.err, errStopped());
    return {std::move(res), stopped};
  }
  const std::string& command = r.gate && !r.gate->agent.empty() ? r.gate->agent : r.opt.agent;
  commandResult res = slots::runCommand(limit, command, args);
  // A call the stop request ended is left to a later run like one the budget cut.
  if (is(res.err, errStopped())) return {std::move(res), true};
  if (!timedOut(res.err)) return {std::move(res), false};
  // Only a timeout under the tighter budget marks the run as over budget.
  r.budgetExceeded = true;
  logf(r, "WARNING: {} {} cut off by the run's {} budget: {}", command, args.empty() ? "" : args[0],
       formatDuration(r.opt.maxDuration), res.err.text());
  return {std::move(res), true};
}

namespace {

using json = nlohmann::json;

// A missing key or a null leaves the zero value, as the agent omits what it has not set.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

error typeError(const std::string& where, const char* want, const json& v) {
  return error::make(
      fmt::format("decode agent config: {}: {} is not {}", tsvEscape(where), v.type_name(), want));
}

error getObject(const json& obj, const char* key, const json*& out) {
  out = member(obj, key);
  if (out != nullptr && !out->is_object()) return typeError(key, "an object", *out);
  return {};
}

error getText(const json& obj, const char* section, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return typeError(fmt::format("{}.{}", section, key), "a string", *v);
  out = v->get<std::string>();
  return {};
}

error getBool(const json& obj, const char* section, const char* key, bool& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return typeError(fmt::format("{}.{}", section, key), "a boolean", *v);
  out = v->get<bool>();
  return {};
}

error getInt(const json& obj, const char* section, const char* key, int64_t& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  std::string where = fmt::format("{}.{}", section, key);
  // Non-negative JSON integers are held as unsigned. Values above INT64_MAX, such as 2^63, are
  // refused rather than wrapped.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return typeError(where, "a 64-bit integer", *v);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  return typeError(where, "an integer", *v);
}

}  // namespace

agentConfigResult parseAgentConfig(const std::string& bytes) {
  agentConfigResult res;
  auto [doc, derr] = decodeJSON(bytes, "config show output");
  if (derr) {
    res.err = error::wrap("decode agent config", derr);
    return res;
  }
  // A JSON null document yields an empty result. Its empty defaultAction leaves the gate not ok.
  if (doc.is_null()) return res;
  if (!doc.is_object()) {
    res.err = typeError("top level", "an object", doc);
    return res;
  }
  const json* scanning = nullptr;
  const json* cleanup = nullptr;
  const json* perms = nullptr;
  error err = getObject(doc, "MALWARE_SCANNING", scanning);
  if (!err) err = getObject(doc, "MALWARE_CLEANUP", cleanup);
  if (!err) err = getObject(doc, "PERMISSIONS", perms);
  std::string action;
  if (!err && scanning != nullptr) {
    const char* s = "MALWARE_SCANNING";
    err = getText(*scanning, s, "default_action", action);
    if (!err) err = getBool(*scanning, s, "sends_file_for_analysis", res.sendsFiles);
    if (!err) err = getInt(*scanning, s, "max_mrs_upload_file", res.maxUpload);
    if (!err) err = getInt(*scanning, s, "max_signature_size_to_scan", res.maxScan);
  }
  if (!err && cleanup != nullptr)
    err = getInt(*cleanup, "MALWARE_CLEANUP", "keep_original_files_days", res.keepDays);
  if (!err && perms != nullptr)
    err = getBool(*perms, "PERMISSIONS", "user_override_malware_actions", res.userOverride);
  // On any type error the fields already read are discarded, so a half-read config never yields
  // values.
  if (err) return agentConfigResult{.err = err};
  // The action is lower-cased, so "Cleanup" still matches "cleanup" in enabled.
  res.defaultAction = toLower(action);
  return res;
}

cleanupGate loadGate(const std::string& agent, duration execTimeout,
                     std::function<void(const std::string&)> warn,
                     std::function<void()> onTimeout) {
  cleanupGate g;
  g.agent = agent;
  g.execTimeout = execTimeout;
  g.warn = std::move(warn);
  g.onTimeout = std::move(onTimeout);

  commandResult res = slots::runCommand(g.execTimeout, g.agent, {"config", "show"});
  // If the command fails for any reason, the gate stays not ok and every owner resolves to
  // "unknown". Only a timeout is reported.
  if (res.err) {
    if (timedOut(res.err)) {
      timedOut(g);
      warnf(g, fmt::format("WARNING: {} config show cut off ({}): cleanup is skipped for every "
                           "owner",
                           g.agent, res.err.text()));
    }
    return g;
  }
  agentConfigResult cfg = parseAgentConfig(res.output);
  if (cfg.err || cfg.defaultAction.empty()) return g;
  g.ok = true;
  g.globalAction = cfg.defaultAction;
  g.userOverride = cfg.userOverride;
  g.sendsFiles = cfg.sendsFiles;
  // Only positive values replace the gate's defaults; zero or a negative number keeps them.
  if (cfg.keepDays > 0) g.keepDays = cfg.keepDays;
  if (cfg.maxUpload > 0) g.maxUpload = cfg.maxUpload;
  if (cfg.maxScan > 0) g.maxScan = cfg.maxScan;
  return g;
}

std::string ownerAction(cleanupGate& gate, const std::string& owner) {
  if (!gate.ok) return "unknown";
  if (auto it = gate.cache.find(owner); it != gate.cache.end()) return it->second;
  std::string action = "unknown";
  // Without user override, every owner gets the global action and no command runs per owner.
  if (!gate.userOverride) {
    action = gate.globalAction;
  } else {
    commandResult res =
        slots::runCommand(gate.execTimeout, gate.agent, {"config", "show", "--user", owner});
    if (!res.err) {
      agentConfigResult cfg = parseAgentConfig(res.output);
      if (!cfg.err && !cfg.defaultAction.empty()) action = cfg.defaultAction;
    } else if (timedOut(res.err)) {
      timedOut(gate);
      warnf(gate, fmt::format("WARNING: {} config show --user {} cut off ({}): {} is treated as "
                              "not enabled",
                              gate.agent, owner, res.err.text(), owner));
    }
  }
  // Not known, rather than not enabled, when the run was stopped meanwhile: nothing of this
  // owner's is touched now, and the answer is not kept for the next run's record.
  if (stopRequested()) return action;
  gate.cache[owner] = action;
  return action;
}

bool enabled(cleanupGate& gate, const std::string& owner) {
  // A gate that is not ok is never enabled; the check short-circuits without consulting the cache.
  return gate.ok && ownerAction(gate, owner) == "cleanup";
}

void timedOut(cleanupGate& gate) {
  if (gate.onTimeout) gate.onTimeout();
}

void warnf(cleanupGate& gate, const std::string& line) {
  if (gate.warn) gate.warn(line);
}

}  // namespace ks
