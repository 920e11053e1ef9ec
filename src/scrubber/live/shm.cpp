#include "scrubber/live/shm.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/live/procs.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

const error errShmChanged = error::sentinel("segment identity changed while attaching");

namespace {

// A listing holds one short line per segment; far more than any host has.
constexpr int64_t listingLimit = int64_t{64} << 20;
// The frame header is looked for only this far in.
constexpr size_t headerWindow = 128;

bool validID(int64_t id) {
  return id >= 0 && id <= INT_MAX;
}

std::pair<shmIdentity, error> statOS(int64_t id) {
  if (!validID(id)) return {shmIdentity{}, error::fromErrno(EINVAL)};
  struct shmid_ds ds {};
  if (::shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0)
    return {shmIdentity{}, error::fromErrno(errno)};
  shmIdentity ident;
  ident.seq = static_cast<uint16_t>(ds.shm_perm.__seq);
  ident.ctime = static_cast<int64_t>(ds.shm_ctime);
  ident.size = static_cast<uint64_t>(ds.shm_segsz);
  ident.nattch = static_cast<uint64_t>(ds.shm_nattch);
  ident.dest = (ds.shm_perm.mode & SHM_DEST) != 0;
  ident.cuid = static_cast<int64_t>(ds.shm_perm.cuid);
  ident.cgid = static_cast<int64_t>(ds.shm_perm.cgid);
  ident.lpid = static_cast<int64_t>(ds.shm_lpid);
  return {ident, error()};
}

// The attached segment's own file in /proc/self/map_files, where a page its owner never wrote
// reads as zeros. Touched in the mapping, such a page would be allocated: a few thousand sparse
// 16 MiB segments would cost the host tens of GiB. Invalid when it cannot be opened.
uniqueFd openMapFile(const void* addr, uint64_t size) {
  const auto start = reinterpret_cast<uintptr_t>(addr);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t end = start + (size + page - 1) / page * page;
  return sysOpen(fmt::format("/proc/self/map_files/{:x}-{:x}", start, end), O_RDONLY | O_CLOEXEC, 0)
      .first;
}

// The file's first `n` bytes; null when they cannot all be read.
std::unique_ptr<std::string> readHead(int fd, size_t n) {
  auto copy = std::make_unique<std::string>(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = retryEintr(
        [&] { return ::pread(fd, copy->data() + got, n - got, static_cast<off_t>(got)); });
    if (k <= 0) return nullptr;
    got += static_cast<size_t>(k);
  }
  return copy;
}

// Whether the file's bytes from `from` up to `size` are all zero. Only its data pages are read
// (SEEK_DATA passes over the holes, which read as zeros and cost nothing), and of them at most
// shmTailReadLimit: a segment of many GiB is never read whole, nor any page of it allocated.
shmTail checkTail(int fd, uint64_t from, uint64_t size) {
  constexpr size_t chunk = size_t{64} << 10;
  std::vector<char> buf(chunk);
  uint64_t budget = shmTailReadLimit;
  uint64_t off = from;
  while (off < size) {
    off_t data = ::lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? shmTail::zero : shmTail::unknown;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return shmTail::unknown;
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), size);
    // Pages punched out between the two seeks: the file is changing under the check.
    if (stop <= static_cast<uint64_t>(data)) return shmTail::unknown;
    for (off = static_cast<uint64_t>(data); off < stop;) {
      if (budget == 0) return shmTail::unread;
      const size_t want = static_cast<size_t>(std::min<uint64_t>({chunk, stop - off, budget}));
      ssize_t k =
          retryEintr([&] { return ::pread(fd, buf.data(), want, static_cast<off_t>(off)); });
      if (k <= 0) return shmTail::unknown;
      if (std::string_view(buf.data(), static_cast<size_t>(k)).find_first_not_of('\0') !=
          std::string_view::npos)
        return shmTail::nonZero;
      off += static_cast<uint64_t>(k);
      budget -= static_cast<uint64_t>(k);
    }
  }
  return shmTail::zero;
}

shmAttachment attachOS(int64_t id) {
  shmAttachment at;
  if (!validID(id)) {
    at.err = error::fromErrno(EINVAL);
    return at;
  }
  void* addr = ::shmat(static_cast<int>(id), nullptr, SHM_RDONLY);
  if (addr == reinterpret_cast<void*>(-1)) {
    at.err = error::fromErrno(errno);
    return at;
  }
  shmRelease detach([addr] { (void)::shmdt(addr); });
  struct shmid_ds ds {};
  if (::shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0) {
    at.err = error::fromErrno(errno);
    return at;  // `detach` detaches on the way out
  }
  const uint64_t size = ds.shm_segsz;
  const size_t n = static_cast<size_t>(std::min(size, shmExamineLimit));
  // Without the file the first 16 MiB are read in the mapping, allocating what they cover;
  // nothing beyond them is touched, so the rest stays unknown.
  at.bytes = std::string_view(static_cast<const char*>(addr), n);
  at.tail = size > n ? shmTail::unknown : shmTail::zero;
  if (uniqueFd fd = openMapFile(addr, size)) {
    if (auto copy = readHead(fd.get(), n)) {
      at.copy = std::move(copy);
      at.bytes = *at.copy;
    }
    if (size > n) at.tail = checkTail(fd.get(), n, size);
  }
  at.release = std::move(detach);
  return at;
}

error removeOS(int64_t id) {
  if (!validID(id)) return error::fromErrno(EINVAL);
  if (::shmctl(static_cast<int>(id), IPC_RMID, nullptr) != 0) return error::fromErrno(errno);
  return error();
}

bool sameIncarnation(const shmIdentity& a, const shmIdentity& b) {
  return a.seq == b.seq && a.ctime == b.ctime && a.size == b.size;
}

bool hasMarker(std::string_view bytes) {
  return RE2::PartialMatch(bytes, sig().markerRE);
}

std::string label(const shmSegment& seg) {
  return fmt::format("shmid={}", seg.ID);
}

std::string segmentReason(const shmSegment& seg, const std::string& framing, int64_t count) {
  const char* kind = framing == "raw PHP" ? "SC PHP segment" : "SCSHM1 segment";
  return fmt::format("{} key={} owner={} nattch={} [{}]", kind, seg.Key, seg.Owner, count, framing);
}

// A segment row never takes file metadata.
void segmentRow(run& r, const char* act, const std::string& reason, const shmSegment& seg) {
  manifestEntry e;
  e.Action = act;
  e.Reason = reason;
  e.Path = label(seg);
  recordEntry(r, e);
}

// The digest of a blob as it reads back from disk ("-" when it cannot be read). Unlike a row's
// digest it does not stop at the file-scan budget, which is long spent by this phase.
std::string readBackDigest(run& r, const std::string& path) {
  auto [f, err] = r.fs->open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (err) return "-";
  auto [fi, serr] = f->stat();
  std::string sha = "-";
  if (!serr && fi.isRegular()) {
    auto [h, herr] = hashExactly(*f, fi.size, path);
    if (!herr) sha = h;
  }
  (void)f->close();
  return sha;
}

// Takes a backup that this store wrote back out; one that existed belongs to an earlier row.
void removeUnusedBackup(run& r, const stored& s) {
  if (s.existed || s.blob.empty()) return;
  if (error err = r.fs->remove(s.blob))
    fail(r, error::wrap(fmt::format("remove unused backup {}", s.blob), err));
}

}  // namespace

namespace slots {
std::function<shmAttachment(int64_t)> shmAttach = attachOS;
std::function<std::pair<shmIdentity, error>(int64_t)> shmStat = statOS;
std::function<error(int64_t)> shmRemove = removeOS;
}  // namespace slots

std::vector<shmSegment> listShm(filesystem& fs, const std::string& path) {
  std::vector<shmSegment> out;
  auto [text, err] = fs.readFile(path, listingLimit);
  if (err) return out;
  std::string_view rest = text;
  bool header = true;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
      if (i > start) f.push_back(line.substr(start, i - start));
    }
    if (f.size() < 11) continue;
    int64_t key = 0;
    shmSegment seg;
    // Columns 8 and 9 are the current owner's, which any owner may hand to someone else; the
    // creator's ids in 10 and 11 are the ones the gate is asked about.
    if (!parseInt64(f[0], key) || !parseInt64(f[1], seg.ID) || !parseInt64(f[6], seg.Nattch) ||
        !parseInt64(f[9], seg.UID) || !parseInt64(f[10], seg.GID))
      continue;
    seg.Key = fmt::format("0x{:x}", static_cast<uint32_t>(static_cast<uint64_t>(key)));
    seg.Owner = slots::lookupUser(seg.UID);
    out.push_back(std::move(seg));
  }
  return out;
}

namespace {

// The frame header at the start of `bytes`: its size, the payload length it announces (at least
// 1) and the digest it carries.
struct frameHeader {
  bool found = false;
  uint64_t size = 0;
  int64_t len = 0;
  std::string_view digest;
};

frameHeader matchFrameHeader(std::string_view bytes) {
  frameHeader h;
  re2::StringPiece groups[3];
  re2::StringPiece text(bytes.data(), bytes.size());
  if (!sig().scFrameRE.Match(text, 0, text.size(), RE2::ANCHOR_START, groups, 3)) return h;
  if (!parseInt64(std::string_view(groups[1].data(), groups[1].size()), h.len) || h.len < 1)
    return h;
  h.size = groups[0].size();
  h.digest = std::string_view(groups[2].data(), groups[2].size());
  h.found = true;
  return h;
}

}  // namespace

frameSpan frameLength(std::string_view bytes) {
  frameSpan span;
  frameHeader h = matchFrameHeader(bytes);
  if (!h.found) return span;
  span.total = h.size + static_cast<uint64_t>(h.len);
  span.found = true;
  return span;
}

parsedFrame parseFrame(std::string_view bytes) {
  parsedFrame pf;
  frameHeader h = matchFrameHeader(bytes);
  if (!h.found) return pf;
  const int64_t len = h.len;
  std::string_view after = bytes.substr(h.size);
  if (after.size() < static_cast<uint64_t>(len)) return pf;
  std::string_view payload = after.substr(0, static_cast<size_t>(len));
  std::string_view want = h.digest;
  bool sha = want.size() == 64;
  std::string got;
  if (sha) {
    got = sha256Hex(payload);
  } else {
    auto d = md5(payload);
    got = hexEncode(d.data(), d.size());
  }
  if (got != want) return pf;
  std::string_view pad = after.substr(payload.size());
  if (pad.find_first_not_of('\0') != std::string_view::npos) return pf;
  pf.payload = payload;
  pf.digest = sha ? "sha256" : "md5";
  pf.valid = true;
  return pf;
}

namespace {

// The bracket of a segment that is SC by its first 16 MiB but cannot be backed up whole.
std::string notWholeNote(shmTail tail) {
  switch (tail) {
    case shmTail::zero:
      break;
    case shmTail::nonZero:
      return "non-zero bytes beyond the first 16 MiB: not backed up whole";
    case shmTail::unread:
      // An owner could fill the pages past the bound with zeros to hide what follows them:
      // what was not read is not vouched for.
      return "more than 64 MiB of allocated pages beyond the first 16 MiB, not all checked: not "
             "backed up whole";
    case shmTail::unknown:
      return "bytes beyond the first 16 MiB could not be checked: not backed up whole";
  }
  return "";
}

// The verdict of the examined bytes alone, at most the segment's first 16 MiB.
shmVerdict judgeHead(std::string_view bytes) {
  shmVerdict v;
  const uint64_t n = bytes.size();
  if (n >= 7 && bytes.substr(0, 7) == "SCSHM1:") {
    v.forged = true;
    v.framing = "SCSHM1 header, invalid frame or checksum";
    frameSpan span = frameLength(bytes.substr(0, std::min<size_t>(n, headerWindow)));
    if (!span.found || span.total > n) return v;
    // Only this copy is judged and handed on: the segment's owner may write to it meanwhile.
    std::string copy(bytes.substr(0, span.total));
    parsedFrame pf = parseFrame(copy);
    if (!pf.valid) return v;
    if (bytes.substr(span.total).find_first_not_of('\0') != std::string_view::npos) return v;
    if (!hasMarker(pf.payload)) {
      v.framing = "SCSHM1 frame, payload without SC markers";
      return v;
    }
    v.forged = false;
    v.sc = true;
    v.framing = "SCSHM1 " + pf.digest;
    v.data = std::move(copy);
    return v;
  }
  if (n >= 5 && bytes.substr(0, 5) == "<?php") {
    // Zero bytes inside the content do not end it: PHP reads past them, and so do the markers.
    // Only the copy is judged, trimmed again: the owner may write to the segment meanwhile.
    std::string copy(bytes.substr(0, bytes.find_last_not_of('\0') + 1));
    const size_t last = copy.find_last_not_of('\0');
    copy.resize(last == std::string::npos ? 0 : last + 1);
    if (copy.starts_with("<?php") && hasMarker(copy)) {
      v.sc = true;
      v.framing = "raw PHP";
      v.data = std::move(copy);
    }
  }
  return v;
}

}  // namespace

shmTail tailOf(std::string_view beyond) {
  return beyond.find_first_not_of('\0') == std::string_view::npos ? shmTail::zero
                                                                  : shmTail::nonZero;
}

shmVerdict examineSegment(std::string_view head, shmTail tail) {
  if (head.size() > shmExamineLimit) {
    if (shmTail seen = tailOf(head.substr(shmExamineLimit)); seen != shmTail::zero) tail = seen;
    head = head.substr(0, shmExamineLimit);
  }
  shmVerdict v = judgeHead(head);
  // A backup of the first 16 MiB alone would lose the rest when the segment goes.
  if (v.sc && tail != shmTail::zero) {
    v.sc = false;
    v.partial = true;
    v.notWhole = notWholeNote(tail);
    v.data.clear();
  }
  return v;
}

shmVerdict examineSegment(std::string_view bytes) {
  return examineSegment(bytes, shmTail::zero);
}

captureResult captureSegment(int64_t shmid) {
  captureResult res;
  auto [before, berr] = slots::shmStat(shmid);
  if (berr) {
    res.err = berr;
    return res;
  }
  shmAttachment at = slots::shmAttach(shmid);
  if (at.err) {
    res.err = at.err;
    return res;
  }
  auto [after, aerr] = slots::shmStat(shmid);
  if (aerr) {
    at.release();
    res.err = aerr;
    return res;
  }
  // nattch is not compared: the attachment itself changes it. Nor is the mark for removal,
  // which leaves the same segment in place for as long as it is attached.
  if (!sameIncarnation(before, after)) {
    at.release();
    res.err = errShmChanged;
    return res;
  }
  shmCapture& cap = res.cap;
  cap.ident = after;
  cap.ident.dest = before.dest || after.dest;
  // An attachment that shows the whole segment leaves nothing beyond it.
  const shmTail tail = at.bytes.size() >= after.size ? shmTail::zero : at.tail;
  shmVerdict v = examineSegment(at.bytes, tail);
  cap.sc = v.sc;
  cap.forged = v.forged;
  cap.partial = v.partial;
  cap.framing = std::move(v.framing);
  cap.notWhole = std::move(v.notWhole);
  cap.data = std::move(v.data);
  cap.release = std::move(at.release);
  return res;
}

stillSame segmentStillSame(run& r, const shmSegment& seg, const shmCapture& cap,
                           std::string& reason) {
  stillSame res;
  auto [now, err] = slots::shmStat(seg.ID);
  if (err) {
    if (is(err, EINVAL) || is(err, EIDRM)) {
      vlogf(r, "  shmid {} disappeared after attach, nothing to do", seg.ID);
    } else {
      fail(r, error::wrap(fmt::format("stat shmid {}", seg.ID), err));
    }
    return res;
  }
  // Our own attachment is one of them.
  res.others = now.nattch > 0 ? static_cast<int64_t>(now.nattch - 1) : 0;
  reason = segmentReason(seg, cap.framing, res.others);
  // Our attachment was the last one taken when the copy was made: anyone attaching since,
  // even to write and go again before this check, has changed the last attacher.
  if (now.lpid != cap.ident.lpid) {
    segmentRow(r, action::skippedChangedShm,
               reason + " [attached by another process since it was read]", seg);
    return res;
  }
  if (sameIncarnation(now, cap.ident) && !now.dest) {
    res.same = true;
    return res;
  }
  segmentRow(r, action::skippedChangedShm,
             reason + " [segment id reused or marked for destruction]", seg);
  return res;
}

void cleanSegment(run& r, const shmSegment& seg) {
  captureResult cr = captureSegment(seg.ID);
  if (is(cr.err, errShmChanged)) {
    segmentRow(r, action::skippedChangedShm,
               fmt::format("segment key={} owner={} [identity changed while attaching]", seg.Key,
                           seg.Owner),
               seg);
    return;
  }
  if (cr.err) {
    logf(r, "WARNING: could not attach shmid {} (key={} owner={}): {}", seg.ID, seg.Key,
         tsvEscape(seg.Owner), cr.err.text());
    return;
  }
  // The capture detaches when it goes out of scope, on every path below, and only then: the
  // removal is issued while still attached so that the id cannot be reused under us.
  shmCapture cap = std::move(cr.cap);
  // The owner was judged from the listing: the segment attached must be the one it named, not
  // a later one that has taken over the id (with the same creator, any id reuse is theirs).
  if (cap.ident.cuid >= 0 && (cap.ident.cuid != seg.UID || cap.ident.cgid != seg.GID)) {
    segmentRow(r, action::skippedChangedShm,
               fmt::format("segment key={} owner={} [identity changed while attaching]", seg.Key,
                           seg.Owner),
               seg);
    return;
  }
  // Browsers and X servers mark their own segments for removal as soon as they are made: only
  // what would have been acted on is worth a row.
  if (!cap.sc && !cap.forged && !cap.partial) return;
  std::string reason = segmentReason(seg, cap.framing, seg.Nattch);
  // The kernel destroys a marked segment when its last attacher detaches; removing it again
  // would change nothing, and a backup would restore what is already going.
  if (cap.ident.dest) {
    segmentRow(r, action::skippedChangedShm, reason + " [already marked for removal]", seg);
    return;
  }
  if (cap.forged) {
    segmentRow(r, action::skippedUnverifiedShm, reason, seg);
    return;
  }
  if (cap.partial) {
    segmentRow(r, action::skippedUnverifiedShm, fmt::format("{} [{}]", reason, cap.notWhole), seg);
    return;
  }

  stillSame first = segmentStillSame(r, seg, cap, reason);
  if (!first.same) return;
  if (first.others > 0) {
    segmentRow(r, action::skippedAttached, reason, seg);
    return;
  }
  if (!skipUnlessCleanup(r, seg.Owner, label(seg), reason, false)) return;
  if (!r.apply) {
    segmentRow(r, action::wouldRemoveShm, reason, seg);
    r.shmRemoved++;
    return;
  }
  if (!hasSpaceFor(r, cap.data.size())) {
    segmentRow(r, action::skippedNoSpace,
               reason + " [quarantine filesystem below the free-space floor]", seg);
    r.noSpace++;
    return;
  }

  storeResult st = storeBytes(r, cap.data);
  // Written or not, the backup's bytes are no longer pending: the free space now tells.
  releaseSpace(r, cap.data.size());
  if (st.err) {
    fail(r, error::wrap(fmt::format("backup of shmid {}", seg.ID), st.err));
    return;
  }
  stored& s = st.s;
  if (!s.existed && !s.blob.empty() && readBackDigest(r, s.blob) != s.sha) {
    fail(r, error::make(fmt::format("backup of shmid {}: cannot read {} back", seg.ID, s.blob)));
    removeUnusedBackup(r, s);
    return;
  }

  stillSame second = segmentStillSame(r, seg, cap, reason);
  if (!second.same) {
    removeUnusedBackup(r, s);
    return;
  }
  if (second.others > 0) {
    segmentRow(r, action::skippedAttached, reason, seg);
    removeUnusedBackup(r, s);
    return;
  }
  s.uid = seg.UID;
  s.gid = seg.GID;
  // The row reaches the manifest before the segment goes, so that a run killed in between
  // still names the backup; a removal that fails keeps row and backup and is not counted.
  manifestEntry row = s.entry(action::shmRemoved, reason, label(seg), seg.Owner);
  if (error werr = writeRow(r, row)) {
    if (!is(werr, errRowRefused))
      fail(r, error::wrap(fmt::format("shmid {} left in place", seg.ID), werr));
    removeUnusedBackup(r, s);
    return;
  }
  if (error err = slots::shmRemove(seg.ID)) {
    fail(r, error::wrap(fmt::format("ipcrm shmid {}", seg.ID), err));
    return;
  }
  announceRow(r, row);
  r.shmRemoved++;
}

void cleanShm(run& r) {
  logf(r, "== shared memory");
  progressPhase(r, "shared memory");
  // What the process phase left of the bound the two phases share, and never less than a third.
  const duration limit = liveBound(r.opt.maxDuration);
  const duration share = std::max(limit - r.live.spent, duration(limit / 3));
  const steadyPoint end = addSat(slots::steadyNow(), share);
  std::vector<shmSegment> segs = listShm(*r.fs, "/proc/sysvipc/shm");
  if (!segs.empty()) {
    std::random_device rd;
    std::rotate(segs.begin(), segs.begin() + static_cast<long>(rd() % segs.size()), segs.end());
  }
  for (size_t i = 0; i < segs.size(); ++i) {
    if (stopping(r)) {
      logf(r, "  interrupted: {} segment(s) not judged, left for the next run", segs.size() - i);
      break;
    }
    if (limit.count() > 0 && slots::steadyNow() >= end) {
      logf(r,
           "WARNING: the process and shared-memory phases' {} bound is spent: {} segment(s) not "
           "judged, left for the next run",
           formatDuration(limit), segs.size() - i);
      break;
    }
    cleanSegment(r, segs[i]);
  }
}

}  // namespace ks
