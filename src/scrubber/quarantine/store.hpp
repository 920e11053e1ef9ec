// Blob storage: contents kept once per run directory under their SHA-256.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {

struct run;

extern const error errNoSpace;        // "not enough free space in the quarantine filesystem"
extern const error errSourceChanged;  // "source changed while it was copied"
extern const error errTooLarge;       // "larger than the store limit"

struct stored {
  std::string sha;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string blob;
  bool existed = false;
  bool contentStored = false;

  manifestEntry entry(const std::string& act, const std::string& reason, const std::string& path,
                      const std::string& owner) const;
};

struct storeResult {
  stored s;
  error err;
};

std::string blobPathFor(const std::string& runDir, const std::string& digest);

// Called with the store's result right before the source's name is removed, once its content
// is safely stored: the caller writes the row that names the blob there. When that row cannot
// be written the source stays, and a blob this store made is dropped again.
using rowWriter = std::function<error(const stored&)>;

// Store the file's content and remove the file / store it and leave the file.
storeResult storeFile(run& r, const std::string& path, const rowWriter& beforeUnlink = {});
storeResult storeCopy(run& r, const std::string& path);
storeResult storeBytes(run& r, std::string_view data);

using spaceCheck = std::function<bool(uint64_t)>;

// What holds one store within its bounds. Every part is optional.
struct storeBounds {
  // Asked for the file's size before its first byte is read; false refuses (errNoSpace).
  spaceCheck reserve;
  // Gives a granted reservation back once the blob is on disk (the free space measured from
  // then on counts it) or was not made: stored bytes are counted once.
  std::function<void(uint64_t)> release;
  // Tested between two chunks of every pass over the content; true cuts the store (errBudget).
  std::function<bool()> outOfTime;
  // A file larger than this is not read at all (errTooLarge); 0 sets no limit.
  int64_t maxSize = 0;
};

storeResult storeFileOS(const std::string& runDir, const std::string& path, bool remove,
                        const storeBounds& bounds, const rowWriter& beforeUnlink = {});
storeResult storeFileMem(filesystem& fs, const std::string& runDir, const std::string& path,
                         bool remove, const rowWriter& beforeUnlink = {}, int64_t maxSize = 0);

// A file reached through a descriptor the descriptor-relative code opened.
using fdFile = osFile;

// A file that hands every call but its reads to the file it wraps.
class wrappedFile : public file {
 public:
  explicit wrappedFile(file& in) : in_(in) {}
  error write(const char* buf, size_t n) override { return in_.write(buf, n); }
  std::pair<fileInfo, error> stat() override { return in_.stat(); }
  error truncate(int64_t size) override { return in_.truncate(size); }
  error seek(int64_t offset) override { return in_.seek(offset); }
  error close() override { return in_.close(); }
  int fd() const override { return in_.fd(); }

 protected:
  file& in_;
};

// Reads at most `limit` bytes of `in`, then reports the end of the file: a file that keeps
// growing while it is read can hold neither a hash nor a copy (nor the quarantine's disk) for
// longer than its size allows.
class limitedFile : public wrappedFile {
 public:
  limitedFile(file& in, int64_t limit) : wrappedFile(in), left_(limit > 0 ? limit : 0) {}
  std::pair<size_t, error> read(char* buf, size_t n) override;

 private:
  int64_t left_;
};

// Passes reads through until the time is up, testing it before every chunk but the first: a
// small file is never cut, a huge one stops within one chunk of the deadline (errBudget).
class pacedFile : public wrappedFile {
 public:
  pacedFile(file& in, std::function<bool()> outOfTime)
      : wrappedFile(in), outOfTime_(std::move(outOfTime)) {}
  std::pair<size_t, error> read(char* buf, size_t n) override;

 private:
  std::function<bool()> outOfTime_;
  bool started_ = false;
};

// `err` with the news that an unfinished blob could not be removed as well, when `removeErr` is
// set: a blob left under a digest's name would pass for the whole content later.
error unfinishedBlob(const error& err, const std::string& blob, const error& removeErr);

// The read limit for a file whose status gave `size`: one byte more, so that growth shows.
int64_t readLimitFor(int64_t size);

// The digest of at most `limit` bytes that `in` yields from its current offset, streamed
// through copyData.
struct hashResult {
  std::string sha;
  int64_t bytes = 0;
  error err;
};
hashResult hashContent(file& in, int64_t limit);
// The digest of a file whose status said `size` bytes: reading stops one byte past it, and any
// other length is errSourceChanged, since whether a blob is made is decided by the size (bytes
// that appeared in a file seen empty would otherwise be removed unstored).
std::pair<std::string, error> hashExactly(file& in, int64_t size, const std::string& path);

// Makes the blob `blob` (its directory exists) as a root-owned 0600 copy of `src`, whose
// content of `size` bytes hashed to `sha`: written to a new inode, holes and runs of zeros left
// unwritten, flushed, hashed back from its own descriptor, and named only when it matches; its
// directories are flushed too. `outOfTime` (optional) is tested between chunks: errBudget.
error makeBlob(fdFile& src, const std::string& blob, const std::string& sha, int64_t size,
               const std::function<bool()>& outOfTime = {});

namespace slots {
// Streams from `in` to `out` until the end of `in` through a 64 KiB buffer; `sink` sees every
// chunk written (for hashing). Returns the bytes copied.
extern std::function<std::pair<int64_t, error>(file& in, file& out,
                                               const std::function<void(std::string_view)>& sink)>
    copyData;
// Flushes a copied blob, or a storage directory, to disk before the source is removed
// (default fileSync); a slot because a failing disk cannot be made on demand.
extern std::function<error(int fd)> syncFile;
}  // namespace slots

}  // namespace ks
