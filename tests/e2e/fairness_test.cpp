// One owner never holds back another. A victim whose tree sorts after several hostile owners,
// each playing one of the tricks that used to keep a whole host from being cleaned: an 8 GiB
// sparse SC file, an auto_prepend_file trap naming one large file sixty times, look-alike
// processes with huge argument lists (of an owner without clean-up), a flood of samples, a
// sample the agent always refuses, a tree far deeper than the walk goes, thousands of empty
// SC-named files under a long path, and a document root turned into a file, all under a
// budget the tricks exceed. The victim's SC files must be cleaned within two runs, every run
// must end within its budget plus 15 s with a peak RSS under 256 MiB, the victim's clean files
// must stay as they were, and the summary and exit code must say what was cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"

namespace ks {
namespace {

using namespace std::chrono_literals;

using test::longForm;

struct sizes {
  int procs;          // look-alike processes
  int procArgs;       // padding arguments of 64 KiB each (one argument holds 128 KiB at most)
  int flood;          // SC files of the sample flood
  int empties;        // empty SC-named files
  size_t emptyDepth;  // levels of 200-character names above them
  int deep;           // levels of the deep tree
  int rowCap;         // max_rows_per_owner
};

sizes pick() {
  if (longForm()) return {1000, 30, 1000, 36000, 15, 2100, 10000};
  return {60, 16, 300, 2000, 15, 2100, 500};
}

// Creates `path` as root and hands it to the owner.
void ownedFile(const std::string& path, std::string_view content, const test::testUser& u) {
  test::writeFile(path, content);
  test::chownPath(path, u.uid(), u.gid());
}

// Makes every directory below `top` down to `path` owned by the user.
void ownDirs(const std::string& top, const std::string& path, const test::testUser& u) {
  for (std::string d = path; d.size() > top.size(); d = d.substr(0, d.rfind('/')))
    test::chownPath(d, u.uid(), u.gid());
}

// The look-alike processes: perl under the name "php" with an SC loader path and a long
// padding argument, as the owner. Killed at scope exit.
struct lookalikes {
  std::vector<pid_t> pids;
  lookalikes(const test::testUser& u, const std::string& loader, int n, int padArgs) {
    const std::string padding(64 << 10, 'p');
    std::vector<const char*> argv = {"php", "-e", "sleep 600", loader.c_str()};
    for (int i = 0; i < padArgs; ++i) argv.push_back(padding.c_str());
    argv.push_back(nullptr);
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        if (::setgid(u.gid()) != 0 || ::setuid(u.uid()) != 0) ::_exit(120);
        ::execv("/usr/bin/perl", const_cast<char* const*>(argv.data()));
        ::_exit(121);
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~lookalikes() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

using e2e::runMeasured;
using e2e::timedRun;

TEST(fairness, TheVictimIsCleanedWithinTwoRunsWhateverTheOthersDo) {
  const sizes n = pick();
  test::tempDir dir;
  e2e::programSetup p(dir.path());
  const std::string home = dir / "home";
  test::mkdirs(home, 0755);
  test::mkdirs(dir / "tmp", 0755);

  // Owners: one account each. Clean-up is the owners' own setting; the owner of the
  // look-alike processes has it off.
  test::testUser sparseU(test::userForThisTest("ksfs"));
  test::testUser prependU(test::userForThisTest("ksfp"));
  test::testUser procsU(test::userForThisTest("ksfr"));
  test::testUser floodU(test::userForThisTest("ksff"));
  test::testUser poisonU(test::userForThisTest("ksfo"));
  test::testUser deepU(test::userForThisTest("ksfd"));
  test::testUser emptyU(test::userForThisTest("ksfe"));
  test::testUser victimU(test::userForThisTest("ksfv"));
  test::writeFile(p.agentDir + "/config.json",
                  R"({"MALWARE_SCANNING":{"default_action":"notify",)"
                  R"("sends_file_for_analysis":true},)"
                  R"("MALWARE_CLEANUP":{"keep_original_files_days":14},)"
                  R"("PERMISSIONS":{"user_override_malware_actions":true}})");
  for (const test::testUser* u :
       {&sparseU, &prependU, &floodU, &poisonU, &deepU, &emptyU, &victimU})
    test::writeFile(p.agentDir + "/users/" + u->name() + ".json",
                    R"({"MALWARE_SCANNING":{"default_action":"cleanup",)"
                    R"("sends_file_for_analysis":true}})");
  test::writeFile(p.agentDir + "/users/" + procsU.name() + ".json",
                  R"({"MALWARE_SCANNING":{"default_action":"notify"}})");

  auto ownerHome = [&](const std::string& tag, const test::testUser& u) {
    const std::string h = home + "/" + tag;
    test::mkdirs(h, 0755);
    test::chownPath(h, u.uid(), u.gid());
    return h;
  };

  // a: an 8 GiB sparse SC lock file.
  const std::string sparse = ownerHome("a-sparse", sparseU) + "/sc_huge.lock";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{8} << 30), 0);
    ::close(fd);
    test::chownPath(sparse, sparseU.uid(), sparseU.gid());
  }

  // b: sixty auto_prepend_file lines naming one 16 MiB file.
  {
    const std::string h = ownerHome("b-prepend", prependU);
    ownedFile(h + "/big.php", "<?php // " + std::string((16 << 20) - 9, 'b'), prependU);
    std::string ini;
    for (int i = 0; i < 60; ++i) ini += "auto_prepend_file=" + h + "/big.php\n";
    ownedFile(h + "/.user.ini", ini, prependU);
  }

  // c: look-alike processes of an owner without clean-up.
  const std::string loader = ownerHome("c-procs", procsU) + "/.sc_0a1b2c3d/run.php";
  lookalikes procs(procsU, loader, n.procs, n.procArgs);
  ASSERT_EQ(procs.pids.size(), static_cast<size_t>(n.procs));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::kill(procs.pids.back(), 0), 0) << "the look-alike processes did not start";

  // d: a flood of samples.
  {
    const std::string h = ownerHome("d-flood", floodU);
    test::mkdirs(h + "/wp-content", 0755);
    test::chownPath(h + "/wp-content", floodU.uid(), floodU.gid());
    for (int i = 0; i < n.flood; ++i)
      ownedFile(h + "/wp-content/sc_" + std::to_string(i) + ".lock",
                "flood sample " + std::to_string(i), floodU);
  }

  // e: a sample the agent refuses every time.
  {
    const std::string h = ownerHome("e-poison", poisonU);
    const std::string content = "the poisoned sample";
    ownedFile(h + "/sc_poison.lock", content, poisonU);
    test::writeFile(p.agentDir + "/refuse.send", sha256Hex(content) + "\n");
  }

  // f: a tree deeper than the walk goes.
  {
    const std::string h = ownerHome("f-deep", deepU);
    int fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < n.deep; ++i) {
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
      ASSERT_EQ(::fchownat(fd, "d", deepU.uid(), deepU.gid(), AT_SYMLINK_NOFOLLOW), 0);
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    int f = ::openat(fd, "sc_deep.lock", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "deep", 4), 4);
    ::close(f);
    ::close(fd);
  }

  // g: thousands of empty SC-named files under a long path (made through descriptors: in the
  // long form the path is far past what a path name may be).
  {
    int fd = ::open(ownerHome("g-empty", emptyU).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < n.emptyDepth; ++i) {
      const std::string name(200, static_cast<char>('a' + i % 26));
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
      ASSERT_EQ(::fchownat(fd, name.c_str(), emptyU.uid(), emptyU.gid(), AT_SYMLINK_NOFOLLOW), 0);
      int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    for (int i = 0; i < n.empties; ++i) {
      const std::string f = "sc_" + std::to_string(i) + ".lock";
      int ffd = ::openat(fd, f.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(ffd, 0);
      ASSERT_EQ(::fchown(ffd, emptyU.uid(), emptyU.gid()), 0);
      ::close(ffd);
    }
    ::close(fd);
  }

  // The victim: SC files of several kinds, and clean files beside them.
  const std::string site = ownerHome("zz-victim", victimU) + "/public_html";
  const std::vector<std::string> victimSC = {site + "/wp-content/sc_v1.lock",
                                             site + "/wp-content/.sc_0a1b2c3d",
                                             site + "/wp-content/.wp-object-cache-0a1b2c3d.dat"};
  const std::map<std::string, std::string> victimClean = {
      {site + "/index.php", "<?php require __DIR__ . '/wp-blog-header.php';\n"},
      {site + "/wp-config.php", "<?php define('DB_NAME', 'victim');\n"},
      {site + "/wp-content/plugins/hello.php", "<?php /* Plugin Name: Hello */\n"}};
  ownedFile(victimSC[0], "victim lock", victimU);
  ownedFile(victimSC[1] + "/run.php", "<?php /* SC_AUTO_PREPEND */ echo 1;\n", victimU);
  ownedFile(victimSC[2], "a:1:{s:21:\"sc_payload_persistent\";s:3:\"...\";}", victimU);
  for (const auto& [path, content] : victimClean) ownedFile(path, content, victimU);
  ownDirs(home + "/zz-victim", site + "/wp-content/plugins", victimU);
  ownDirs(home + "/zz-victim", victimSC[1], victimU);
  std::map<std::string, std::string> cleanDigests;
  for (const auto& [path, content] : victimClean) cleanDigests[path] = sha256Hex(content);

  if (n.rowCap != 10000)
    test::writeFile(p.dir + "/flags.json",
                    R"({"params":{"sc_cleanup_workaround":["max_rows_per_owner=)" +
                        std::to_string(n.rowCap) + R"("]}})");

  // A second document root, turned into a plain file by its owner.
  test::writeFile(dir / "site2", "not a directory any more");

  // In the long form less than the tricks cost together: the victim is reached because each run
  // goes on where the one before it was cut. The short form keeps to what two runs can do on
  // any machine, sanitizers included, and reports whether its first run was cut.
  const std::chrono::seconds budget = longForm() ? 20s : 8s;
  std::vector<std::string> args = p.args({"--max-duration", std::to_string(budget.count()) + "s",
                                          "--tmp-dir", dir / "tmp", home, dir / "site2"});
  std::erase(args, std::string("--no-procs"));

  auto victimClean_ = [&] {
    for (const std::string& s : victimSC)
      if (test::exists(s)) return false;
    return true;
  };
  int runs = 0, cleanAfter = 0, cutRuns = 0;
  bool sawUnentered = false, sawRowCap = false;
  std::chrono::milliseconds longestPast{0};
  long peakKiB = 0;
  std::string lastOut;
  while (runs < 2 && cleanAfter == 0) {
    ++runs;
    timedRun t = runMeasured(p, args, budget + 60s, dir / ("run" + std::to_string(runs) + ".out"));
    lastOut = t.res.out;
    ASSERT_FALSE(t.killed) << "run " << runs << " outlived its budget by a minute\n"
                           << t.res.out.substr(0, 20000);
    EXPECT_LE(t.took, budget + 15s) << "run " << runs << "\n" << t.res.out.substr(0, 20000);
    longestPast = std::max(longestPast,
                           std::chrono::duration_cast<std::chrono::milliseconds>(t.took - budget));
    peakKiB = std::max(peakKiB, t.maxRSSKiB);
    EXPECT_LT(t.maxRSSKiB, 256 * 1024) << "run " << runs;

    // The summary and the exit code say what was cut: the document root left out is an error.
    auto summary = e2e::parseSummary(t.res.out);
    ASSERT_FALSE(summary.empty()) << t.res.out.substr(0, 20000);
    EXPECT_EQ(t.res.code, 1) << t.res.out.substr(0, 20000);
    EXPECT_NE(
        t.res.out.find("ERROR: BASEDIR not a directory, left out: \"" + (dir / "site2") + "\""),
        std::string::npos);
    if (summary["budget-exceeded"] == "true") ++cutRuns;
    sawUnentered = sawUnentered || summary["unentered"] != "0";
    sawRowCap = sawRowCap || summary["row-capped"] != "0";
    if (victimClean_()) cleanAfter = runs;
  }
  if (cleanAfter == 0) {
    std::map<std::string, int> actions;
    for (const std::string& runDir : e2e::runDirs(p.quarantine()))
      for (const manifestEntry& e : parseManifest(test::readFile(runDir + "/manifest.tsv")))
        actions[e.Action + (e.Path.starts_with(site) ? " (victim)" : "")]++;
    std::string counts;
    for (const auto& [a, c] : actions) counts += a + "=" + std::to_string(c) + " ";
    FAIL() << "the victim's SC files are still there after " << runs << " runs; rows: " << counts
           << "\n"
           << lastOut.substr(0, 20000);
  }

  // Moved, with rows and blobs.
  std::map<std::string, std::string> blobs;
  for (const std::string& runDir : e2e::runDirs(p.quarantine()))
    for (const manifestEntry& e : parseManifest(test::readFile(runDir + "/manifest.tsv")))
      if ((e.Action == "moved" || e.Action == "moved-dir") && e.Path.starts_with(site))
        blobs[e.Path] = e.Blob;
  for (const std::string& s : victimSC) {
    ASSERT_TRUE(blobs.count(s)) << s;
    if (s != victimSC[1]) {
      EXPECT_TRUE(test::exists(blobs[s])) << blobs[s];
    }
  }
  EXPECT_TRUE(blobs.count(victimSC[1] + "/run.php"));
  for (const auto& [path, digest] : cleanDigests) EXPECT_EQ(e2e::fileDigest(path), digest) << path;

  // What the tricks were met with: the budget was exceeded, the deep tree and the row cap were
  // said, the huge file stayed, and the owner without clean-up kept its processes.
  if (longForm()) {
    EXPECT_GE(cutRuns, 1) << "the tricks did not exceed the budget";
  }
  EXPECT_TRUE(sawUnentered);
  EXPECT_TRUE(sawRowCap);
  EXPECT_TRUE(test::exists(sparse));
  EXPECT_EQ(::kill(procs.pids[0], 0), 0) << "an owner without clean-up had a process killed";

  std::cout << "[ fairness ] victim clean after " << cleanAfter << " run(s), longest run "
            << longestPast.count() << " ms past its " << budget.count() << " s budget, peak RSS "
            << peakKiB / 1024 << " MiB, " << cutRuns << " run(s) cut by the budget (" << n.procs
            << " look-alike processes, " << n.flood << " flood samples, " << n.empties
            << " empty SC files, " << n.deep << " levels)" << std::endl;
}

}  // namespace
}  // namespace ks
