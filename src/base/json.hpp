// The one way a JSON document written by an outside party (the feature-flag file, the agent's
// outputs) is decoded, so that every such document treats odd bytes and errors alike.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace ks {

// Nesting deeper than this is refused before anything is built: a few megabytes of "[" would
// otherwise cost a gigabyte of nested values.
inline constexpr int jsonMaxDepth = 10000;

// Decodes one JSON value. Bytes that are not valid UTF-8, and \u escapes that name half a
// surrogate pair, read as U+FFFD, so that one odd byte in a key nobody reads cannot make the
// whole document unusable. On failure: a null value and "parse <what>: <decoder message>".
std::pair<nlohmann::json, error> decodeJSON(std::string_view bytes, std::string_view what);

}  // namespace ks
