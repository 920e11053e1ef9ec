/*
 * Loads the agent's merged YAML configuration through osFilesystem, capped at configReadLimit
 * bytes, and decodes only ERROR_REPORTING.enable; every other key is ignored.
 */
#include "agent/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "base/fs.hpp"

namespace ks::agent {

std::pair<config, error> parseConfig(const std::string& text, const std::string& what) {
  config cfg;
  // yaml-cpp reports malformed documents and wrong types only by throwing.
  try {
    YAML::Node doc = YAML::Load(text);
    // An empty or null document gives the defaults without an error.
    if (!doc || doc.IsNull()) return {cfg, error()};
    if (!doc.IsMap()) return {cfg, error::make("parse " + what + ": not a mapping")};
    YAML::Node er = doc["ERROR_REPORTING"];
    if (er && !er.IsNull()) {
      if (!er.IsMap())
        return {cfg, error::make("parse " + what + ": ERROR_REPORTING: not a mapping")};
      YAML::Node en = er["enable"];
      if (en && !en.IsNull()) cfg.ErrorReporting.enable = en.as<bool>();
    }
  } catch (const YAML::Exception& e) {
    // A decoding failure returns a fresh default config, not the one being filled.
    return {config{}, error::make("parse " + what + ": " + e.what())};
  }
  return {cfg, error()};
}

std::pair<config, error> ReadConfig(const std::string& path) {
  osFilesystem fs;
  auto [text, err] = fs.readFile(path, configReadLimit);
  if (err) {
    // Only a missing file is silent; any other read failure, including a file larger than
    // configReadLimit, returns its error.
    if (is(err, ENOENT)) return {config{}, error()};
    return {config{}, err};
  }
  return parseConfig(text, path);
}

}  // namespace ks::agent
