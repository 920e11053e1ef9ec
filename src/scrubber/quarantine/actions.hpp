// Quarantine actions: move a file or tree out, delete an empty leftover, keep a copy before a
// rewrite, rewrite in place. Every action re-checks that a name still is the file examined.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "scrubber/quarantine/store.hpp"

namespace ks {

struct run;

namespace slots {
extern std::function<std::pair<fileInfo, error>(filesystem&, const std::string&)> lstatFile;
// Called when a rewrite begins, after the file's copy was kept (tests widen the window there).
extern std::function<void(const std::string&)> rewriteBegins;
}  // namespace slots

bool isTempnamLeftover(const std::string& path);

void moveOut(run& r, const std::string& path, const std::string& reason);
void removeEmpty(run& r, const std::string& path, const std::string& reason);
storeResult backupCopy(run& r, const std::string& path);
// `scanInfo` is the status the scan saw; nullptr when unknown. `expect`, when given, is what
// the file must still hold, read back through the descriptor that writes it (an edit made in
// place since, by the site or its owner, is refused with the store's errSourceChanged rather than
// lost). `beforeWrite`, when given, runs once every check has passed, right before the old content
// is cut (the row of the backup is written there); when it fails the file is left as it was
// and its error returned.
error replaceContent(filesystem& fs, const std::string& path, std::string_view content,
                     const fileInfo* scanInfo, const std::function<error()>& beforeWrite = {},
                     const std::optional<std::string_view>& expect = std::nullopt);
// Records the outcome of a move; `rowWritten` when the "moved" row already reached the manifest
// (right before the source's name went), so that it is only printed and counted here.
bool recordStoreResult(run& r, const std::string& reason, const std::string& path, const error& err,
                       const stored& s, bool rowWritten = false);
// Records an SC file above the store limit: a "skipped-too-large" row, an error of the run, and
// its path among those the hand-off asks the agent's scanner to rescan. The file stays.
void tooLargeFor(run& r, const std::string& reason, const std::string& path, int64_t size);
// Moves one regular file into the quarantine and records it; true when it counts as moved.
bool moveFile(run& r, const std::string& path, const std::string& reason);
void storeDir(run& r, const std::string& top, const std::string& reason);
// What a dry run counts for a tree it would move: moved files and directories, as storeDir
// would count them.
void countTree(run& r, const std::string& top);

struct unlinkResult {
  bool removed = false;
  error err;
};
unlinkResult unlinkEmpty(filesystem& fs, const std::string& path);
unlinkResult unlinkEmptyOS(const std::string& path);
error removeEmptyDir(filesystem& fs, const std::string& top, const std::string& dir);
error removeEmptyDirOS(const std::string& top, const std::string& dir);

}  // namespace ks
