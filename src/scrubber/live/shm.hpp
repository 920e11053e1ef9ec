// The shared-memory phase: System V segments that hold SC payloads, either raw PHP or in the
// self-checking SCSHM1 frame, are verified, backed up into the quarantine and removed; a
// segment that only imitates the frame, one whose SC content cannot be backed up whole, and one
// its owner already marked for removal are reported and left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace ks {

struct run;

// "segment identity changed while attaching"
extern const error errShmChanged;

// How much of a segment is copied and judged: its first 16 MiB, whatever its size.
inline constexpr uint64_t shmExamineLimit = uint64_t{16} << 20;
// How much of the data pages beyond those first 16 MiB is read to prove them zero.
inline constexpr uint64_t shmTailReadLimit = uint64_t{64} << 20;

// What a segment holds beyond its first 16 MiB, as far as it could be told without reading it
// all: only an SC segment whose rest is all zero bytes can be backed up whole.
enum class shmTail {
  zero,     // nothing there, or zero bytes only
  nonZero,  // at least one byte that is not zero
  unread,   // more data pages than shmTailReadLimit: not all of them checked
  unknown,  // the check could not be made
};

// One line of the kernel's segment listing.
struct shmSegment {
  std::string Key;  // "0x" and the low 32 bits in lowercase hex
  int64_t ID = 0;
  int64_t UID = 0;  // creator
  int64_t GID = 0;  // creator
  std::string Owner;
  int64_t Nattch = 0;
};

// What tells one incarnation of a segment id from the next.
struct shmIdentity {
  uint16_t seq = 0;
  int64_t ctime = 0;
  uint64_t size = 0;
  uint64_t nattch = 0;
  bool dest = false;  // marked for destruction
  int64_t cuid = -1;  // creator, as the listing names it
  int64_t cgid = -1;
  int64_t lpid = 0;  // the last process to attach or detach it
};

// Detaches a segment exactly once: when called, or at destruction if it never was.
class shmRelease {
 public:
  shmRelease() = default;
  explicit shmRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  shmRelease(shmRelease&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  shmRelease& operator=(shmRelease&& o) noexcept {
    if (this != &o) {
      (*this)();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  shmRelease(const shmRelease&) = delete;
  shmRelease& operator=(const shmRelease&) = delete;
  ~shmRelease() { (*this)(); }
  void operator()() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void()> fn_;
};

// The content verdict of a segment.
struct shmVerdict {
  bool sc = false;
  bool forged = false;  // claims to be an SCSHM1 frame but does not verify
  // SC by its first 16 MiB, but what follows them is not known to be zero: neither sc nor
  // forged, and `notWhole` says why it cannot be backed up whole.
  bool partial = false;
  std::string framing;
  std::string notWhole;
  std::string data;  // a private copy of the SC bytes (header and payload, or the raw PHP)
};

// One examined segment that is still attached; `release` detaches it.
struct shmCapture {
  bool sc = false;
  bool forged = false;
  bool partial = false;
  std::string framing;
  std::string notWhole;
  std::string data;
  shmIdentity ident;  // as it stood after the attach, `dest` set if marked before or after it
  shmRelease release;
};

struct captureResult {
  shmCapture cap;
  error err;
};

// A read-only attachment: the segment's first bytes, valid until `release`, and what follows
// them. `bytes` is the segment's first min(size, 16 MiB) bytes, or all of it (as a fake
// attachment may give); `tail` tells the segment's bytes beyond `bytes`, if it has any.
struct shmAttachment {
  std::string_view bytes;
  std::unique_ptr<std::string> copy;  // what `bytes` shows when it was read, not mapped
  shmTail tail = shmTail::unknown;
  shmRelease release;
  error err;
};

namespace slots {
// shmat(SHM_RDONLY), copying at most the segment's first 16 MiB (its size from IPC_STAT) and
// checking the rest without reading more than shmTailReadLimit of it.
extern std::function<shmAttachment(int64_t shmid)> shmAttach;
// shmctl(IPC_STAT).
extern std::function<std::pair<shmIdentity, error>(int64_t shmid)> shmStat;
// shmctl(IPC_RMID).
extern std::function<error(int64_t shmid)> shmRemove;
}  // namespace slots

// The segments of a listing file (/proc/sysvipc/shm), in file order.
std::vector<shmSegment> listShm(filesystem& fs, const std::string& path);

// Attaches the segment, proves it stayed the same segment across the attach and judges it. A
// segment marked for removal is judged too; its capture says so in `ident.dest`. On error
// nothing stays attached.
captureResult captureSegment(int64_t shmid);

// The verdict for a segment whose first min(size, 16 MiB) bytes are `head` and whose bytes
// beyond them are as `tail` says (zero when there are none). A `head` longer than 16 MiB is
// judged by its first 16 MiB, what follows them in it counting as tail too.
shmVerdict examineSegment(std::string_view head, shmTail tail);
// The verdict for a segment's whole content: its first 16 MiB judged, the rest only checked.
shmVerdict examineSegment(std::string_view bytes);
// What `beyond`, a segment's bytes past its first 16 MiB, tells of it.
shmTail tailOf(std::string_view beyond);

// The length of header and payload that a frame header at the start of `bytes` declares.
struct frameSpan {
  uint64_t total = 0;
  bool found = false;
};
frameSpan frameLength(std::string_view bytes);

// A whole frame verified: digest of the payload, zero bytes only after it.
struct parsedFrame {
  std::string_view payload;  // a view into the verified bytes
  std::string digest;        // "sha256" or "md5"
  bool valid = false;
};
parsedFrame parseFrame(std::string_view bytes);

// The phase, and one segment of it.
void cleanShm(run& r);
void cleanSegment(run& r, const shmSegment& seg);

// Re-identifies the captured segment; `reason` is rebuilt with the count of other attachments.
struct stillSame {
  int64_t others = 0;
  bool same = false;
};
stillSame segmentStillSame(run& r, const shmSegment& seg, const shmCapture& cap,
                           std::string& reason);

}  // namespace ks
