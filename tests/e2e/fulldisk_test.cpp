// The quarantine's disk running out: the free-space floor turns every store away before it
// starts, and a store that hits ENOSPC after the floor said yes leaves no partial blob and an
// intact source.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "base/slots.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/quarantine/sys.hpp"

namespace ks {
namespace {

using e2e::json;

// A tmpfs of the given size mounted at `at` (created), unmounted whatever the test does.
class smallDisk {
 public:
  smallDisk(const std::string& at, const std::string& size) : at_(at) {
    test::mkdirs(at_, 0755);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~smallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  smallDisk(const smallDisk&) = delete;
  smallDisk& operator=(const smallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Bytes in use on the filesystem.
  uint64_t used() const {
    struct statvfs sv {};
    if (::statvfs(at_.c_str(), &sv) != 0) return UINT64_MAX;
    return (sv.f_blocks - sv.f_bfree) * sv.f_frsize;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Regular files below `dir`, without following links.
size_t regularFilesBelow(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    n += it->is_regular_file() && !it->is_symlink() ? 1 : 0;
  return n;
}

// A quarantine on a 64 MiB filesystem is always under the 1 GiB floor: every store is turned
// away, each recorded as skipped-no-space, and nothing leaves the users' trees.
TEST(FullDisk, FloorRefusesEveryStoreAndNothingLeavesTheTrees) {
  test::tempDir dir;
  test::testUser a(test::userForThisTest("ksfda")), b(test::userForThisTest("ksfdb"));
  e2e::programSetup p(dir.path());
  smallDisk disk(p.quarantine(), "64m");
  ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs: " << std::strerror(errno);
  json expect = e2e::makeHost("--out " + (dir / "host") + " --sites 3 --files-per-site 40" +
                                  " --samples --owners " + a.name() + "," + b.name() + " --seed 31",
                              dir / "expect.json");
  ASSERT_FALSE(expect.is_null());

  std::vector<std::string> extra = {"-v"};
  for (const std::string& arg : e2e::hostArgs(expect)) extra.push_back(arg);
  e2e::procResult res = p.scrub(extra);
  auto summary = e2e::parseSummary(res.out);
  ASSERT_FALSE(summary.empty()) << res.out << res.err;
  EXPECT_EQ(summary["stripped"], "0") << res.out;
  EXPECT_NE(summary["skipped-no-space"], "0") << res.out;
  EXPECT_NE(res.out.find("[quarantine filesystem below the free-space floor]"), std::string::npos)
      << res.out;
  // SC left on the host is not a clean run: cron mails it, and the exit code says it.
  EXPECT_EQ(res.code, 1);
  const std::string left = "ERROR: " + summary["skipped-no-space"] +
                           " SC item(s) left in place: the quarantine filesystem is below the "
                           "free-space floor\n";
  EXPECT_NE(res.out.find(left), std::string::npos) << res.out;
  EXPECT_NE(res.err.find(left), std::string::npos) << res.err;

  // Content that needs no blob (an empty file) may still go; everything else stays.
  const std::string emptySHA = sha256Hex("");
  for (const json& item : expect["items"]) {
    if (item["type"] != "file" || !item["sha256"].is_string() || item["sha256"] == emptySHA)
      continue;
    const std::string path = item["path"].get<std::string>();
    EXPECT_EQ(e2e::fileDigest(path), item["sha256"].get<std::string>())
        << path << " (" << item["label"] << ") changed though nothing could be stored";
  }
  for (const auto& [path, sha] : expect["clean"].items())
    EXPECT_EQ(e2e::fileDigest(path), sha.get<std::string>()) << path << ": clean file changed";
  // Only empty files, which need no blob, may be moved.
  for (const std::string& run : e2e::runDirs(p.quarantine())) {
    EXPECT_EQ(regularFilesBelow(run + "/storage"), 0u) << run;
    for (const manifestEntry& row : parseManifest(test::readFile(run + "/manifest.tsv")))
      if (row.Action == "moved") {
        EXPECT_EQ(row.SHA, emptySHA) << row.line();
      }
  }
  std::cout << "[ fulldisk ] floor: " << summary["skipped-no-space"]
            << " stores refused, nothing removed" << std::endl;
}

// The floor is told there is room (the statfs slot), but the quarantine's 1 MiB filesystem
// cannot hold the 4 MiB file: the copy fails with ENOSPC, no blob is left (neither an
// anonymous one nor, where the filesystem has none, one under its name), the space is given
// back and the source is untouched.
TEST(FullDisk, CopyHittingEnospcLeavesNoBlobAndTheSource) {
  struct caseRow {
    const char* name;
    bool anonymous;
  };
  const caseRow cases[] = {{"anonymous file", true}, {"named file", false}};
  for (const caseRow& c : cases) {
    SCOPED_TRACE(c.name);
    test::tempDir dir;
    test::testUser u(test::userForThisTest("ksfdc"));
    smallDisk disk(dir / "quarantine", "1m");
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs: " << std::strerror(errno);
    const uint64_t usedBefore = disk.used();
    test::testRun tr(dir.path());
    const std::string src = dir / "site/wp-content/big.php";
    std::string content(4 << 20, 'x');
    for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i % 26);
    test::writeOwnedFile(dir.path(), src, content, 0644, u);

    slotGuard room(slots::statfs, [](const std::string&) {
      return statfsResult{uint64_t{1} << 42, uint64_t{1} << 43, {}};
    });
    slotGuard tmpfile(slots::openTmpfile, [&](int dirfd, mode_t mode) {
      if (c.anonymous) return ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
      errno = EOPNOTSUPP;
      return -1;
    });
    storeResult res = storeFile(tr.r, src);
    ASSERT_TRUE(static_cast<bool>(res.err)) << "the store succeeded on a full disk";
    EXPECT_TRUE(is(res.err, ENOSPC)) << res.err.message();
    EXPECT_FALSE(res.s.contentStored);
    EXPECT_EQ(e2e::fileDigest(src), sha256Hex(content)) << "the source was changed";
    EXPECT_EQ(regularFilesBelow(tr.r.runDir + "/storage"), 0u) << "a partial blob is left";
    // Freed space: only the run's directories and manifest remain in use.
    EXPECT_LT(disk.used(), usedBefore + (256 << 10));
  }
}

// The manifest's disk fills between the blob and its row: the row comes out torn and the write
// fails. The file must stay where it is (a file gone with no row could never be restored), the
// blob made for it goes, and the torn part is cut off, so that the next row lands right after
// the last whole one instead of running into a fragment that would name a wrong path.
TEST(FullDisk, ARowThatCannotBeWrittenKeepsTheFileInPlace) {
  test::tempDir dir;
  test::testUser u(test::userForThisTest("ksfdm"));
  smallDisk disk(dir / "quarantine", "1m");
  ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs: " << std::strerror(errno);
  test::testRun tr(dir.path());
  const std::string src = dir / "site/wp-content/.0badc0de.php";
  const std::string content = "<?php /* SC loader */ eval($_POST['x']);\n";
  test::writeOwnedFile(dir.path(), src, content, 0644, u);
  slotGuard room(slots::statfs, [](const std::string&) {
    return statfsResult{uint64_t{1} << 42, uint64_t{1} << 43, {}};
  });

  // Fill the disk, then give back one page: room for the blob, none for a long row.
  const std::string filler = dir / "quarantine/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    off_t size = 0;
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) size += 4096;
    ASSERT_EQ(::ftruncate(fd, size - 4096), 0);
    ::close(fd);
  }
  const std::string header = tr.manifestText();
  const std::string longReason(6000, 'r');
  EXPECT_FALSE(moveFile(tr.r, src, longReason));
  EXPECT_EQ(e2e::fileDigest(src), sha256Hex(content)) << "the file went without its row";
  EXPECT_EQ(regularFilesBelow(tr.r.runDir + "/storage"), 0u) << "a blob no row names is left";
  EXPECT_EQ(tr.manifestText(), header) << "the torn row was left in the manifest";
  ASSERT_EQ(tr.r.errs.size(), 1u);
  EXPECT_EQ(tr.r.errs[0].text(), "quarantine " + src + ": manifest row not written: write " +
                                     tr.r.runDir + "/manifest.tsv: no space left on device");

  // With room again, the same file moves and its row is the manifest's first, whole.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  tr.r.quarantine.handled.clear();
  EXPECT_TRUE(moveFile(tr.r, src, "SC loader"));
  EXPECT_FALSE(test::exists(src));
  auto rows = parseManifest(tr.manifestText());
  ASSERT_EQ(rows.size(), 1u) << tr.manifestText();
  EXPECT_EQ(rows[0].Path, src);
  EXPECT_EQ(rows[0].SHA, sha256Hex(content));
  EXPECT_EQ(e2e::fileDigest(rows[0].Blob), sha256Hex(content));
}

}  // namespace
}  // namespace ks
