// Quarantine actions: move a file or tree out, delete an empty leftover, keep a copy before a
// rewrite, rewrite in place. Every action re-checks that a name still is the file examined.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "scrubber/store.hpp"

namespace ks {

struct run;

namespace slots {
extern std::function<std::pair<fileInfo, error>(filesystem&, const std::string&)> lstatFile;
}  // namespace slots

bool isTempnamLeftover(const std::string& path);

void moveOut(run& r, const std::string& path, const std::string& reason);
void removeEmpty(run& r, const std::string& path, const std::string& reason);
storeResult backupCopy(run& r, const std::string& path);
// `scanInfo` is the status the scan saw; nullptr when unknown.
error replaceContent(filesystem& fs, const std::string& path, std::string_view content,
                     const fileInfo* scanInfo);
bool recordStoreResult(run& r, const std::string& reason, const std::string& path, const error& err,
                       const stored& s);
void storeDir(run& r, const std::string& top, const std::string& reason);

struct unlinkResult {
  bool removed = false;
  error err;
};
unlinkResult unlinkEmpty(filesystem& fs, const std::string& path);
unlinkResult unlinkEmptyOS(const std::string& path);
error removeEmptyDir(filesystem& fs, const std::string& top, const std::string& dir);
error removeEmptyDirOS(const std::string& top, const std::string& dir);

}  // namespace ks
