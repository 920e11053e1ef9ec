/*
 * Turns raw restore parameters into requests and silently drops each item whose run id or path is
 * rejected.
 */
#include "scrubber/restore.hpp"

#include <re2/re2.h>

#include "scrubber/signatures.hpp"

namespace ks {

std::vector<restoreReq> parseRestoreParams(const std::vector<std::string>& raw) {
  std::vector<restoreReq> out;
  for (const auto& item : raw) {
    restoreReq req;
    // The item is split at its first colon, so the path part may hold more colons: "r1:/a:b" gives
    // run id "r1" and path "/a:b".
    if (size_t colon = item.find(':'); colon != std::string::npos) {
      req.runID = item.substr(0, colon);
      req.path = item.substr(colon + 1);
    } else {
      req.runID = item;
    }
    // The whole run id must match the run id pattern, not just a part of it.
    if (!RE2::FullMatch(req.runID, sig().runIDRE)) continue;
    // Keeps a request from reaching outside the tree it names.
    if (!req.path.empty() && (req.path[0] != '/' || req.path.find("..") != std::string::npos))
      continue;
    out.push_back(std::move(req));
  }
  return out;
}

}  // namespace ks
