/*
 * Copies a file's content into the run's storage under its SHA-256 name, storage/<2>/<2>/<digest>,
 * optionally removing the source afterwards. The content is hashed first through a length cap set
 * one byte past the size in its status. The copy is made only when no blob of that digest exists
 * yet. When the source is removed, a caller's row writer runs between the copy and the unlink, so
 * the manifest names the blob before the file is gone. A blob left incomplete by a failure is
 * removed.
 */
#include "scrubber/quarantine/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

const error errNoSpace = error::sentinel("not enough free space in the quarantine filesystem");
const error errSourceChanged = error::sentinel("source changed while it was copied");
const error errTooLarge = error::sentinel("larger than the store limit");

namespace {

// Also the chunk a hash is streamed in, so the budget is checked once per 64 KiB read.
constexpr size_t copyBufferSize = 64 * 1024;

// A sink for the hashing pass: the bytes only feed the digest.
class discardFile : public file {
 public:
  // A read of zero bytes means end of file, so this sink never yields data if it is read from.
  std::pair<size_t, error> read(char*, size_t) override { return {0, error()}; }
  error write(const char*, size_t) override { return error(); }
  std::pair<fileInfo, error> stat() override { return {fileInfo{}, error()}; }
  error truncate(int64_t) override { return error(); }
  error seek(int64_t) override { return error(); }
  error close() override { return error(); }
};

// Reads until a zero-byte read, writing each chunk before the sink sees it. On failure it returns
// the bytes counted so far together with the error.
std::pair<int64_t, error> copyDataOS(file& in, file& out,
                                     const std::function<void(std::string_view)>& sink) {
  std::vector<char> buf(copyBufferSize);
  int64_t total = 0;
  for (;;) {
    auto [n, err] = in.read(buf.data(), buf.size());
    if (err) return {total, err};
    if (n == 0) return {total, error()};
    if (error werr = out.write(buf.data(), n)) return {total, werr};
    if (sink) sink(std::string_view(buf.data(), n));
    total += static_cast<int64_t>(n);
  }
}

}  // namespace

namespace slots {
// These are replaceable slots, so the copy and sync steps can be swapped out in place of the
// system calls.
std::function<std::pair<int64_t, error>(file&, file&, const std::function<void(std::string_view)>&)>
    copyData = copyDataOS;
std::function<error(int)> syncFile = [](int fd) { return fileSync(fd); };
}  // namespace slots

manifestEntry stored::entry(const std::string& act, const std::string& reason,
                            const std::string& path, const std::string& owner) const {
  manifestEntry e;
  e.Action = act;
  e.Reason = reason;
  e.Path = path;
  e.SHA = sha;
  e.Owner = owner;
  e.UID = std::to_string(uid);
  e.GID = std::to_string(gid);
  // Only the permission bits are kept, in octal with a leading zero: a mode of 0100644 becomes
  // "0644".
  e.Mode = fmt::format("0{:o}", mode & 0777);
  e.Size = std::to_string(size);
  e.Blob = blob.empty() ? "-" : blob;
  return e;
}

std::string blobPathFor(const std::string& runDir, const std::string& digest) {
  // Empty for a string that does not match the blob-name pattern, so no path is built from an
  // arbitrary value.
  if (!RE2::FullMatch(digest, quarantineNames().blobSHARE)) return "";
  // A digest starting "ab12" lands in storage/ab/12/ab12….
  return joinPath(
      runDir, fmt::format("storage/{}/{}/{}", digest.substr(0, 2), digest.substr(2, 2), digest));
}

std::pair<size_t, error> limitedFile::read(char* buf, size_t n) {
  // Once the cap is used up, the read reports end of file without touching the underlying file.
  if (left_ == 0) return {0, error()};
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_)) n = static_cast<size_t>(left_);
  auto [got, err] = in_.read(buf, n);
  left_ -= static_cast<int64_t>(got);
  return {got, err};
}

std::pair<size_t, error> pacedFile::read(char* buf, size_t n) {
  // The first read always goes through, so a store makes some progress. Each later read first asks
  // whether the budget has run out.
  if (started_ && outOfTime_ && outOfTime_()) return {0, errBudget};
  started_ = true;
  return in_.read(buf, n);
}

error unfinishedBlob(const error& err, const std::string& blob, const error& removeErr) {
  // When the partial blob was removed, the caller's error is returned unchanged. Otherwise it is
  // wrapped with a note that the blob remains.
  if (!removeErr) return err;
  return error::wrap(fmt::format("unfinished blob {} left in storage ({})", blob, removeErr.text()),
                     err);
}

// The limit is one byte past the size, so a file that grew since its status reads one extra byte
// and the count gives it away. A size of 100 gives 101, and reading 101 bytes fails the check.
// INT64_MAX cannot take the extra byte.
int64_t readLimitFor(int64_t size) {
  if (size < 0) return 1;
  return size < INT64_MAX ? size + 1 : size;
}

std::pair<std::string, error> hashExactly(file& in, int64_t size, const std::string& path) {
  hashResult h = hashContent(in, readLimitFor(size));
  if (h.err) return {std::string(), h.err};
  // The digest is still returned on a size mismatch, together with the changed-source error.
  if (h.bytes != size) return {h.sha, error::wrap(tsvEscape(path), errSourceChanged)};
  return {h.sha, error()};
}

hashResult hashContent(file& in, int64_t limit) {
  hashResult res;
  sha256 h;
  discardFile sink;
  limitedFile bounded(in, limit);
  auto [n, err] = slots::copyData(bounded, sink, [&h](std::string_view chunk) { h.update(chunk); });
  res.bytes = n;
  res.err = err;
  // A digest is set only for a read that ended without error.
  if (!err) res.sha = h.hex();
  return res;
}

namespace {

// The run's floor, its file-scan share and its store limit.
storeBounds runBounds(run& r) {
  storeBounds b;
  // A true answer from the reserve callback holds the bytes against the run's free-space floor
  // until they are released.
  b.reserve = [&r](uint64_t n) { return hasSpaceFor(r, n); };
  b.release = [&r](uint64_t n) { releaseSpace(r, n); };
  b.outOfTime = [&r] { return overBudget(r); };
  b.maxSize = r.quarantine.maxStoreSize;
  return b;
}

}  // namespace

storeResult storeFile(run& r, const std::string& path, const rowWriter& beforeUnlink) {
  // Only the real filesystem gets the floor and time budget. The in-memory path applies the size
  // limit alone.
  if (r.fs->isOS()) return storeFileOS(r.runDir, path, true, runBounds(r), beforeUnlink);
  return storeFileMem(*r.fs, r.runDir, path, true, beforeUnlink, r.quarantine.maxStoreSize);
}

storeResult storeCopy(run& r, const std::string& path) {
  if (r.fs->isOS()) return storeFileOS(r.runDir, path, false, runBounds(r));
  return storeFileMem(*r.fs, r.runDir, path, false, {}, r.quarantine.maxStoreSize);
}

storeResult storeFileMem(filesystem& fs, const std::string& runDir, const std::string& path,
                         bool remove, const rowWriter& beforeUnlink, int64_t maxSize) {
  storeResult res;
  stored& s = res.s;
  // Taken without following a link, so a symbolic link is refused as not regular.
  auto [fi, err] = lstat(fs, path);
  if (err) {
    res.err = err;
    return res;
  }
  if (!fi.isRegular()) {
    res.err = error::wrap(tsvEscape(path), errSourceChanged);
    return res;
  }
  s.size = fi.size;
  s.mode = fi.perm();
  if (fi.hasSys) {
    s.uid = fi.uid;
    s.gid = fi.gid;
  }
  // A limit of zero or less disables the size check.
  if (maxSize > 0 && s.size > maxSize) {
    res.err = error::wrap(tsvEscape(path), errTooLarge);
    return res;
  }

  auto [f, oerr] = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (oerr) {
    res.err = oerr;
    return res;
  }
  // The path could be swapped between the status call and the open. The opened descriptor's own
  // status must also be a regular file, and its content must match the first size.
  auto [ofi, serr] = f->stat();
  if (serr) {
    res.err = serr;
    return res;
  }
  if (!ofi.isRegular()) {
    res.err = error::wrap(tsvEscape(path), errSourceChanged);
    return res;
  }
  auto [sha, herr] = hashExactly(*f, s.size, path);
  s.sha = sha;
  if (herr) {
    res.err = herr;
    return res;
  }

  // An empty file gets no blob, and its blob field stays empty.
  if (s.size > 0) {
    s.blob = blobPathFor(runDir, s.sha);
    // A blob already under this digest is reused without being rewritten.
    if (!fs.lstat(s.blob).second) {
      s.existed = true;
    } else {
      if (error merr = fs.mkdirAll(dirName(s.blob), 0700)) {
        res.err = merr;
        return res;
      }
      // The hashing pass consumed the file, so the copy has to start again from offset zero.
      if (error rerr = f->seek(0)) {
        res.err = rerr;
        return res;
      }
      auto [out, cerr] = fs.open(s.blob, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (cerr) {
        res.err = cerr;
        return res;
      }
      // Capped one byte past the size, as in the hashing pass.
      limitedFile bounded(*f, readLimitFor(s.size));
      auto [n, werr] = slots::copyData(bounded, *out, nullptr);
      (void)n;
      error closeErr = out->close();
      if (werr || closeErr) {
        // A part of the content under the digest's name would pass for the whole of it: the
        // next store of that content would find it and remove its source.
        res.err = unfinishedBlob(werr ? werr : closeErr, s.blob, fs.remove(s.blob));
        return res;
      }
    }
  }
  f->close();

  if (remove) {
    // The row is written while the source still exists. If that fails, only a blob written by this
    // call is removed; one that existed before is left in place.
    if (beforeUnlink) {
      if (error werr = beforeUnlink(s)) {
        res.err =
            s.existed || s.blob.empty() ? werr : unfinishedBlob(werr, s.blob, fs.remove(s.blob));
        return res;
      }
    }
    if (error rerr = fs.remove(path)) {
      res.err = rerr;
      return res;
    }
  }
  // Set only once every step above has succeeded, including removal of the source when it was
  // requested.
  s.contentStored = true;
  return res;
}

storeResult storeBytes(run& r, std::string_view data) {
  storeResult res;
  stored& s = res.s;
  s.sha = sha256Hex(data);
  s.size = static_cast<int64_t>(data.size());
  s.mode = 0600;
  // Empty data gets a digest but no blob.
  if (data.empty()) return res;
  s.blob = blobPathFor(r.runDir, s.sha);
  if (!r.fs->lstat(s.blob).second) {
    s.existed = true;
    return res;
  }
  if (error err = r.fs->mkdirAll(dirName(s.blob), 0700)) {
    res.err = err;
    return res;
  }
  // Written with mode 0600, the same as the blobs copied from files.
  res.err = r.fs->writeFile(s.blob, data, 0600);
  // A partly written blob would pass for the whole content in every later store of it.
  if (res.err) res.err = unfinishedBlob(res.err, s.blob, r.fs->remove(s.blob));
  return res;
}

}  // namespace ks
