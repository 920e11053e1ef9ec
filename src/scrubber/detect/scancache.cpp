#include "scrubber/detect/scancache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/detect/named.hpp"
#include "scrubber/detect/signatures.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/quarantine/sys.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

namespace {

constexpr char cacheMagic[8] = {'K', 'S', 'S', 'C', 'A', 'C', 'H', 'E'};
// The header: magic, format, reserved, rule digest, hash key, entry count; each field at its
// offset.
constexpr size_t formatAt = 8, digestAt = 16, keyAt = 48, countAt = 64, headerSize = 72;
constexpr size_t entrySize = 16;
constexpr size_t checksumSize = 32;
constexpr size_t ioChunk = 64 << 10;
constexpr int64_t sysctlLimit = 64;

// The top two bits of a value say what this run made of the entry; the value hash is the other
// 62 bits.
constexpr uint64_t valueMask = (uint64_t{1} << 62) - 1;
constexpr uint64_t confirmedBit = uint64_t{1} << 62;
constexpr uint64_t droppedBit = uint64_t{1} << 63;

struct entry {
  uint64_t key;
  uint64_t val;
};
static_assert(sizeof(entry) == entrySize);

// A growable array of entries in its own anonymous mapping: growing it moves pages rather than
// copying them (mremap), so a table of millions never needs room for two of itself.
class entryTable {
 public:
  entryTable() = default;
  ~entryTable() {
    if (data_ != nullptr) ::munmap(data_, cap_ * entrySize);
  }
  entryTable(const entryTable&) = delete;
  entryTable& operator=(const entryTable&) = delete;

  entry* data() { return data_; }
  size_t size() const { return size_; }
  entry& operator[](size_t i) { return data_[i]; }
  // Room for n entries in all; false when the system has no memory for it.
  bool reserve(size_t n) {
    if (n <= cap_) return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t bytes = (n * entrySize + page - 1) / page * page;
    void* p = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, cap_ * entrySize, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<entry*>(p);
    cap_ = bytes / entrySize;
    return true;
  }
  bool push(entry e) {
    if (size_ == cap_ && !reserve(std::max<size_t>(4096, cap_ + cap_ / 4))) return false;
    data_[size_++] = e;
    return true;
  }
  void resize(size_t n) { size_ = n; }

 private:
  entry* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// SipHash-2-4 under the cache's own key: the owners of the files never see it, so no one can
// make two stamps hash alike on purpose.
class keyedHash {
 public:
  keyedHash() {
    mac_ = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac_ != nullptr) ctx_ = EVP_MAC_CTX_new(mac_);
  }
  ~keyedHash() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  keyedHash(const keyedHash&) = delete;
  keyedHash& operator=(const keyedHash&) = delete;
  bool usable() const { return ctx_ != nullptr; }
  void setKey(const std::array<uint8_t, 16>& key) { key_ = key; }
  const std::array<uint8_t, 16>& key() const { return key_; }

  uint64_t operator()(char domain, uint64_t a, uint64_t b, uint64_t c = 0) {
    unsigned char in[1 + 24];
    in[0] = static_cast<unsigned char>(domain);
    std::memcpy(in + 1, &a, 8);
    std::memcpy(in + 9, &b, 8);
    std::memcpy(in + 17, &c, 8);
    size_t outLen = 8;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outLen),
                           OSSL_PARAM_END};
    unsigned char out[8] = {};
    size_t got = 0;
    if (EVP_MAC_init(ctx_, key_.data(), key_.size(), params) != 1 ||
        EVP_MAC_update(ctx_, in, sizeof in) != 1 || EVP_MAC_final(ctx_, out, &got, 8) != 1)
      return 0;  // never seen with a fetched SipHash; a zero only costs a read
    uint64_t v = 0;
    std::memcpy(&v, out, 8);
    return v;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  std::array<uint8_t, 16> key_{};
};

// Streaming SHA-256 with the raw digest, for the file's checksum.
class checksum {
 public:
  checksum() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~checksum() { EVP_MD_CTX_free(ctx_); }
  checksum(const checksum&) = delete;
  checksum& operator=(const checksum&) = delete;
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::array<uint8_t, 32> done() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string cachePath(const run& r) {
  return joinPath(r.opt.quarantine, scanCacheName);
}

int64_t toNs(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t timeNs(timePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<int64_t> readVMSetting(const std::string& name) {
  // A named variable, not a structured binding: the read's lambda captures it.
  auto opened = sysOpen("/proc/sys/vm/" + name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  const uniqueFd& fd = opened.first;
  if (opened.second != 0) return std::nullopt;
  char buf[sysctlLimit];
  ssize_t n = retryEintr([&] { return ::read(fd.get(), buf, sizeof buf - 1); });
  if (n <= 0) return std::nullopt;
  int64_t v = 0;
  if (!parseInt64(trimSpace(std::string_view(buf, static_cast<size_t>(n))), v) || v < 0)
    return std::nullopt;
  return v;
}

}  // namespace

// What the run holds of the cache: the entries read back (sorted, with what this run made of
// each), those it added, and the key their hashes were made with.
struct scanCache {
  entryTable table;
  size_t loaded = 0;  // table[0, loaded) is the cache read back, sorted by key
  keyedHash hash;
  std::optional<duration> horizon;
  int64_t kept = 0;     // entries confirmed or added: what the next cache holds at least
  bool lookups = true;  // false with --full-scan: this run reads everything

  uint64_t keyOf(const fileStamp& s) { return hash('K', s.dev, s.ino); }
  uint64_t valueOf(const fileStamp& s) {
    return hash('V', static_cast<uint64_t>(s.size), static_cast<uint64_t>(s.mtimeNs),
                static_cast<uint64_t>(s.ctimeNs)) &
           valueMask;
  }
  entry* find(uint64_t key) {
    entry* first = table.data();
    entry* last = first + loaded;
    entry* at =
        std::lower_bound(first, last, key, [](const entry& e, uint64_t k) { return e.key < k; });
    return at != last && at->key == key ? at : nullptr;
  }
};

fileStamp stampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), toNs(st.st_mtim), toNs(st.st_ctim)};
}

bool cachedFilesystem(int64_t fsType) {
  switch (static_cast<uint32_t>(fsType)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

namespace slots {
std::function<std::optional<int64_t>(const std::string& name)> vmSetting = readVMSetting;
}  // namespace slots

std::optional<duration> writebackHorizon() {
  auto expire = slots::vmSetting("dirty_expire_centisecs");
  auto writeback = slots::vmSetting("dirty_writeback_centisecs");
  if (!expire || !writeback || *writeback == 0) return std::nullopt;
  // Each is bounded far below what could overflow; saturating all the same.
  const duration d =
      mulSat(std::chrono::milliseconds(10),
             std::min<int64_t>(*expire, INT32_MAX) + std::min<int64_t>(*writeback, INT32_MAX));
  return std::max(d, duration(scanCacheSettle));
}

namespace {

// Reads the cache file back into `c`; an error says why it is not used.
error loadCache(run& r, scanCache& c) {
  const std::string path = cachePath(r);
  auto [dir, derr] = openDirNoFollow(r.opt.quarantine);
  if (derr) return derr;
  // Named variables, not structured bindings: the reads' lambdas capture them.
  auto opened = sysOpenat(dir.get(), scanCacheName, fileNoFollowFlags, 0);
  const uniqueFd& fd = opened.first;
  const int oerr = opened.second;
  if (oerr != 0) return pathError("open", path, oerr);
  struct stat st {};
  if (sysFstat(fd.get(), st) != 0) return pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return error::make("not a regular file");
  if (st.st_uid != 0) return error::make("not root's");
  if ((st.st_mode & 022) != 0) return error::make("writable by its group or others");
  const uint64_t most = static_cast<uint64_t>(r.detect.scanCacheMax);
  if (static_cast<uint64_t>(st.st_size) < headerSize + checksumSize)
    return error::make("truncated");

  checksum sum;
  auto readFull = [&](void* p, size_t n) -> error {
    size_t got = 0;
    while (got < n) {
      ssize_t k =
          retryEintr([&] { return ::read(fd.get(), static_cast<char*>(p) + got, n - got); });
      if (k < 0) return pathError("read", path, errno);
      if (k == 0) return error::make("truncated");
      got += static_cast<size_t>(k);
    }
    sum.update(p, n);
    return error();
  };
  unsigned char h[headerSize];
  if (error err = readFull(h, headerSize)) return err;
  uint32_t format = 0;
  uint64_t count = 0;
  std::memcpy(&format, h + formatAt, 4);
  std::memcpy(&count, h + countAt, 8);
  if (std::memcmp(h, cacheMagic, sizeof cacheMagic) != 0) return error::make("not a scan cache");
  if (format != scanCacheFormat) return error::make(fmt::format("format {} unknown", format));
  const std::array<uint8_t, 32> rules = signatureDigest();
  if (std::memcmp(h + digestAt, rules.data(), rules.size()) != 0)
    return error::make("made under other signatures or another version");
  if (count > most) return error::make(fmt::format("more than {} entries", most));
  if (static_cast<uint64_t>(st.st_size) != headerSize + count * entrySize + checksumSize)
    return error::make("truncated or of the wrong size");
  std::array<uint8_t, 16> key{};
  std::memcpy(key.data(), h + keyAt, key.size());

  if (!c.table.reserve(count)) return error::make("no memory for its entries");
  size_t done = 0;
  while (done < count) {
    const size_t n = std::min<size_t>(count - done, ioChunk / entrySize);
    if (error err = readFull(c.table.data() + done, n * entrySize)) return err;
    done += n;
  }
  std::array<uint8_t, 32> want = sum.done();
  unsigned char have[checksumSize];
  size_t got = 0;
  while (got < checksumSize) {
    ssize_t k = retryEintr([&] { return ::read(fd.get(), have + got, checksumSize - got); });
    if (k <= 0) return error::make("truncated");
    got += static_cast<size_t>(k);
  }
  if (std::memcmp(have, want.data(), checksumSize) != 0) return error::make("checksum mismatch");
  for (size_t i = 0; i < count; ++i) {
    entry& e = c.table[i];
    // Strictly ascending keys with clear state bits: what this program writes.
    if ((e.val & ~valueMask) != 0 || (i > 0 && c.table[i - 1].key >= e.key))
      return error::make("entries out of order");
  }
  c.table.resize(count);
  c.loaded = count;
  c.hash.setKey(key);
  return error();
}

}  // namespace

void openScanCache(run& r) {
  r.detect.cache.reset();
  if (r.detect.scanCacheMax <= 0 || !r.fs->isOS()) return;
  auto c = std::make_shared<scanCache>();
  if (!c->hash.usable()) {
    vlogf(r, "  scan cache off: this OpenSSL has no SipHash");
    return;
  }
  c->horizon = writebackHorizon();
  if (!c->horizon)
    vlogf(r, "  scan cache: periodic write-back is off or unknown, no verdict is kept");
  c->lookups = !r.opt.fullScan;
  if (c->lookups) {
    if (error err = loadCache(r, *c)) {
      if (!is(err, ENOENT))
        vlogf(r, "  scan cache {} ignored ({}); every file is read", quote(cachePath(r)),
              err.text());
      c = std::make_shared<scanCache>();
      c->horizon = writebackHorizon();
      c->lookups = false;
    }
  }
  // Nothing to look up and nothing to keep: the scan reads as it would without a cache.
  if (c->loaded == 0 && (!r.apply || !c->horizon)) return;
  if (c->loaded == 0) {
    std::array<uint8_t, 16> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      vlogf(r, "  scan cache off: no random key");
      return;
    }
    c->hash.setKey(key);
  }
  r.detect.cache = std::move(c);
}

markerRead readForMarkers(run& r, const walkEntry& e, int64_t limit) {
  scanCache* c = r.detect.cache.get();
  if (c == nullptr) return {readRegular(e, limit)};
  const auto& [li, lerr] = e.info();
  if (lerr || !li.isRegular() || li.size > limit) return {};
  auto opened = e.open(fileNoFollowFlags);
  if (opened.second) return {};
  std::unique_ptr<file>& f = opened.first;  // named: the calls' lambdas below capture it
  struct stat st {};
  if (f->fd() < 0 || sysFstat(f->fd(), st) != 0) {
    (void)f->close();
    return {readRegular(e, limit)};
  }
  // What was opened must be the regular file the walk examined.
  if (!S_ISREG(st.st_mode) || st.st_size > limit ||
      (li.hasSys && (li.dev != st.st_dev || li.ino != st.st_ino))) {
    (void)f->close();
    return {};
  }
  const fileStamp before = stampOf(st);
  struct statfs sf {};
  const bool cached = retryEintr([&] { return ::fstatfs(f->fd(), &sf); }) == 0 &&
                      cachedFilesystem(static_cast<int64_t>(sf.f_type));
  if (cached && c->lookups && c->loaded > 0) {
    if (entry* at = c->find(c->keyOf(before))) {
      if ((at->val & droppedBit) == 0 && (at->val & valueMask) == c->valueOf(before)) {
        if ((at->val & confirmedBit) == 0) ++c->kept;
        at->val |= confirmedBit;
        ++r.detect.notReread;
        (void)f->close();
        return {std::nullopt, true, std::nullopt};
      }
      // Changed since its verdict: not kept, unless this reading gives it a new one.
      if ((at->val & confirmedBit) != 0) --c->kept;
      at->val = (at->val & valueMask) | droppedBit;
    }
  }
  // One byte past the limit tells a file that grew since the look.
  auto [data, rerr] = readAll(*f, static_cast<size_t>(limit) + 1);
  markerRead out;
  if (!rerr && data.size() <= static_cast<size_t>(limit)) {
    out.content = std::move(data);
    struct stat after {};
    if (cached && sysFstat(f->fd(), after) == 0 && stampOf(after) == before) out.stamp = before;
  }
  (void)f->close();
  return out;
}

void keepCleanVerdict(run& r, const fileStamp& s) {
  scanCache* c = r.detect.cache.get();
  // A dry run writes no cache, so it keeps nothing either.
  if (c == nullptr || !r.apply || !c->horizon) return;
  const int64_t now = timeNs(r.now);
  const int64_t horizonNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(*c->horizon).count();
  const int64_t settleNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(scanCacheSettle).count();
  // The status must be older than the write-back horizon: a change still in the page cache
  // could be lost in a crash and leave other bytes under a stamp taken for these.
  if (s.ctimeNs >= now - horizonNs) return;
  // A time within the last minute may be shared by a write that came right after the read.
  if (s.mtimeNs >= now - settleNs || s.ctimeNs >= now - settleNs) return;
  const uint64_t key = c->keyOf(s);
  const uint64_t val = c->valueOf(s) | confirmedBit;
  if (entry* at = c->find(key)) {
    if ((at->val & confirmedBit) == 0) {
      if (c->kept >= r.detect.scanCacheMax) return;
      ++c->kept;
    }
    at->val = val;
    return;
  }
  if (c->kept >= r.detect.scanCacheMax) return;
  if (c->table.push({key, val})) ++c->kept;
}

namespace {

// The entries the next run gets, sorted by key, in the table itself: confirmed ones, and with
// `keepUnseen` the old ones this run never looked at. A key met twice (two links to one file
// count once; two files whose identities hash alike are both read again) keeps no entry unless
// every copy agrees.
void settle(scanCache& c, bool keepUnseen, int64_t most) {
  entryTable& t = c.table;
  size_t w = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const entry e = t[i];
    const bool confirmed = (e.val & confirmedBit) != 0;
    const bool unseen = i < c.loaded && (e.val & (confirmedBit | droppedBit)) == 0;
    if (confirmed || (keepUnseen && unseen)) t[w++] = {e.key, e.val & valueMask};
  }
  t.resize(w);
  std::sort(t.data(), t.data() + w, [](const entry& a, const entry& b) {
    return a.key != b.key ? a.key < b.key : a.val < b.val;
  });
  size_t out = 0;
  for (size_t i = 0; i < w;) {
    size_t j = i + 1;
    bool agree = true;
    while (j < w && t[j].key == t[i].key) agree = agree && t[j++].val == t[i].val;
    if (agree && static_cast<int64_t>(out) < most) t[out++] = t[i];
    i = j;
  }
  t.resize(out);
  c.loaded = 0;
}

error writeEntries(run& r, scanCache& c) {
  const std::string path = cachePath(r);
  const std::string tmpName = std::string(scanCacheName) + ".tmp";
  const std::string tmpPath = joinPath(r.opt.quarantine, tmpName);
  auto dirOpened = openDirNoFollow(r.opt.quarantine);
  const uniqueFd& dir = dirOpened.first;
  if (dirOpened.second) return dirOpened.second;
  // A leftover of a run that died while writing; the directory is root's alone.
  (void)sysUnlinkat(dir.get(), tmpName, 0);
  auto created =
      sysOpenat(dir.get(), tmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  uniqueFd& fd = created.first;
  const int oerr = created.second;
  if (oerr != 0) return pathError("create", tmpPath, oerr);
  auto abandon = [&](error err) {
    (void)sysUnlinkat(dir.get(), tmpName, 0);
    return err;
  };
  if (sysFchmod(fd.get(), 0600) != 0) return abandon(pathError("chmod", tmpPath, errno));

  checksum sum;
  std::vector<unsigned char> buf;
  buf.reserve(ioChunk);
  auto flush = [&]() -> error {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t k =
          retryEintr([&] { return ::write(fd.get(), buf.data() + done, buf.size() - done); });
      if (k < 0) return pathError("write", tmpPath, errno);
      done += static_cast<size_t>(k);
    }
    buf.clear();
    return error();
  };
  auto put = [&](const void* p, size_t n) -> error {
    sum.update(p, n);
    const auto* b = static_cast<const unsigned char*>(p);
    buf.insert(buf.end(), b, b + n);
    return buf.size() >= ioChunk ? flush() : error();
  };
  unsigned char h[headerSize] = {};
  const uint64_t count = c.table.size();
  std::memcpy(h, cacheMagic, sizeof cacheMagic);
  std::memcpy(h + formatAt, &scanCacheFormat, 4);
  const std::array<uint8_t, 32> rules = signatureDigest();
  std::memcpy(h + digestAt, rules.data(), rules.size());
  std::memcpy(h + keyAt, c.hash.key().data(), 16);
  std::memcpy(h + countAt, &count, 8);
  if (error err = put(h, headerSize)) return abandon(err);
  for (size_t i = 0; i < count; ++i)
    if (error err = put(&c.table[i], entrySize)) return abandon(err);
  const std::array<uint8_t, 32> digest = sum.done();
  buf.insert(buf.end(), digest.begin(), digest.end());
  if (error err = flush()) return abandon(err);
  if (error err = slots::syncFile(fd.get())) return abandon(error::wrap(tsvEscape(tmpPath), err));
  if (fd.close() != 0) return abandon(pathError("close", tmpPath, errno));
  if (retryEintr(
          [&] { return ::renameat(dir.get(), tmpName.c_str(), dir.get(), scanCacheName); }) != 0)
    return abandon(pathError("rename", path, errno));
  if (error err = slots::syncFile(dir.get())) return error::wrap(tsvEscape(r.opt.quarantine), err);
  return error();
}

}  // namespace

void writeScanCache(run& r, bool everyFileReached) {
  scanCache* c = r.detect.cache.get();
  if (c == nullptr || !r.apply) return;
  settle(*c, !everyFileReached && c->lookups, r.detect.scanCacheMax);
  if (error err = writeEntries(r, *c))
    vlogf(r, "  could not record the scan cache: {}", err.text());
  else
    vlogf(r, "  scan cache: {} clean verdict(s) kept for the next run", c->table.size());
}

}  // namespace ks
