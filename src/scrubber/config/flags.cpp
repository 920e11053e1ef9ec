#include "scrubber/config/flags.hpp"

#include <cerrno>

#include "base/json.hpp"

namespace ks {

namespace {

using json = nlohmann::json;

// The file's content; a missing file is no error and reads as absent.
struct flagsDoc {
  bool present = false;
  std::string data;
  error err;
};

flagsDoc readFlagsFile(filesystem& fs, const std::string& path) {
  auto [data, err] = fs.readFile(path, flagsFileLimit);
  if (err) {
    if (is(err, ENOENT)) return {};
    return {false, {}, err};
  }
  return {true, std::move(data), error()};
}

bool listHasText(const json& list, const std::string& name) {
  for (const auto& el : list)
    if (el.is_string() && el.get_ref<const std::string&>() == name) return true;
  return false;
}

}  // namespace

std::pair<bool, error> featureFlagEnabled(filesystem& fs, const std::string& path,
                                          const std::string& name) {
  auto doc = readFlagsFile(fs, path);
  if (doc.err || !doc.present) return {false, doc.err};
  auto [v, err] = decodeJSON(doc.data, path);
  if (err) return {false, err};
  if (v.is_object()) {
    // A "flags" list decides on its own, even an empty one.
    if (auto it = v.find("flags"); it != v.end() && it->is_array())
      return {listHasText(*it, name), error()};
    auto it = v.find(name);
    return {it != v.end() && it->is_boolean() && it->get<bool>(), error()};
  }
  if (v.is_array()) return {listHasText(v, name), error()};
  return {false, error()};
}

std::pair<std::vector<std::string>, error> featureFlagParams(filesystem& fs,
                                                             const std::string& path,
                                                             const std::string& name) {
  auto doc = readFlagsFile(fs, path);
  if (doc.err || !doc.present) return {{}, doc.err};
  auto [v, err] = decodeJSON(doc.data, path);
  if (err) return {{}, error()};
  // Anything but an object with an optional "params" object of lists gives no parameters to
  // any flag: one malformed entry must not let a half-read document steer the run.
  if (!v.is_object()) return {{}, error()};
  auto params = v.find("params");
  if (params == v.end() || !params->is_object()) return {{}, error()};
  for (const auto& [key, list] : params->items())
    if (!list.is_array()) return {{}, error()};
  std::vector<std::string> out;
  if (auto it = params->find(name); it != params->end())
    for (const auto& el : *it)
      if (el.is_string()) out.push_back(el.get<std::string>());
  return {out, error()};
}

}  // namespace ks
