/*
 * Judges a path that a name rule matched and decides its fate: moved out, removed when empty,
 * recorded once as not fully inspected, or counted as a lookalike and left. A kind's checks
 * generally run from cheap to costly. Names that derivedToken ties to the root that findWPRoot
 * finds come first, then plain content markers read by the bounded no-follow reader, then
 * compressed or base64 payloads, and for archives the entries read under size, count, byte and
 * run-budget limits. readChecked is the one reader behind both forms of readRegular, and every
 * content check goes through it.
 */
#include "scrubber/detect/named.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/fd.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/names.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

// Appended to the caller's reason to say which check confirmed the file.
constexpr const char* derivedSuffix = " (name derived from the WordPress root)";
constexpr const char* contentSuffix = " (SC content inside)";
constexpr const char* encodedSuffix = " (encoded SC content inside)";
constexpr const char* zipDerivedMarker =
    "SC zip archive (SC content inside; name derived from the WordPress root)";
constexpr const char* zipDerivedPartial =
    "SC zip archive (name derived from the WordPress root; content not fully inspected)";
constexpr const char* zipUnscannableReason =
    "SC-named archive not fully inspected (size/entry/time limits)";

// User files are opened so that a link is never followed and a FIFO swapped in never blocks.
constexpr int userOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Unanchored, so a marker anywhere in the bytes counts.
bool markerIn(std::string_view bytes) {
  return RE2::PartialMatch(bytes, sig().markerRE);
}

// The groups of a match of `re` over `text`; empty when it does not match.
std::vector<std::string_view> groupsOf(const RE2& re, std::string_view text) {
  // sub holds n+1 pieces because index 0 is the whole match; a group that took no part yields an
  // empty view, and callers read a size below 2 as no usable capture.
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), n + 1)) return {};
  std::vector<std::string_view> out;
  out.reserve(sub.size());
  for (const auto& s : sub) out.emplace_back(s.data(), s.size());
  return out;
}

// The padding character '=' is left out here; decodeBase64 skips it by counting it separately.
bool isBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard padded base64; line breaks anywhere are skipped, anything else out of the
// alphabet, a length that is not a multiple of four or misplaced padding fails.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s.push_back(c);
  // Counted after line breaks are dropped, e.g. "QUJD\r\n" is four characters and passes.
  if (s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // Only the last two characters can be padding; any '=' earlier fails the alphabet check below,
  // because the loop stops only before the counted padding.
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i + pad < s.size(); i++)
    if (!isBase64Char(static_cast<unsigned char>(s[i]))) return std::nullopt;
  // EVP_DecodeBlock decodes every four characters to three bytes, padding included, so "QQ=="
  // yields 3 bytes and n is 3; subtracting pad 2 leaves the 1 real byte.
  std::string out(s.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // The n < pad test keeps the subtraction below from wrapping.
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// zip_discard closes without writing anything back; archives here are only read.
struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The archive's bytes for the reader: an operating-system file through its own descriptor
// (the source owns and closes it), any other file read into `held`, up to `size` bytes.
zip_source_t* archiveSource(file& f, int64_t size, std::string& held) {
  // Errors are collected only to be freed; a failure shows as a null source.
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = nullptr;
  if (f.fd() >= 0) {
    // A duplicate descriptor lets the caller close its own file right away while the FILE stream
    // owns the copy; release happens only once fdopen has taken it, and a failed source creation
    // closes it through fclose.
    uniqueFd dup(fcntl(f.fd(), F_DUPFD_CLOEXEC, 0));
    FILE* fp = dup ? fdopen(dup.get(), "rb") : nullptr;
    if (fp != nullptr) {
      dup.release();
      src = zip_source_filep_create(fp, 0, size, &zerr);
      if (src == nullptr) fclose(fp);
    }
  } else {
    // Passing 0 for freep means libzip never frees the buffer, so held must outlive the archive
    // built on it.
    auto [data, err] = readAll(f, static_cast<size_t>(size));
    if (!err) {
      held = std::move(data);
      src = zip_source_buffer_create(held.data(), held.size(), 0, &zerr);
    }
  }
  zip_error_fini(&zerr);
  return src;
}

}  // namespace

namespace {

// The bounded read behind both forms of readRegular: `li` is the status looked at first,
// `open` opens the same name without following links.
template <class Opener>
std::optional<std::string> readChecked(const fileInfo& li, const Opener& open, int64_t limit) {
  // A negative limit is clamped to zero, so only empty regular files can pass.
  if (limit < 0) limit = 0;
  // Links, directories, FIFOs and oversize files are turned away from the first status, before any
  // open.
  if (!li.isRegular() || li.size > limit) return std::nullopt;
  auto [f, oerr] = open();
  if (oerr) return std::nullopt;
  // Identity is compared only when both statuses carry system ids; otherwise a regular,
  // small-enough file is accepted.
  auto [fi, serr] = f->stat();
  // What was opened must be the regular file that was examined.
  if (serr || !fi.isRegular() || (li.hasSys && fi.hasSys && !li.sameFile(fi)) || fi.size > limit) {
    (void)f->close();
    return std::nullopt;
  }
  // At most one byte beyond the limit, which tells a file that grew past it.
  const size_t cap = static_cast<size_t>(limit) + 1;
  // Sized one past the stated size so the end-of-file read lands in the spare room, e.g. size 10
  // with limit 100 gives 11 bytes, 10 read, then 0. A file that grew doubles the buffer up to cap
  // 101, and 101 bytes read is refused.
  std::string out(std::min(static_cast<size_t>(fi.size) + 1, cap), '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) break;
      // Grows to at least 4096 or double, never beyond cap.
      out.resize(std::min(cap, std::max<size_t>(out.size() * 2, 4096)));
    }
    auto [n, rerr] = f->read(out.data() + got, out.size() - got);
    if (rerr) {
      (void)f->close();
      return std::nullopt;
    }
    if (n == 0) break;
    got += n;
  }
  (void)f->close();
  // Only a file that grew past the limit can get here with more than limit bytes.
  if (got > static_cast<size_t>(limit)) return std::nullopt;
  out.resize(got);
  return out;
}

}  // namespace

std::optional<std::string> readRegular(filesystem& fs, const std::string& path, int64_t limit) {
  auto [li, lerr] = fs.lstat(path);
  if (lerr) return std::nullopt;
  return readChecked(
      li, [&] { return fs.open(path, userOpenFlags); }, limit);
}

std::optional<std::string> readRegular(const walkEntry& e, int64_t limit) {
  const auto& [li, lerr] = e.info();
  if (lerr) return std::nullopt;
  return readChecked(
      li, [&] { return e.open(userOpenFlags); }, limit);
}

// An unreadable, non-regular or oversize file counts as having no marker.
bool hasMarker(run& r, const std::string& path, int64_t limit) {
  auto content = readRegular(*r.fs, path, limit);
  return content && markerIn(*content);
}

std::optional<std::string> findWPRoot(filesystem& fs, const std::string& path) {
  // The search climbs by text, which is the kernel's way only on a path that cleaning leaves
  // alone: after a link, ".." is the link target's parent, not the text's.
  if (cleanPath(path) != path) return std::nullopt;
  // The climb starts at the directory holding path, never at path itself.
  std::string dir = dirName(path);
  for (;;) {
    // stat follows links; wp-config.php may be of any type, while wp-includes must be a directory.
    if (!fs.stat(joinPath(dir, "wp-config.php")).second) return dir;
    auto [fi, err] = fs.stat(joinPath(dir, "wp-includes"));
    if (!err && fi.isDir()) return dir;
    // "." is where a relative path's climb ends; the parent == dir test stops a loop should
    // dirName return its input.
    if (dir == "/" || dir == ".") return std::nullopt;
    std::string parent = dirName(dir);
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// The archive name is the "zip" token plus ".zip", and the directory name is ".sc_" plus the "dir"
// token.
derivedNameSet derivedNames(std::string_view root) {
  return {derivedToken(root, "zip") + ".zip", ".sc_" + derivedToken(root, "dir")};
}

// When no root is found, the returned set holds empty names.
derivedNameSet derivedFor(run& r, const std::string& path) {
  auto root = findWPRoot(*r.fs, path);
  if (!root) return {};
  return derivedNames(*root);
}

bool hasDerivedName(run& r, char kind, const std::string& path) {
  const auto& s = sig();
  auto shape = s.derivedShape.find(kind);
  if (shape == s.derivedShape.end()) return false;
  // The shape first: it costs no look at the disk.
  const std::string base = baseName(path);
  // The last group is the token; for 'C' the first group is the label it must derive from, while
  // other kinds try every label listed for them.
  auto groups = groupsOf(*shape->second, base);
  if (groups.size() < 2) return false;
  auto root = findWPRoot(*r.fs, path);
  if (!root) return false;
  std::string_view token = groups.back();
  if (kind == 'C') return derivedToken(*root, groups[1]) == token;
  auto labels = s.derivedSuffixes.find(kind);
  if (labels == s.derivedSuffixes.end()) return false;
  for (const std::string& label : labels->second)
    if (derivedToken(*root, label) == token) return true;
  return false;
}

bool hasDerivedStorageName(run& r, const std::string& path) {
  const std::string base = baseName(path);
  // The first group must equal the token derived from the root with the label "oc".
  auto groups = groupsOf(sig().storageShape, base);
  if (groups.size() < 2) return false;
  auto root = findWPRoot(*r.fs, path);
  if (!root) return false;
  return derivedToken(*root, "oc") == groups[1];
}

std::optional<std::string> inflate(std::string_view bytes) {
  // The gzip magic bytes select gzip decoding (16 + MAX_WBITS); anything else is tried as raw
  // deflate with no header.
  const bool gz = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
                  static_cast<unsigned char>(bytes[1]) == 0x8b;
  z_stream zs{};
  if (inflateInit2(&zs, gz ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) return std::nullopt;
  // Ends the stream on every return path.
  struct ender {
    z_stream* z;
    ~ender() { inflateEnd(z); }
  } end{&zs};

  // One byte past the limit, so an output that overshoots is caught rather than cut to fit.
  const size_t cap = static_cast<size_t>(decodedPayloadLimit) + 1;
  std::string out;
  char buf[65536];
  size_t fed = 0;
  for (;;) {
    if (zs.avail_in == 0 && fed < bytes.size()) {
      // avail_in is a uInt, so input is fed in slices of at most 1 GiB.
      size_t chunk = std::min<size_t>(bytes.size() - fed, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      zs.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    // room is never zero: out stays at or below the limit here, one less than cap.
    const size_t room = std::min(sizeof buf, cap - out.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(room);
    int rc = ::inflate(&zs, Z_NO_FLUSH);
    out.append(buf, room - zs.avail_out);
    if (out.size() > static_cast<size_t>(decodedPayloadLimit)) return std::nullopt;
    if (rc == Z_STREAM_END) {
      // A gzip stream may hold further members; what follows must be one.
      if (gz && (zs.avail_in > 0 || fed < bytes.size())) {
        if (inflateReset(&zs) != Z_OK) return std::nullopt;
        continue;
      }
      break;
    }
    // Running out of room while all input is consumed means a truncated stream.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed >= bytes.size()) return std::nullopt;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
  }
  // Empty output is treated as not decoded.
  if (out.empty()) return std::nullopt;
  return out;
}

// Four tries in order, first success wins: compressed text as is, base64 of compressed data, then
// both again after a leading frame.
std::optional<std::string> decodedPayload(std::string_view content) {
  std::string_view text = trimSpace(content);
  if (auto out = inflate(text)) return out;
  if (auto decoded = decodeBase64(text))
    if (auto out = inflate(*decoded)) return out;
  re2::StringPiece frame;
  // With one slot and ANCHOR_START, frame receives the whole match at the start, and the remainder
  // follows it.
  if (sig().recordFrameRE.Match(text, 0, text.size(), RE2::ANCHOR_START, &frame, 1)) {
    std::string_view rest = text.substr(frame.size());
    if (auto out = inflate(rest)) return out;
    if (auto decoded = decodeBase64(rest))
      if (auto out = inflate(*decoded)) return out;
  }
  return std::nullopt;
}

bool hasEncodedMarker(std::string_view content) {
  auto payload = decodedPayload(content);
  return payload && markerIn(*payload);
}

zipResult zipVerdict(run& r, const std::string& path) {
  auto [li, lerr] = r.fs->lstat(path);
  if (lerr || !li.isRegular()) return zipResult::clean;
  // Too large is judged before opening; a file that is missing, not regular or swapped between the
  // two statuses counts as clean.
  if (li.size > zipScanMaxSize) return zipResult::notFullyInspected;
  auto [f, oerr] = r.fs->open(path, userOpenFlags);
  if (oerr) return zipResult::clean;
  auto [fi, serr] = f->stat();
  if (serr || !fi.isRegular() || (li.hasSys && fi.hasSys && !li.sameFile(fi)))
    return zipResult::clean;

  // Declared before the archive, which reads from it until it is discarded.
  std::string held;
  zip_source_t* src = archiveSource(*f, li.size, held);
  (void)f->close();
  if (src == nullptr) return zipResult::clean;
  zip_error_t zerr;
  zip_error_init(&zerr);
  std::unique_ptr<zip_t, zipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  zip_error_fini(&zerr);
  if (!za) {
    // A source that no archive took is still this function's to free; once zip_open_from_source
    // succeeds, zip_discard frees it.
    zip_source_free(src);
    return zipResult::clean;
  }

  // An error gives -1, the loop does not run, and the result is clean.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  int64_t allowance = zipScanTotalMax;
  std::string data;
  for (zip_int64_t i = 0; i < count; i++) {
    // Checked before each entry: at most zipMaxEntries entries, the byte allowance, and the run's
    // overall budget.
    if (i >= zipMaxEntries || allowance <= 0 || overBudget(r)) return zipResult::notFullyInspected;
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, zipFileCloser> entry(zip_fopen_index(za.get(), index, 0));
    if (!entry) return zipResult::notFullyInspected;
    // Each entry reads up to the smaller of the allowance and contentReadLimit; with 64 MiB
    // allowed, four full 16 MiB entries use it all and a fifth entry returns notFullyInspected.
    const size_t n = static_cast<size_t>(std::min<int64_t>(allowance, contentReadLimit));
    data.clear();
    bool readFailed = false;
    char buf[65536];
    while (data.size() < n) {
      zip_int64_t got = zip_fread(entry.get(), buf, std::min(sizeof buf, n - data.size()));
      if (got < 0) {
        readFailed = true;
        break;
      }
      if (got == 0) break;
      data.append(buf, static_cast<size_t>(got));
    }
    entry.reset();
    // A marker in partly read data still decides sc, ahead of the read failure.
    if (markerIn(data)) return zipResult::sc;
    if (readFailed) return zipResult::notFullyInspected;
    // Filling n may mean the entry was cut short; it counts as fully read unless its stated size
    // is larger.
    if (data.size() == n) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
          st.size > n)
        return zipResult::notFullyInspected;
    }
    // Only bytes actually read are charged.
    allowance -= static_cast<int64_t>(data.size());
  }
  return zipResult::clean;
}

void handleNamed(run& r, char kind, bool /*dir*/, const re2::RE2* /*pattern*/,
                 const std::string& reason, const std::string& path) {
  // The run's own file is never judged.
  if (!r.detect.self.empty() && path == r.detect.self) return;
  switch (kind) {
    case 'C':
    case 'G':
    case 'H':
    case 'X':
      if (hasDerivedName(r, kind, path)) return moveOut(r, path, reason + derivedSuffix);
      // For 'G' alone, a full-path match on dropperNameRE is enough, without content.
      if (kind == 'G' && RE2::PartialMatch(path, sig().dropperNameRE))
        return moveOut(r, path, reason);
      if (hasMarker(r, path, contentReadLimit)) return moveOut(r, path, reason + contentSuffix);
      r.lookalikes++;
      return;
    // Always moved; a derived name only changes the reason text.
    case 'D':
      if (baseName(path) == derivedFor(r, path).dir)
        return moveOut(r, path, reason + derivedSuffix);
      return moveOut(r, path, reason);
    case 'E': {
      if (hasDerivedStorageName(r, path)) return moveOut(r, path, reason + derivedSuffix);
      // One read serves both the plain and the encoded marker checks.
      auto content = readRegular(*r.fs, path, contentReadLimit);
      if (content && markerIn(*content)) return moveOut(r, path, reason + contentSuffix);
      if (content && hasEncodedMarker(*content)) return moveOut(r, path, reason + encodedSuffix);
      r.lookalikes++;
      return;
    }
    case 'Q': {
      auto [fi, err] = r.fs->stat(path);
      if (err) return;
      // stat follows links; a non-empty file is moved, an empty one removed.
      if (fi.size > 0) return moveOut(r, path, reason);
      return removeEmpty(r, path, reason);
    }
    case 'T': {
      auto [fi, err] = r.fs->stat(path);
      if (err) return;
      if (fi.size > 0) {
        if (hasMarker(r, path, contentReadLimit)) return moveOut(r, path, reason);
        r.lookalikes++;
        return;
      }
      // An empty file is removed only if isTempnamLeftover accepts its name.
      if (isTempnamLeftover(path)) return removeEmpty(r, path, reason);
      r.lookalikes++;
      return;
    }
    case 'Z': {
      // A derived archive name turns a partial inspection into a move.
      const bool derived = baseName(path) == derivedFor(r, path).archive;
      switch (zipVerdict(r, path)) {
        case zipResult::clean:
          r.lookalikes++;
          return;
        case zipResult::sc:
          return moveOut(r, path, derived ? zipDerivedMarker : reason);
        case zipResult::notFullyInspected:
          if (derived) return moveOut(r, path, zipDerivedPartial);
          // Recorded once: the path joins handled, so a later match writes no second row.
          if (isHandled(r, path)) return;
          r.quarantine.handled.insert(path);
          recordFrom(r, action::unscannable, zipUnscannableReason, path, path);
          r.detect.unscannable++;
          return;
      }
      // No verdict outside the three may fall through to the move below.
      return;
    }
    default:
      return moveOut(r, path, reason);
  }
}

}  // namespace ks
