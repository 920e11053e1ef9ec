// The quarantine's run layout and manifest: rows, their escaping, recording, the handled set,
// the per-owner clean-up check and the owner indexes.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace ks {

struct run;
struct stored;

// Action words.
namespace action {
inline constexpr const char* moved = "moved";
inline constexpr const char* movedDir = "moved-dir";
inline constexpr const char* wouldMove = "would-move";
inline constexpr const char* wouldMoveDir = "would-move-dir";
inline constexpr const char* skippedEmpty = "skipped-empty";
inline constexpr const char* skippedIrregular = "skipped-irregular";
inline constexpr const char* skippedNoSpace = "skipped-no-space";
inline constexpr const char* skippedTooLarge = "skipped-too-large";
inline constexpr const char* skippedNoCleanup = "skipped-no-cleanup";
inline constexpr const char* removedEmpty = "removed-empty";
inline constexpr const char* wouldRemoveEmpty = "would-remove-empty";
inline constexpr const char* infected = "infected";
inline constexpr const char* skippedInert = "skipped-inert";
inline constexpr const char* stripped = "stripped";
inline constexpr const char* wouldStrip = "would-strip";
inline constexpr const char* unscannable = "unscannable";
inline constexpr const char* surface = "surface";
inline constexpr const char* surfaceEmpty = "surface-empty";
inline constexpr const char* killed = "killed";
inline constexpr const char* wouldKill = "would-kill";
inline constexpr const char* shmRemoved = "shm-removed";
inline constexpr const char* wouldRemoveShm = "would-remove-shm";
inline constexpr const char* skippedAttached = "skipped-attached";
inline constexpr const char* skippedChangedShm = "skipped-changed-shm";
inline constexpr const char* skippedUnverifiedShm = "skipped-unverified-shm";
inline constexpr const char* restored = "restored";
inline constexpr const char* wouldRestore = "would-restore";
}  // namespace action

inline constexpr std::array<const char*, 10> manifestColumns = {
    "action", "reason", "path", "sha256", "owner", "uid", "gid", "mode", "size", "blob"};

struct manifestEntry {
  std::string Action;
  std::string Reason;
  std::string Path;
  std::string SHA = "-";
  std::string Owner = "-";
  std::string UID = "-";
  std::string GID = "-";
  std::string Mode = "-";
  std::string Size = "-";
  std::string Blob = "-";

  // The row text, without the line feed.
  std::string line() const;
  // The blob path, or empty for "-" and empty fields.
  std::string blobSource() const;
};

// The header line, without the line feed.
std::string manifestHeader();
// Parses manifest text (the header line skipped); damaged lines are ignored.
std::vector<manifestEntry> parseManifest(std::string_view text);
// One manifest line (without its line end) as a row, its escaped fields undone; false for a
// line of fewer than ten fields. Fields past the tenth are ignored.
bool parseManifestRow(std::string_view line, manifestEntry& e);

// A row refused before it was written: past its owner's row cap, or below the free-space
// floor. Each is said once; the step the row would record is not taken, and it is no run error.
extern const error errRowRefused;

// The tab-separated fields of one line, as they stand (not unescaped).
std::vector<std::string_view> splitTabs(std::string_view line);

// Status without following a final symbolic link.
std::pair<fileInfo, error> lstat(filesystem& fs, const std::string& path);

struct ownerInfo {
  int64_t uid;
  std::string name;
};

namespace slots {
extern std::function<ownerInfo(filesystem&, const std::string&)> fileOwner;
extern std::function<std::string(int64_t uid)> lookupUser;
}  // namespace slots

ownerInfo defaultFileOwner(filesystem& fs, const std::string& path);
int64_t fileGID(filesystem& fs, const std::string& path);

// The most content a row's digest is read from: a larger file (an 8 GiB sparse wp-config.php,
// say) gets "-" instead of holding the run lock while it is hashed.
inline constexpr int64_t digestReadLimit = int64_t{64} << 20;
// The chunk a hash streams in (copyData's buffer): the budget is looked at between two.
inline constexpr size_t digestChunk = 64 << 10;

// The SHA-256 of the open file `f` whose status is `fi`, read from its start: "-" when it is not
// a regular file, is larger than digestReadLimit, does not read back at exactly its size, or the
// file-scan budget runs out while it is read (which marks the budget exceeded).
std::string fileSHA256(run& r, file& f, const fileInfo& fi);
// The same for a path, opened without following links or blocking.
std::string fileSHA256(run& r, const std::string& path);

// Builds a row from the file at `statPath` ("-": no file) and records it. Every field comes from
// one status of one opened file, and the digest from that same descriptor. False when the row
// could not reach the manifest (see recordEntry).
bool recordFrom(run& r, const std::string& act, const std::string& reason, const std::string& path,
                const std::string& statPath);
// The same for a file whose content the caller already read: the digest is that of `content`
// (no second read), or "-" when the file no longer has the content's size.
void recordFromContent(run& r, const std::string& act, const std::string& reason,
                       const std::string& path, std::string_view content);
// The row of a store result.
manifestEntry storedRow(const std::string& act, const std::string& reason, const std::string& path,
                        const stored& s);
// Builds a row from a store result and records it.
void recordStored(run& r, const std::string& act, const std::string& reason,
                  const std::string& path, const stored& s);
// The single place rows are emitted: manifest append first (so that no reader that goes away
// can stop the run between the two), then verbose print and the counted rows. A row that could
// not reach the manifest is a run error, still printed and counted; false then.
bool recordEntry(run& r, const manifestEntry& e);
// The two halves of recordEntry, for a row that must reach the manifest before the step it
// describes: the append alone (one plain write, no buffer; a failed one is cut back off and
// returned, so that the step can be left undone), and the print and count after it.
error writeRow(run& r, const manifestEntry& e);
void announceRow(run& r, const manifestEntry& e);
bool isCountedAction(std::string_view act);

bool isHandled(const run& r, const std::string& path);

// True when clean-up is enabled for the owner; otherwise records "skipped-no-cleanup". A row
// for what is no file (a process, a segment: `isFile` false) names `path` as its label and is
// never looked up on disk.
bool skipUnlessCleanup(run& r, const std::string& owner, const std::string& path,
                       const std::string& reason, bool isFile = true);

// Writes users/<owner>.tsv for every owner of the counted rows (apply mode, at the end).
void writeOwnerIndexes(run& r);

}  // namespace ks
