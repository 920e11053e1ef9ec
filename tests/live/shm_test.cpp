#include "scrubber/live/shm.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/digest.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/live/procs.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/run.hpp"
#include "support/memfs.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::tempDir;
using test::testRun;
using test::testUser;
using namespace std::literals;

const std::string payload = "<?php /* SC_CORE_BOOT_VER */ eval($x); ?>";
const std::string plainPHP = "<?php echo 'hello'; ?>";

std::string frame(std::string_view body, bool useMD5 = false, std::string lenText = "") {
  std::string digest;
  if (useMD5) {
    auto d = md5(body);
    digest = hexEncode(d.data(), d.size());
  } else {
    digest = sha256Hex(body);
  }
  if (lenText.empty()) lenText = std::to_string(body.size());
  return "SCSHM1:" + lenText + ":" + digest + "\n" + std::string(body);
}

std::string padded(std::string s, size_t n) {
  s.resize(n, '\0');
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(examineSegment, verdicts) {
  const std::string good = frame(payload);
  const std::string goodMD5 = frame(payload, true);
  std::string dirtyPad = padded(good, 4096);
  dirtyPad[3000] = 'x';
  std::string upperDigest =
      "SCSHM1:" + std::to_string(payload.size()) + ":" + upper(sha256Hex(payload)) + "\n" + payload;
  std::string wrongDigest = good;
  wrongDigest[good.size() - 2] ^= 1;
  // A header that lies about its length: the digest covers a prefix, the rest follows it.
  std::string shortLie = frame(payload.substr(0, 10)) + payload.substr(10);
  std::string longLie = frame(payload, false, std::to_string(payload.size() + 100));
  std::string rawWithZero = payload;
  rawWithZero[8] = '\0';
  // A zero byte ahead of the marker hides it from no one: PHP reads on, and so do the markers.
  const std::string markerAfterZero = "<?php echo 1;" + std::string(1, '\0') + payload.substr(5);
  std::string dirtyEnd = padded(good, (16 << 20) + 100);
  dirtyEnd[(16 << 20) - 1] = 'x';
  std::string markerPastHead = padded(plainPHP, (16 << 20) + 4096) + payload;
  const std::string sc = "SCSHM1 header, invalid frame or checksum";
  struct testCase {
    const char* name;
    std::string bytes;
    bool sc, forged;
    std::string framing;
    std::string data;
  } cases[] = {
      {"sha256 frame", padded(good, 4096), true, false, "SCSHM1 sha256", good},
      {"md5 frame", padded(goodMD5, 4096), true, false, "SCSHM1 md5", goodMD5},
      {"frame to the last byte", good, true, false, "SCSHM1 sha256", good},
      {"nine length digits", frame(payload, false, "0000000" + std::to_string(payload.size())),
       true, false, "SCSHM1 sha256",
       frame(payload, false, "0000000" + std::to_string(payload.size()))},
      {"dirty padding", dirtyPad, false, true, sc, ""},
      {"upper-case digest", padded(upperDigest, 4096), false, true, sc, ""},
      {"wrong digest", wrongDigest, false, true, sc, ""},
      {"length 0", padded(frame("", false, "0"), 4096), false, true, sc, ""},
      {"ten length digits", frame(payload, false, "00000000" + std::to_string(payload.size())),
       false, true, sc, ""},
      {"length beyond the segment", longLie, false, true, sc, ""},
      {"length short of the payload", padded(shortLie, 4096), false, true, sc, ""},
      {"header missing", padded("SCSHM1:garbage\n" + payload, 4096), false, true, sc, ""},
      {"no marker in the payload", padded(frame(plainPHP), 4096), false, true,
       "SCSHM1 frame, payload without SC markers", ""},
      {"exactly 16 MiB", padded(good, 16 << 20), true, false, "SCSHM1 sha256", good},
      {"one byte over 16 MiB", padded(good, (16 << 20) + 1), true, false, "SCSHM1 sha256", good},
      {"frame with dirt at the end of the first 16 MiB", dirtyEnd, false, true, sc, ""},
      {"raw PHP", padded(payload, 4096), true, false, "raw PHP", payload},
      {"raw PHP unpadded", payload, true, false, "raw PHP", payload},
      {"raw PHP with an inner zero", padded(rawWithZero, 4096), true, false, "raw PHP",
       rawWithZero},
      {"marker after a zero byte", padded(markerAfterZero, 4096), true, false, "raw PHP",
       markerAfterZero},
      {"raw PHP without marker", padded(plainPHP, 4096), false, false, "", ""},
      {"raw PHP over 16 MiB", padded(payload, (16 << 20) + 1), true, false, "raw PHP", payload},
      // Only the first 16 MiB are judged: a marker past them does not make the segment SC.
      {"marker past the first 16 MiB", markerPastHead, false, false, "", ""},
      {"capital PHP tag", padded("<?PHP" + payload.substr(5), 4096), false, false, "", ""},
      {"zeros", std::string(4096, '\0'), false, false, "", ""},
      {"short header text", "SCSHM1", false, false, "", ""},
      {"empty", "", false, false, "", ""},
  };
  for (const auto& c : cases) {
    shmVerdict v = examineSegment(c.bytes);
    EXPECT_EQ(v.sc, c.sc) << c.name;
    EXPECT_EQ(v.forged, c.forged) << c.name;
    EXPECT_EQ(v.framing, c.framing) << c.name;
    EXPECT_TRUE(v.data == c.data) << c.name;
    EXPECT_FALSE(v.partial) << c.name;
  }
}

// An SC verdict of the first 16 MiB stands only when the rest of the segment is known to be
// zero; otherwise the segment is neither SC nor forged, and the note says why.
TEST(examineSegment, whatFollowsTheFirst16MiB) {
  const std::string head = padded(frame(payload), 16 << 20);
  const std::string raw = padded(payload, 16 << 20);
  const std::string forged = padded(frame(payload, false, "1"), 16 << 20);
  struct testCase {
    shmTail tail;
    std::string note;
  } cases[] = {
      {shmTail::zero, ""},
      {shmTail::nonZero, "non-zero bytes beyond the first 16 MiB: not backed up whole"},
      {shmTail::unread,
       "more than 64 MiB of allocated pages beyond the first 16 MiB, not all checked: not "
       "backed up whole"},
      {shmTail::unknown, "bytes beyond the first 16 MiB could not be checked: not backed up whole"},
  };
  for (const auto& c : cases) {
    const bool whole = c.tail == shmTail::zero;
    for (const std::string* bytes : {&head, &raw}) {
      shmVerdict v = examineSegment(*bytes, c.tail);
      EXPECT_EQ(v.sc, whole) << c.note;
      EXPECT_FALSE(v.forged) << c.note;
      EXPECT_EQ(v.partial, !whole) << c.note;
      EXPECT_EQ(v.framing, bytes == &head ? "SCSHM1 sha256" : "raw PHP") << c.note;
      EXPECT_EQ(v.notWhole, c.note);
      EXPECT_EQ(v.data.empty(), !whole) << c.note;
    }
    // What is not SC by its head is not made so by its tail.
    shmVerdict f = examineSegment(forged, c.tail);
    EXPECT_TRUE(f.forged && !f.sc && !f.partial && f.notWhole.empty()) << c.note;
    shmVerdict plain = examineSegment(padded(plainPHP, 16 << 20), c.tail);
    EXPECT_TRUE(!plain.sc && !plain.forged && !plain.partial) << c.note;
  }

  // The whole-content form finds the tail in the bytes: one byte at 18 MiB of a 20 MiB segment.
  std::string big = padded(frame(payload), 20 << 20);
  EXPECT_TRUE(examineSegment(big).sc);
  big[18 << 20] = 1;
  shmVerdict v = examineSegment(big);
  EXPECT_TRUE(v.partial && !v.sc && !v.forged);
  EXPECT_EQ(v.notWhole, cases[1].note);
  EXPECT_EQ(tailOf(std::string(100, '\0')), shmTail::zero);
  EXPECT_EQ(tailOf(""), shmTail::zero);
}

TEST(parseFrame, lengthAndPayload) {
  std::string f = frame(payload, true);
  frameSpan span = frameLength(f.substr(0, 60));  // only the header is needed
  EXPECT_TRUE(span.found);
  EXPECT_EQ(span.total, f.size());
  EXPECT_FALSE(frameLength(frame("", false, "0")).found);
  EXPECT_FALSE(frameLength("SCSHM1:5:abc\n").found);

  std::string withPadding = f + std::string(10, '\0');
  parsedFrame pf = parseFrame(withPadding);
  EXPECT_TRUE(pf.valid);
  EXPECT_EQ(pf.payload, payload);
  EXPECT_EQ(pf.digest, "md5");
  EXPECT_FALSE(parseFrame(f.substr(0, f.size() - 1)).valid);  // payload cut short
  EXPECT_FALSE(parseFrame(f + "\x01").valid);
}

TEST(listShm, creatorColumnsAndKeys) {
  test::memFilesystem fs;
  fs.put("/proc/sysvipc/shm",
         "       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  "
         "cgid      atime      dtime      ctime                   rss                  swap\n"
         "         0         17   600                  4096  100   101      2  4242424 5  0  0 1 2 "
         "3 4096 0\n"
         "        -1         18   600                  4096  100   101      0  0  0  4242425 7 1 "
         "2 3 4096 0\n"
         "1234567890         19   600                  4096  100   101      1  0  0  0 0\n"
         "       abc         20   600                  4096  100   101      1  0  0  0 0\n"
         "         5         21   600                  4096  100   101      1  0  0  0\n"
         "\n");
  auto list = listShm(fs, "/proc/sysvipc/shm");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Key, "0x0");
  EXPECT_EQ(list[0].ID, 17);
  EXPECT_EQ(list[0].Nattch, 2);
  // The current owner (4242424) is not the creator (root).
  EXPECT_EQ(list[0].UID, 0);
  EXPECT_EQ(list[0].GID, 0);
  EXPECT_EQ(list[0].Owner, "root");
  EXPECT_EQ(list[1].Key, "0xffffffff");
  EXPECT_EQ(list[1].UID, 4242425);
  EXPECT_EQ(list[1].GID, 7);
  EXPECT_EQ(list[1].Owner, "4242425");
  EXPECT_EQ(list[2].Key, "0x499602d2");
  EXPECT_TRUE(listShm(fs, "/missing").empty());
}

// A real segment, created by `u` (or root), removed at scope exit whatever happened to it.
class segment {
 public:
  segment(std::string_view content, size_t size, const testUser* u = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (u != nullptr &&
          (::setgroups(0, nullptr) != 0 || ::setgid(u->gid()) != 0 || ::setuid(u->uid()) != 0))
        _exit(2);
      int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      _exit(::write(fds[1], &id, sizeof id) == sizeof id ? 0 : 3);
    }
    ::close(fds[1]);
    if (::read(fds[0], &id_, sizeof id_) != sizeof id_) id_ = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (id_ < 0) return;
    void* p = ::shmat(id_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) std::abort();
    std::memcpy(p, content.data(), std::min(content.size(), size));
    ::shmdt(p);
  }
  ~segment() { (void)::shmctl(id_, IPC_RMID, nullptr); }
  segment(const segment&) = delete;
  segment& operator=(const segment&) = delete;
  int id() const { return id_; }
  // Writes `bytes` at `off`, as the segment's owner would (the pages written are allocated).
  void write(size_t off, std::string_view bytes) const {
    void* p = ::shmat(id_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) std::abort();
    std::memcpy(static_cast<char*>(p) + off, bytes.data(), bytes.size());
    ::shmdt(p);
  }
  bool exists() const {
    struct shmid_ds ds {};
    return ::shmctl(id_, IPC_STAT, &ds) == 0;
  }
  uint64_t nattch() const {
    struct shmid_ds ds {};
    return ::shmctl(id_, IPC_STAT, &ds) == 0 ? ds.shm_nattch : 0;
  }

 private:
  int id_ = -1;
};

// Another process attached to a segment until scope exit.
class attacher {
 public:
  explicit attacher(int shmid) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      char ok = ::shmat(shmid, nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1) ? 1 : 0;
      (void)::write(fds[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    attached_ = ::read(fds[0], &ok, 1) == 1 && ok == 1;
    ::close(fds[0]);
  }
  ~attacher() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  attacher(const attacher&) = delete;
  attacher& operator=(const attacher&) = delete;
  bool attached() const { return attached_; }

 private:
  pid_t pid_ = -1;
  bool attached_ = false;
};

// An attachment of this process, detached at scope exit.
struct ownAttachment {
  void* addr = reinterpret_cast<void*>(-1);
  void attach(int id) { addr = ::shmat(id, nullptr, SHM_RDONLY); }
  ~ownAttachment() {
    if (addr != reinterpret_cast<void*>(-1)) ::shmdt(addr);
  }
};

TEST(captureSegment, attachedUntilReleased) {
  std::string f = frame(payload, true);
  segment seg(f, 8192);
  ASSERT_GE(seg.id(), 0);
  {
    captureResult cr = captureSegment(seg.id());
    ASSERT_FALSE(cr.err) << cr.err.text();
    EXPECT_TRUE(cr.cap.sc);
    EXPECT_EQ(cr.cap.framing, "SCSHM1 md5");
    EXPECT_TRUE(cr.cap.data == f);
    EXPECT_EQ(cr.cap.ident.size, 8192u);
    EXPECT_EQ(seg.nattch(), 1u);
    cr.cap.release();
    EXPECT_EQ(seg.nattch(), 0u);
    cr.cap.release();  // a second call is a no-op
  }
  {
    captureResult cr = captureSegment(seg.id());
    ASSERT_FALSE(cr.err);
  }  // going out of scope detaches too
  EXPECT_EQ(seg.nattch(), 0u);

  captureResult gone = captureSegment(0x7ffffff0);
  EXPECT_TRUE(is(gone.err, EINVAL) || is(gone.err, EIDRM)) << gone.err.text();
}

// Marked for removal during the attach, the segment stays while attached: it is judged, and the
// capture says it is marked.
TEST(captureSegment, removalDuringTheAttachIsAMark) {
  segment seg(frame(payload), 4096);
  ASSERT_GE(seg.id(), 0);
  auto realAttach = slots::shmAttach;
  slotGuard g(slots::shmAttach, [&](int64_t id) {
    shmAttachment at = realAttach(id);
    ::shmctl(static_cast<int>(id), IPC_RMID, nullptr);  // someone else removes it meanwhile
    return at;
  });
  captureResult cr = captureSegment(seg.id());
  ASSERT_FALSE(cr.err) << cr.err.text();
  EXPECT_TRUE(cr.cap.ident.dest);
  EXPECT_TRUE(cr.cap.sc);
  cr.cap.release();
  EXPECT_FALSE(seg.exists());  // nothing stayed attached, so the kernel destroyed it
}

// Another incarnation under the same id (another ctime) is a change, and nothing stays attached.
TEST(captureSegment, anotherIncarnationIsAChange) {
  segment seg(frame(payload), 4096);
  int calls = 0;
  auto realStat = slots::shmStat;
  slotGuard g(slots::shmStat, [&](int64_t id) {
    auto res = realStat(id);
    if (++calls == 2) res.first.ctime++;
    return res;
  });
  captureResult cr = captureSegment(seg.id());
  EXPECT_TRUE(is(cr.err, errShmChanged)) << cr.err.text();
  EXPECT_EQ(cr.err.text(), "segment identity changed while attaching");
  EXPECT_EQ(seg.nattch(), 0u);
}

TEST(captureSegment, statAfterTheAttachFailing) {
  segment seg(frame(payload), 4096);
  int calls = 0;
  auto realStat = slots::shmStat;
  slotGuard g(slots::shmStat, [&](int64_t id) -> std::pair<shmIdentity, error> {
    if (++calls == 2) return {shmIdentity{}, error::fromErrno(EACCES)};
    return realStat(id);
  });
  captureResult cr = captureSegment(seg.id());
  EXPECT_EQ(cr.err.text(), "permission denied");
  EXPECT_EQ(seg.nattch(), 0u);
}

// Drops from this process's effective set what /proc/self/map_files asks of an opener:
// CAP_SYS_ADMIN and CAP_CHECKPOINT_RESTORE (40, which older headers lack).
bool dropMapFilesCapabilities() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SYS_ADMIN);
  data[1].effective &= ~(1u << (40 - 32));
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// Where the segment's file cannot be opened, the first 16 MiB are read in the mapping and
// nothing beyond them: a larger segment's rest cannot be checked, so its SC content is not
// taken whole.
TEST(captureSegment, withoutTheMapFile) {
  segment small(frame(payload), 4096);
  segment big(frame(payload), 20 << 20);
  ASSERT_GE(small.id(), 0);
  ASSERT_GE(big.id(), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "capset failed";
    if (dropMapFilesCapabilities()) {
      out.clear();
      for (int id : {small.id(), big.id()}) {
        captureResult cr = captureSegment(id);
        out += fmt::format("{}|{}|{}|{}|{}\n", cr.err.text(), cr.cap.sc, cr.cap.partial,
                           cr.cap.framing, cr.cap.notWhole);
      }
    }
    _exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, k);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out,
            "|true|false|SCSHM1 sha256|\n"
            "|false|true|SCSHM1 sha256|bytes beyond the first 16 MiB could not be checked: not "
            "backed up whole\n");
  EXPECT_EQ(small.nattch(), 0u);
  EXPECT_EQ(big.nattch(), 0u);
}

// Segments of the test user in the real kernel; only that user is enabled for clean-up, so
// whatever else this host holds gets at most a refusal row.
struct shmFixture : ::testing::Test {
  testUser u{test::userForThisTest("ksshm")};
  tempDir tmp;
  std::unique_ptr<testRun> tr;

  void start(bool apply = true) {
    tr = std::make_unique<testRun>(tmp.path(), apply);
    tr->r.opt.verbose = true;
    tr->r.gate->globalAction = "ignore";
    tr->r.gate->cache[u.name()] = "cleanup";
  }
  shmSegment listed(const segment& s) {
    for (auto& seg : listShm(*tr->r.fs, "/proc/sysvipc/shm"))
      if (seg.ID == s.id()) return seg;
    ADD_FAILURE() << "shmid " << s.id() << " not listed";
    return shmSegment{};
  }
  std::string rows() const { return tr->manifestText().substr(manifestHeader().size() + 1); }
  std::string blobFor(std::string_view data) const {
    return blobPathFor(tr->r.runDir, sha256Hex(data));
  }
  // The segment reason of a segment of this fixture's user.
  std::string reason(const char* framing, int nattch = 0,
                     const char* kind = "SCSHM1 segment") const {
    return fmt::format("{} key=0x0 owner={} nattch={} [{}]", kind, u.name(), nattch, framing);
  }
  static std::string bare(const std::string& act, const std::string& reason, int id) {
    return fmt::format("{}\t{}\tshmid={}\t-\t-\t-\t-\t-\t-\t-\n", act, reason, id);
  }
};

TEST_F(shmFixture, verifiedFrameIsBackedUpAndRemoved) {
  const std::string f = frame(payload);
  segment s(f, 8192, &u);
  ASSERT_GE(s.id(), 0);
  start();
  shmSegment seg = listed(s);
  EXPECT_EQ(seg.UID, u.uid());
  EXPECT_EQ(seg.Owner, u.name());
  cleanSegment(tr->r, seg);
  EXPECT_TRUE(tr->r.errs.empty()) << tr->out.str();
  EXPECT_FALSE(s.exists());
  std::string blob = blobFor(f);
  EXPECT_TRUE(test::readFile(blob) == f);  // header and payload, no padding
  EXPECT_EQ(rows(), fmt::format("shm-removed\t{}\tshmid={}\t{}\t{}\t{}\t{}\t0600\t{}\t{}\n",
                                reason("SCSHM1 sha256"), s.id(), sha256Hex(f), u.name(), u.uid(),
                                u.gid(), f.size(), blob));
  EXPECT_EQ(tr->r.shmRemoved, 1);
  ASSERT_EQ(tr->r.entries.size(), 1u);
}

TEST_F(shmFixture, rawPHPIsStoredWithoutItsPadding) {
  segment s(payload, 4096, &u);
  start();
  cleanSegment(tr->r, listed(s));
  EXPECT_FALSE(s.exists());
  EXPECT_TRUE(test::readFile(blobFor(payload)) == payload);
  EXPECT_NE(rows().find(reason("raw PHP", 0, "SC PHP segment")), std::string::npos);
}

// Growing a segment past 16 MiB is no way out: its first 16 MiB are judged and, with nothing but
// zero bytes after them, it is backed up and removed like any other.
TEST_F(shmFixture, segmentOverSixteenMiBIsJudgedByItsStart) {
  struct testCase {
    const char* name;
    std::string content;
    std::string reason;
  } cases[] = {
      {"frame", frame(payload), reason("SCSHM1 sha256")},
      {"raw PHP", payload, reason("raw PHP", 0, "SC PHP segment")},
  };
  for (const auto& c : cases) {
    for (bool apply : {false, true}) {
      segment s(c.content, (16 << 20) + 1, &u);
      start(apply);
      cleanSegment(tr->r, listed(s));
      EXPECT_TRUE(tr->r.errs.empty()) << c.name;
      EXPECT_EQ(tr->r.shmRemoved, 1) << c.name;
      if (!apply) {
        EXPECT_EQ(tr->out.str(), bare("would-remove-shm", c.reason, s.id())) << c.name;
        EXPECT_TRUE(s.exists()) << c.name;
        continue;
      }
      EXPECT_FALSE(s.exists()) << c.name;
      EXPECT_TRUE(test::readFile(blobFor(c.content)) == c.content) << c.name;
      EXPECT_TRUE(startsWith(rows(), fmt::format("shm-removed\t{}\tshmid={}\t{}\t", c.reason,
                                                 s.id(), sha256Hex(c.content))))
          << rows();
    }
  }
}

// A hostile owner puts zero bytes into the PHP, inside it and after it before more text: it is
// still SC, and the backup keeps every byte up to the last non-zero one.
TEST_F(shmFixture, zeroBytesDoNotHideRawPHP) {
  const std::string php = "<?php echo 1;" + std::string(1, '\0') + payload.substr(5) +
                          std::string(1, '\0') + "/* more */";
  segment s(php, 8192, &u);
  start();
  cleanSegment(tr->r, listed(s));
  EXPECT_TRUE(tr->r.errs.empty());
  EXPECT_FALSE(s.exists());
  EXPECT_TRUE(test::readFile(blobFor(php)) == php);
  EXPECT_TRUE(startsWith(rows(), "shm-removed\t" + reason("raw PHP", 0, "SC PHP segment") + "\t"))
      << rows();
}

// An attacker keeps part of the payload past the first 16 MiB, where a backup of them would not
// hold it: the segment is reported and left, in a dry run as in apply mode. Zeros written there
// are read and found harmless; more allocated pages than are read are not vouched for.
TEST_F(shmFixture, bytesBeyondTheFirst16MiB) {
  const std::string f = frame(payload);
  const std::string nonZero = "non-zero bytes beyond the first 16 MiB: not backed up whole";
  struct testCase {
    const char* name;
    size_t size, at;
    std::string bytes;
    std::string note;  // empty: removed
  } cases[] = {
      {"a byte at 18 MiB", 20 << 20, 18 << 20, "x", nonZero},
      {"a byte in the last, partial page", (20 << 20) + 5, (20 << 20) + 4, "x", nonZero},
      {"zeros written at 18 MiB", 20 << 20, 18 << 20, std::string(8192, '\0'), ""},
      {"80 MiB of zeros written", 96 << 20, 16 << 20, std::string(80 << 20, '\0'),
       "more than 64 MiB of allocated pages beyond the first 16 MiB, not all checked: not backed "
       "up whole"},
  };
  for (const auto& c : cases) {
    for (bool apply : {false, true}) {
      segment s(f, c.size, &u);
      ASSERT_GE(s.id(), 0) << c.name;
      s.write(c.at, c.bytes);
      std::filesystem::remove_all(tmp.path() + "/quarantine");  // no earlier case's backups
      start(apply);
      cleanSegment(tr->r, listed(s));
      EXPECT_TRUE(tr->r.errs.empty()) << c.name;
      if (c.note.empty()) {
        EXPECT_EQ(tr->r.shmRemoved, 1) << c.name;
        EXPECT_EQ(s.exists(), !apply) << c.name;
        continue;
      }
      EXPECT_EQ(tr->out.str(), bare("skipped-unverified-shm",
                                    reason("SCSHM1 sha256") + " [" + c.note + "]", s.id()))
          << c.name;
      EXPECT_TRUE(s.exists()) << c.name;
      EXPECT_EQ(s.nattch(), 0u) << c.name;
      EXPECT_EQ(tr->r.shmRemoved, 0) << c.name;
      EXPECT_FALSE(test::exists(tr->r.runDir + "/storage")) << c.name;
    }
  }
}

// A segment already marked for removal is the kernel's to destroy when its last attacher goes:
// a row when it would have been acted on, nothing for the segments programs mark themselves.
TEST_F(shmFixture, segmentMarkedForRemovalIsLeftToTheKernel) {
  struct testCase {
    const char* name;
    std::string content;
    const char* framing;  // null: no row
  } cases[] = {
      {"SC frame", frame(payload), "SCSHM1 sha256"},
      {"forged frame", frame(payload, false, "1"), "SCSHM1 header, invalid frame or checksum"},
      {"not SC", plainPHP, nullptr},
  };
  for (const auto& c : cases) {
    for (bool apply : {false, true}) {
      segment s(c.content, 4096, &u);
      ownAttachment mine;
      mine.attach(s.id());
      ASSERT_NE(mine.addr, reinterpret_cast<void*>(-1));
      ASSERT_EQ(::shmctl(s.id(), IPC_RMID, nullptr), 0);
      start(apply);
      cleanSegment(tr->r, listed(s));
      EXPECT_EQ(tr->out.str(),
                c.framing == nullptr
                    ? ""
                    : bare("skipped-changed-shm",
                           reason(c.framing, 1) + " [already marked for removal]", s.id()))
          << c.name;
      EXPECT_TRUE(tr->r.errs.empty()) << c.name;
      EXPECT_EQ(tr->r.shmRemoved, 0) << c.name;
      EXPECT_TRUE(s.exists()) << c.name;
      EXPECT_EQ(s.nattch(), 1u) << c.name;  // ours went, the test's stays
      EXPECT_FALSE(test::exists(tr->r.runDir + "/storage")) << c.name;
    }
  }
}

TEST_F(shmFixture, attachedSegmentStaysAndLeavesNoBackup) {
  segment s(frame(payload), 4096, &u);
  attacher other(s.id());
  ASSERT_TRUE(other.attached());
  start();
  tr->r.gate->cache[u.name()] = "ignore";  // the attachment is decided before the owner
  cleanSegment(tr->r, listed(s));
  EXPECT_EQ(rows(), bare("skipped-attached", reason("SCSHM1 sha256", 1), s.id()));
  EXPECT_EQ(tr->r.noClean, 0);
  EXPECT_TRUE(s.exists());
  EXPECT_EQ(s.nattch(), 1u);  // ours was released
  EXPECT_FALSE(test::exists(tr->r.runDir + "/storage"));
}

// A user's segment with a valid-looking header whose frame lies about its length.
TEST_F(shmFixture, forgedSegmentIsReportedAndKept) {
  segment s(frame(payload.substr(0, 12)) + payload.substr(12), 4096, &u);
  start();
  cleanSegment(tr->r, listed(s));
  EXPECT_EQ(rows(), bare("skipped-unverified-shm",
                         reason("SCSHM1 header, invalid frame or checksum"), s.id()));
  EXPECT_TRUE(s.exists());
  EXPECT_EQ(tr->r.shmRemoved, 0);
}

TEST_F(shmFixture, dryRunAndRefusedOwner) {
  segment s(frame(payload), 4096, &u);
  start(false);
  cleanSegment(tr->r, listed(s));
  EXPECT_EQ(tr->out.str(), bare("would-remove-shm", reason("SCSHM1 sha256"), s.id()));
  EXPECT_EQ(tr->r.shmRemoved, 1);
  EXPECT_TRUE(s.exists());
  EXPECT_FALSE(test::exists(tr->r.runDir));

  for (bool apply : {false, true}) {
    start(apply);
    tr->r.gate->cache[u.name()] = "ignore";
    cleanSegment(tr->r, listed(s));
    EXPECT_EQ(
        tr->out.str(),
        bare("skipped-no-cleanup",
             reason("SCSHM1 sha256") + " [owner " + u.name() + ": default_action=ignore]", s.id()));
    EXPECT_EQ(tr->r.noClean, 1);
    EXPECT_EQ(tr->r.shmRemoved, 0);
    EXPECT_TRUE(s.exists());
    EXPECT_EQ(s.nattch(), 0u);
  }
}

TEST_F(shmFixture, nonSCSegmentLeavesNoTrace) {
  segment s(plainPHP, 4096, &u);
  start();
  cleanSegment(tr->r, listed(s));
  EXPECT_EQ(tr->out.str(), "");
  EXPECT_TRUE(s.exists());
  EXPECT_EQ(s.nattch(), 0u);
}

// Each case changes the segment at the free-space check, after the first re-identification
// and before the backup; the second re-identification must see it and take the backup out.
TEST_F(shmFixture, changesBeforeTheRemovalKeepTheSegment) {
  const std::string f = frame(payload);
  auto realStatfs = slots::statfs;
  {
    segment s(f, 4096, &u);
    start();
    slotGuard g(slots::statfs, [&](const std::string& p) {
      ::shmctl(s.id(), IPC_RMID, nullptr);
      return realStatfs(p);
    });
    cleanSegment(tr->r, listed(s));
    EXPECT_EQ(
        rows(),
        bare("skipped-changed-shm",
             reason("SCSHM1 sha256") + " [segment id reused or marked for destruction]", s.id()));
    EXPECT_FALSE(test::exists(blobFor(f)));
    EXPECT_TRUE(tr->r.errs.empty());
  }
  {
    segment s(f, 4096, &u);
    start();
    ownAttachment mine;
    slotGuard g(slots::statfs, [&](const std::string& p) {
      mine.attach(s.id());
      return realStatfs(p);
    });
    cleanSegment(tr->r, listed(s));
    EXPECT_EQ(rows(), bare("skipped-attached", reason("SCSHM1 sha256", 1), s.id()));
    EXPECT_FALSE(test::exists(blobFor(f)));
    EXPECT_TRUE(s.exists());
  }
  {
    // Another process attaches, rewrites the segment and detaches before the last check: the
    // attach count is back where it was, but the backup no longer holds what would go.
    segment s(f, 4096, &u);
    start();
    slotGuard g(slots::statfs, [&](const std::string& p) {
      pid_t pid = ::fork();
      if (pid == 0) {
        void* at = ::shmat(s.id(), nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) ::_exit(1);
        std::memset(at, 'x', 64);
        ::_exit(::shmdt(at) == 0 ? 0 : 1);
      }
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      return realStatfs(p);
    });
    cleanSegment(tr->r, listed(s));
    EXPECT_EQ(
        rows(),
        bare("skipped-changed-shm",
             reason("SCSHM1 sha256") + " [attached by another process since it was read]", s.id()));
    EXPECT_FALSE(test::exists(blobFor(f)));
    EXPECT_TRUE(s.exists());
  }
  {
    // The id names a segment of another creator by the time it is attached (the listed one
    // gone and its id taken): it is not judged under the listed owner.
    segment s(f, 4096, &u);
    start();
    auto realStat = slots::shmStat;
    slotGuard g(slots::shmStat, [&](int64_t id) {
      auto res = realStat(id);
      res.first.cuid += 1;
      return res;
    });
    cleanSegment(tr->r, listed(s));
    EXPECT_EQ(
        rows(),
        bare("skipped-changed-shm",
             fmt::format("segment key=0x0 owner={} [identity changed while attaching]", u.name()),
             s.id()));
    EXPECT_TRUE(s.exists());
  }
}

// Resident bytes of a segment as /proc/sysvipc/shm counts them (its 15th column).
uint64_t residentBytes(int id) {
  for (const std::string& line : test::splitLines(test::readFile("/proc/sysvipc/shm"))) {
    std::istringstream in(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(in),
                               std::istream_iterator<std::string>()};
    if (f.size() >= 15 && f[1] == std::to_string(id)) return std::stoull(f[14]);
  }
  return UINT64_MAX;
}

// The peak resident memory of this process since the last reset, in bytes.
uint64_t peakRSS() {
  for (const std::string& line : test::splitLines(test::readFile("/proc/self/status")))
    if (startsWith(line, "VmHWM:")) return std::stoull(line.substr(6)) << 10;
  return UINT64_MAX;
}

void resetPeakRSS() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "5", 1), 1);
  ::close(fd);
}

// An owner's big segment with one page written: judging it must not make the kernel allocate
// the other pages (thousands of such segments would exhaust the host), nor this process hold
// more than its copy of the first 16 MiB. The largest is 1 GiB where the kernel allows it.
TEST_F(shmFixture, sparseSegmentIsJudgedWithoutFillingIt) {
  uint64_t shmmax = std::stoull(test::readFile("/proc/sys/kernel/shmmax"));
  for (uint64_t size : {uint64_t{16} << 20, std::min(uint64_t{1} << 30, shmmax)}) {
    segment s(payload, size, &u);
    ASSERT_GE(s.id(), 0) << size;
    start(false);
    ASSERT_LE(residentBytes(s.id()), 4096u);
    shmSegment seg = listed(s);
    resetPeakRSS();
    const uint64_t before = peakRSS();
    cleanSegment(tr->r, seg);
    EXPECT_LT(peakRSS() - before, uint64_t{40} << 20) << size;
    EXPECT_NE(tr->out.str().find("would-remove-shm\t"), std::string::npos) << tr->out.str();
    EXPECT_LE(residentBytes(s.id()), 4096u) << size;
  }
}

TEST_F(shmFixture, identicalSegmentsShareABlobThatIsNeverRemoved) {
  const std::string f = frame(payload);
  segment a(f, 4096, &u);
  segment b(f, 8192, &u);
  start();
  cleanSegment(tr->r, listed(a));
  ASSERT_FALSE(a.exists());
  std::string blob = blobFor(f);
  ASSERT_TRUE(test::exists(blob));

  ownAttachment mine;
  auto realStatfs = slots::statfs;
  slotGuard g(slots::statfs, [&](const std::string& p) {
    mine.attach(b.id());
    return realStatfs(p);
  });
  cleanSegment(tr->r, listed(b));
  EXPECT_TRUE(b.exists());
  EXPECT_TRUE(test::readFile(blob) == f);  // still there for the first row
  EXPECT_NE(rows().find(bare("skipped-attached", reason("SCSHM1 sha256", 1), b.id())),
            std::string::npos);
  EXPECT_TRUE(tr->r.errs.empty());
}

TEST_F(shmFixture, floorRefusesTheBackup) {
  segment s(frame(payload), 4096, &u);
  start();
  slotGuard g(slots::statfs, [](const std::string&) {
    return statfsResult{1 << 20, uint64_t{1} << 40, error()};
  });
  cleanSegment(tr->r, listed(s));
  EXPECT_EQ(rows(),
            bare("skipped-no-space",
                 reason("SCSHM1 sha256") + " [quarantine filesystem below the free-space floor]",
                 s.id()));
  EXPECT_EQ(tr->r.noSpace, 1);
  EXPECT_TRUE(s.exists());
}

TEST_F(shmFixture, failuresKeepTheSegmentAndTheQuarantineClean) {
  const std::string f = frame(payload);
  {
    // Storage cannot be made: the store fails.
    segment s(f, 4096, &u);
    start();
    test::writeFile(tr->r.runDir + "/storage", "in the way");
    cleanSegment(tr->r, listed(s));
    ASSERT_EQ(tr->r.errs.size(), 1u);
    EXPECT_TRUE(startsWith(tr->r.errs[0].text(), fmt::format("backup of shmid {}: ", s.id())))
        << tr->r.errs[0].text();
    EXPECT_TRUE(s.exists());
    EXPECT_EQ(rows(), "");
    ::unlink((tr->r.runDir + "/storage").c_str());
  }
  {
    // The backup does not read back.
    segment s(f, 4096, &u);
    start();
    slotGuard g(slots::copyData, [](file&, file&, const std::function<void(std::string_view)>&) {
      return std::pair<int64_t, error>{0, error::fromErrno(EIO)};
    });
    cleanSegment(tr->r, listed(s));
    ASSERT_EQ(tr->r.errs.size(), 1u);
    EXPECT_EQ(tr->r.errs[0].text(),
              fmt::format("backup of shmid {}: cannot read {} back", s.id(), blobFor(f)));
    EXPECT_FALSE(test::exists(blobFor(f)));
    EXPECT_TRUE(s.exists());
  }
  {
    // The kernel refuses the removal: the row was written before the attempt and keeps its
    // backup, and nothing is counted.
    segment s(f, 4096, &u);
    start();
    slotGuard g(slots::shmRemove, [](int64_t) { return error::fromErrno(EPERM); });
    cleanSegment(tr->r, listed(s));
    ASSERT_EQ(tr->r.errs.size(), 1u);
    EXPECT_EQ(tr->r.errs[0].text(), fmt::format("ipcrm shmid {}: operation not permitted", s.id()));
    EXPECT_TRUE(test::exists(blobFor(f)));
    EXPECT_TRUE(s.exists());
    EXPECT_NE(rows().find("shm-removed\t"), std::string::npos);
    EXPECT_EQ(tr->r.shmRemoved, 0);
  }
  {
    // A status query that fails for another reason than the id being gone.
    segment s(f, 4096, &u);
    start();
    int calls = 0;
    auto realStat = slots::shmStat;
    slotGuard g(slots::shmStat, [&](int64_t id) -> std::pair<shmIdentity, error> {
      if (++calls == 3) return {shmIdentity{}, error::fromErrno(EACCES)};
      return realStat(id);
    });
    cleanSegment(tr->r, listed(s));
    ASSERT_EQ(tr->r.errs.size(), 1u);
    EXPECT_EQ(tr->r.errs[0].text(), fmt::format("stat shmid {}: permission denied", s.id()));
    EXPECT_TRUE(s.exists());
  }
}

TEST_F(shmFixture, captureProblemsAreRowsOrWarnings) {
  segment s(frame(payload), 4096, &u);
  start();
  shmSegment seg = listed(s);
  {
    int calls = 0;
    auto realStat = slots::shmStat;
    slotGuard g(slots::shmStat, [&](int64_t id) {
      auto res = realStat(id);
      if (++calls == 2) res.first.seq++;
      return res;
    });
    cleanSegment(tr->r, seg);
  }
  EXPECT_EQ(
      rows(),
      bare("skipped-changed-shm",
           "segment key=0x0 owner=" + u.name() + " [identity changed while attaching]", s.id()));
  EXPECT_TRUE(s.exists());
  // Now the id is gone: the attach fails, which is a warning only.
  ::shmctl(s.id(), IPC_RMID, nullptr);
  tr->out.clear();
  cleanSegment(tr->r, seg);
  std::string out = tr->out.str();
  EXPECT_TRUE(startsWith(out, fmt::format("WARNING: could not attach shmid {} (key=0x0 "
                                          "owner={}): ",
                                          s.id(), u.name())))
      << out;
  EXPECT_TRUE(tr->r.errs.empty());
}

TEST_F(shmFixture, phaseHandlesTheListing) {
  const std::string f = frame(payload);
  segment good(f, 4096, &u);
  segment forged(frame(payload, false, "1"), 4096, &u);
  start();
  cleanShm(tr->r);
  EXPECT_TRUE(startsWith(tr->out.str(), "== shared memory\n"));
  EXPECT_FALSE(good.exists());
  EXPECT_TRUE(forged.exists());
  std::string all = rows();
  EXPECT_NE(
      all.find(fmt::format("shm-removed\t{}\tshmid={}\t", reason("SCSHM1 sha256"), good.id())),
      std::string::npos);
  EXPECT_NE(all.find(bare("skipped-unverified-shm",
                          reason("SCSHM1 header, invalid frame or checksum"), forged.id())),
            std::string::npos);
}

// The demo's planted threats are what the two live phases act on: the worker is listed as SC,
// the framed segment verifies and the forged one does not.
TEST(makeLiveThreats, plantsWhatThePhasesFind) {
  std::string tool = std::string(KS_SOURCE_DIR) + "/tools/make-live-threats";
  std::string out;
  {
    FILE* p = ::popen(tool.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
  }
  int64_t pid = 0, scID = -1, forgedID = -1;
  for (std::string_view rest = out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    int64_t n = 0;
    if (startsWith(line, "worker pid=") && parseInt64(line.substr(11), n)) pid = n;
    if (startsWith(line, "segment shmid=")) {
      std::string_view rest2 = line.substr(14);
      size_t sp = rest2.find(' ');
      if (parseInt64(rest2.substr(0, sp), n)) (endsWith(line, "kind=sc") ? scID : forgedID) = n;
    }
  }
  // Whatever fails below, the tool takes its threats back.
  struct cleanup {
    std::string cmd;
    ~cleanup() { (void)std::system(cmd.c_str()); }
  } guard{fmt::format("{} --cleanup {} {} {} >/dev/null", tool, pid, scID, forgedID)};
  ASSERT_GT(pid, 0) << out;
  ASSERT_GE(scID, 0) << out;
  ASSERT_GE(forgedID, 0) << out;

  osFilesystem os;
  auto procs = listSCProcesses(os, "/proc", {});
  EXPECT_TRUE(
      std::any_of(procs.begin(), procs.end(), [&](const procInfo& p) { return p.PID == pid; }));
  captureResult sc = captureSegment(scID);
  ASSERT_FALSE(sc.err) << sc.err.text();
  EXPECT_TRUE(sc.cap.sc);
  EXPECT_EQ(sc.cap.framing, "SCSHM1 sha256");
  captureResult forged = captureSegment(forgedID);
  ASSERT_FALSE(forged.err) << forged.err.text();
  EXPECT_TRUE(forged.cap.forged);
  EXPECT_EQ(forged.cap.framing, "SCSHM1 header, invalid frame or checksum");
}

}  // namespace
}  // namespace ks
