// Blob storage: contents kept once per run directory under their SHA-256.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "scrubber/quarantine.hpp"

namespace ks {

struct run;

extern const error errNoSpace;        // "not enough free space in the quarantine filesystem"
extern const error errSourceChanged;  // "source changed while it was copied"

struct stored {
  std::string sha;
  int64_t size = 0;
  uint32_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  std::string blob;
  bool existed = false;
  bool contentStored = false;

  manifestEntry entry(const std::string& act, const std::string& reason,
                      const std::string& path, const std::string& owner) const;
};

struct storeResult {
  stored s;
  error err;
};

std::string blobPathFor(const std::string& runDir, const std::string& digest);

// Store the file's content and remove the file / store it and leave the file.
storeResult storeFile(run& r, const std::string& path);
storeResult storeCopy(run& r, const std::string& path);
storeResult storeBytes(run& r, std::string_view data);

using spaceCheck = std::function<bool(uint64_t)>;
storeResult storeFileOS(const std::string& runDir, const std::string& path, bool remove,
                        const spaceCheck& check);
storeResult storeFileMem(filesystem& fs, const std::string& runDir, const std::string& path,
                         bool remove);

namespace slots {
// Streams from `in` to `out` until the end of `in` through a 64 KiB buffer; `sink` sees every
// chunk written (for hashing). Returns the bytes copied.
extern std::function<std::pair<int64_t, error>(file& in, file& out,
                                               const std::function<void(std::string_view)>& sink)>
    copyData;
}  // namespace slots

}  // namespace ks
