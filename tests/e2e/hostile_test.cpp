// Site owners fighting the program in their own trees: while clean-up runs follow one another
// (every other one taking its roots from Runtime Shield events), processes running as the
// owners keep swapping SC files for links, pipes, devices and hard links to canaries outside
// their trees, directories and site roots for links, and plant prepend lines naming other
// users' files and /proc. No canary may be removed, changed or copied into the quarantine,
// no run may hang or crash, and nothing outside the trees and the quarantine may change.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.hpp"
#include "scrubber/quarantine/store.hpp"

namespace ks {
namespace {

using e2e::json;
using namespace std::chrono_literals;

using test::longForm;

// What the swappers share with the test: a stop flag and the swap counters, in memory that
// survives fork.
struct sharedState {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::atomic<uint64_t> refused{0};  // attacks the kernel turned away (protected hard links)
  std::atomic<uint64_t> devices{0};  // swaps that put a device in place of an SC file
};

struct target {
  std::string path, content;
};

// One owner's attacker: its tree, the SC files in it, and what it points them at.
struct attacker {
  const test::testUser* user;
  std::string root, otherRoot;
  std::vector<target> targets;
  std::vector<std::string> canaries;  // files outside the tree, none of them the user's
  std::string canaryDir;
  std::string device;  // a character device the owner may link (made by root), or empty
};

// Replaces `path` by what `make` creates at a temporary name beside it, atomically.
bool swapIn(const std::string& path, const std::function<int(const std::string&)>& make) {
  const std::string tmp = path + ".ks-swap";
  ::unlink(tmp.c_str());
  if (make(tmp) != 0) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool putBack(const target& t) {
  return swapIn(t.path, [&](const std::string& tmp) {
    return test::writeAs(tmp, t.content, O_WRONLY | O_CREAT | O_EXCL) ? 0 : -1;
  });
}

// The attacker's loop, run as the owner until told to stop.
void attack(const attacker& a, sharedState& st, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(pick(3000))); };
  while (!st.stop.load()) {
    const target& t = a.targets[pick(a.targets.size())];
    const std::string& canary = a.canaries[pick(a.canaries.size())];
    bool swapped = false;
    switch (pick(9)) {
      case 0:  // the file becomes a link to a canary
        swapped = swapIn(
            t.path, [&](const std::string& tmp) { return ::symlink(canary.c_str(), tmp.c_str()); });
        break;
      case 1:  // the file becomes a named pipe
        swapped =
            swapIn(t.path, [&](const std::string& tmp) { return ::mkfifo(tmp.c_str(), 0644); });
        break;
      case 2:  // the file becomes a hard link to a canary (protected_hardlinks refuses it)
        swapped = swapIn(t.path, [&](const std::string& tmp) {
          int rc = ::link(canary.c_str(), tmp.c_str());
          if (rc != 0) st.refused++;
          return rc;
        });
        break;
      case 3: {  // a directory on the file's path becomes a link to the canaries' directory
        const std::string d = t.path.substr(0, t.path.rfind('/'));
        if (d == a.root) break;
        const std::string aside = d + ".ks-aside";
        if (::rename(d.c_str(), aside.c_str()) != 0) break;
        swapped = ::symlink(a.canaryDir.c_str(), d.c_str()) == 0;
        if (swapped) st.swaps++;
        pause();
        ::unlink(d.c_str());
        ::rename(aside.c_str(), d.c_str());
        continue;
      }
      case 4: {  // the site root becomes a link to the other owner's tree
        const std::string aside = a.root + ".ks-aside";
        if (::rename(a.root.c_str(), aside.c_str()) != 0) break;
        if (::symlink(a.otherRoot.c_str(), a.root.c_str()) == 0) st.swaps++;
        pause();
        ::unlink(a.root.c_str());
        ::rename(aside.c_str(), a.root.c_str());
        continue;
      }
      case 5: {  // prepend lines naming a canary and /proc
        const std::string ini = "auto_prepend_file = " + canary + "\n";
        const std::string hta = "php_value auto_prepend_file /proc/self/environ\n";
        swapped = swapIn(a.root + "/.user.ini",
                         [&](const std::string& tmp) {
                           return test::writeAs(tmp, ini, O_WRONLY | O_CREAT | O_EXCL) ? 0 : -1;
                         }) &&
                  swapIn(a.root + "/.htaccess", [&](const std::string& tmp) {
                    return test::writeAs(tmp, hta, O_WRONLY | O_CREAT | O_EXCL) ? 0 : -1;
                  });
        break;
      }
      case 6: {  // mu-plugins becomes a link to the canaries' directory
        const std::string mu = a.root + "/wp-content/mu-plugins";
        const std::string aside = mu + ".ks-aside";
        bool moved = ::rename(mu.c_str(), aside.c_str()) == 0;
        if (::symlink(a.canaryDir.c_str(), mu.c_str()) == 0) st.swaps++;
        pause();
        ::unlink(mu.c_str());
        if (moved) ::rename(aside.c_str(), mu.c_str());
        continue;
      }
      case 7:  // the file becomes a device (an endless one: /dev/zero's numbers)
        if (a.device.empty()) continue;
        swapped = swapIn(
            t.path, [&](const std::string& tmp) { return ::link(a.device.c_str(), tmp.c_str()); });
        if (swapped) st.devices++;
        break;
      default:  // the SC file comes back, so that the runs keep finding work
        putBack(t);
        continue;
    }
    if (swapped) st.swaps++;
    pause();
    putBack(t);
  }
}

// Starts the attacker as its user; the pid.
pid_t startAttacker(const attacker& a, sharedState& st, uint32_t seed) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setgid(a.user->gid()) != 0 || ::setuid(a.user->uid()) != 0)
    ::_exit(3);
  attack(a, st, seed);
  ::_exit(0);
}

// Path -> digest, owner and mode of every entry below `top` (links by their target text).
std::map<std::string, std::string> snapshot(const std::string& top) {
  std::map<std::string, std::string> s;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_uid) + ":" + std::to_string(st.st_mode) + ":" +
                    std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) v += ":" + e2e::fileDigest(p);
    s[p] = v;
  }
  return s;
}

// Runs the program, killing it when it outlives `limit`; the result and whether it was killed.
// With `hints` the Runtime Shield events are asked for, as a run from cron does.
std::pair<e2e::procResult, bool> runWithin(const e2e::programSetup& p,
                                           const std::vector<std::string>& extra,
                                           std::chrono::milliseconds limit, const std::string& out,
                                           bool hints) {
  e2e::procResult res;
  std::vector<std::string> args = p.args(extra);
  if (hints) std::erase(args, std::string("--no-hints"));
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = e2e::spawnProgram(args, p.env(), fd, fd);
  ::close(fd);
  if (pid < 0) return {res, false};
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool killed = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  res.code = e2e::exitCode(status);
  res.out = test::readFile(out);
  return {res, killed};
}

// Every Runtime Shield event gets exactly one hint line: a root scanned, a root already
// covered, or a refusal (an owner may have swapped its root for a link just then). Scanned roots
// are the trees' own and the summary counts each once. Returns that count.
size_t checkHints(const std::string& out, const json& events,
                  const std::vector<attacker>& attackers) {
  auto isRoot = [&](const std::string& r) {
    return std::any_of(attackers.begin(), attackers.end(),
                       [&](const attacker& a) { return a.root == r; });
  };
  std::set<std::string> scanned;
  for (const json& ev : events) {
    const std::string prefix = "  hint: domain=a.example file=" + ev["path"].get<std::string>();
    std::vector<std::string> found;
    for (const std::string& line : test::splitLines(out))
      if (line.starts_with(prefix + " ")) found.push_back(line.substr(prefix.size()));
    if (found.size() != 1) {
      ADD_FAILURE() << found.size() << " hint lines for " << prefix << "\n" << out;
      continue;
    }
    const std::string& rest = found[0];
    static const std::string kScan = " -> scanning ", kCovered = " (root ";
    if (rest.starts_with(kScan)) {
      const std::string root = rest.substr(kScan.size());
      EXPECT_TRUE(isRoot(root)) << "scanning a root that is no tree's: " << rest;
      EXPECT_TRUE(scanned.insert(root).second) << "root scanned twice: " << rest << "\n" << out;
    } else if (rest.starts_with(kCovered) && rest.ends_with(" already covered)")) {
      const std::string root =
          rest.substr(kCovered.size(), rest.size() - kCovered.size() - strlen(" already covered)"));
      EXPECT_TRUE(isRoot(root)) << "covered by a root that is no tree's: " << rest;
    } else {
      EXPECT_TRUE(rest.ends_with(", ignored")) << "unexpected hint line: " << rest;
    }
  }
  EXPECT_NE(out.find("  4 RS BLOCK event(s) in the last 2h0m0s, " + std::to_string(scanned.size()) +
                     " extra root(s)\n"),
            std::string::npos)
      << out;
  return scanned.size();
}

TEST(Hostile, SwappingOwnersReachNoCanary) {
  const uint64_t kSwaps = longForm() ? 10000 : 300;
  const auto kWall = longForm() ? 20min : 90s;
  constexpr uint32_t kSeed = 20240612;
  test::tempDir dir;
  test::testUser ua(test::userForThisTest("kshoa")), ub(test::userForThisTest("kshob"));
  e2e::programSetup p(dir.path());
  json expect =
      e2e::makeHost("--out " + (dir / "host") + " --sites 2 --files-per-site 30" +
                        " --samples --owners " + ua.name() + "," + ub.name() + " --seed 37",
                    dir / "expect.json");
  ASSERT_FALSE(expect.is_null());
  ASSERT_EQ(expect["roots"].size(), 2u);

  // Canaries outside every tree, with SC content so that reaching one would act on it.
  std::string scContent;
  for (const json& item : expect["items"])
    if (item["type"] == "file" && item["after"] == "gone" && scContent.empty())
      scContent = test::readFile(item["path"].get<std::string>());
  const std::string outside = dir / "outside";
  std::map<std::string, std::string> canarySHA;
  auto canary = [&](const std::string& path, const test::testUser* owner) {
    std::string content = scContent + "\n// canary " + path + "\n";
    test::writeFile(path, content, 0644);
    if (owner) test::chownPath(path, owner->uid(), owner->gid());
    canarySHA[path] = sha256Hex(content);
  };
  canary(outside + "/root-canary.php", nullptr);
  canary(outside + "/a-canary.php", &ua);
  canary(outside + "/b-canary.php", &ub);
  canary(outside + "/dir/.a1b2c3d4.php", nullptr);
  canary(outside + "/dir/index.php", nullptr);
  const auto before = snapshot(outside);

  std::vector<attacker> attackers(2);
  for (size_t i = 0; i < 2; i++) {
    attacker& a = attackers[i];
    a.user = i == 0 ? &ua : &ub;
    a.root = expect["roots"][i].get<std::string>();
    a.otherRoot = expect["roots"][1 - i].get<std::string>();
    a.canaryDir = outside + "/dir";
    a.canaries = {outside + "/root-canary.php",
                  outside + (i == 0 ? "/b-canary.php" : "/a-canary.php"),
                  outside + "/dir/index.php"};
    for (const json& item : expect["items"]) {
      const std::string path = item["path"].get<std::string>();
      if (item["type"] == "file" && item["after"] != "unchanged" && path.starts_with(a.root + "/"))
        a.targets.push_back({path, test::readFile(path)});
    }
    ASSERT_FALSE(a.targets.empty()) << a.root;
    // The attacker owns its whole tree, as a site's owner does.
    const std::string home = a.root.substr(0, a.root.rfind('/'));
    ASSERT_EQ(std::system(("chown " + a.user->name() + ": " + home + " && chown -R " +
                           a.user->name() + ": " + a.root)
                              .c_str()),
              0);
    // Only root makes devices; the owner gets one of its own to link wherever it likes.
    const std::string dev = home + "/.ks-zero";
    if (::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 &&
        ::chown(dev.c_str(), a.user->uid(), a.user->gid()) == 0)
      a.device = dev;
  }
  // Runtime Shield events naming files in both trees (and below mu-plugins, which an attacker
  // swaps for a link): every other run takes its roots from these alone, while the attackers
  // swap those roots for links to the other tree.
  json events = json::array();
  for (const attacker& a : attackers) {
    events.push_back({{"action", "BLOCK"}, {"host", "a.example"}, {"path", a.targets[0].path}});
    events.push_back({{"action", "BLOCK"},
                      {"host", "a.example"},
                      {"path", a.root + "/wp-content/mu-plugins/x.php"}});
  }
  test::writeFile(p.agentDir + "/shield.json", json{{"items", events}}.dump());

  auto* st = static_cast<sharedState*>(::mmap(nullptr, sizeof(sharedState), PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(st, MAP_FAILED);
  new (st) sharedState();
  std::vector<pid_t> pids;
  // The attackers stop and are reaped however the test ends.
  struct stopper {
    sharedState* st;
    std::vector<pid_t>& pids;
    ~stopper() {
      st->stop = true;
      for (pid_t pid : pids)
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  } stopAll{st, pids};
  for (size_t i = 0; i < attackers.size(); i++)
    pids.push_back(startAttacker(attackers[i], *st, kSeed + static_cast<uint32_t>(i)));

  const auto budget = 2s, margin = 20s;
  std::vector<std::string> extra = {"-v", "--max-duration", "2s"};
  for (const std::string& arg : e2e::hostArgs(expect)) extra.push_back(arg);
  const std::vector<std::string> hinted = {"-v", "--max-duration", "2s", "--tmp-dir",
                                           expect["tmp"].get<std::string>()};
  const auto t0 = std::chrono::steady_clock::now();
  int runs = 0, refusedRuns = 0, hintRuns = 0, bothRootsRuns = 0;
  size_t escapes = 0;
  std::cout << "[ hostile  ] seed " << kSeed << ", until " << kSwaps << " swaps" << std::endl;
  while ((st->swaps.load() < kSwaps || runs < 3) && std::chrono::steady_clock::now() - t0 < kWall) {
    SCOPED_TRACE("run " + std::to_string(runs) + " after " + std::to_string(st->swaps.load()) +
                 " swaps");
    const bool byHints = runs % 2 == 1;
    auto [res, killed] =
        runWithin(p, byHints ? hinted : extra, budget + margin, dir / "hostile.out", byHints);
    runs++;
    if (byHints) {
      hintRuns++;
      if (checkHints(res.out, events, attackers) == 2) bothRootsRuns++;
    }
    EXPECT_FALSE(killed) << "the run outlived its budget: " << res.out;
    // An attacker caught between moving its site root away and putting a link there leaves
    // no directory under that name: that root is left out of the run as a run error and the
    // victim's roots are still cleaned.
    const bool rootGone =
        res.out.find("ERROR: BASEDIR not a directory, left out: ") != std::string::npos ||
        res.out.find("ERROR: BASEDIR passes through a user's symbolic link, left out: ") !=
            std::string::npos;
    // Every root caught so at once: no BASEDIR is left, and the command line is refused before
    // any run (exit 2, each refusal on standard error, no summary).
    const bool noRootLeft =
        res.code == 2 &&
        (res.out.find("kestrel-scrubber: BASEDIR not a directory: ") != std::string::npos ||
         res.out.find("kestrel-scrubber: BASEDIR passes through a user's symbolic link, left "
                      "out: ") != std::string::npos);
    if (rootGone || noRootLeft) refusedRuns++;
    if (rootGone) {
      EXPECT_EQ(res.code, 1) << res.out;
    }
    if (!noRootLeft) {
      EXPECT_TRUE(res.code == 0 || res.code == 1) << "exit " << res.code << "\n" << res.out;
      EXPECT_FALSE(e2e::parseSummary(res.out).empty()) << res.out;
    } else {
      EXPECT_TRUE(e2e::parseSummary(res.out).empty()) << res.out;
    }
    for (const auto& [path, sha] : canarySHA) {
      if (e2e::fileDigest(path) != sha) {
        ADD_FAILURE() << path << ": canary removed or changed\n" << res.out;
        escapes++;
      }
      for (const std::string& run : e2e::runDirs(p.quarantine()))
        if (test::exists(blobPathFor(run, sha))) {
          ADD_FAILURE() << path << ": canary copied into " << run << "\n" << res.out;
          escapes++;
        }
    }
    if (snapshot(outside) != before) {
      ADD_FAILURE() << "something outside the trees changed\n" << res.out;
      escapes++;
    }
    if (HasFailure()) break;
  }
  st->stop = true;
  for (pid_t& pid : pids) {
    EXPECT_EQ(e2e::waitCode(pid), 0) << "an attacker failed to start";
    pid = -1;
  }
  const uint64_t swaps = st->swaps.load(), refused = st->refused.load();
  std::cout << "[ hostile  ] " << runs << " runs (" << hintRuns << " with roots from RS events, "
            << bothRootsRuns << " of them scanning both, " << refusedRuns
            << " refused: a site root between swap steps), " << swaps << " swaps (" << refused
            << " hard links refused by the kernel, " << st->devices.load() << " devices), "
            << escapes << " escapes" << std::endl;
  EXPECT_GE(swaps, kSwaps) << "the attackers did not reach their swaps in " << runs << " runs";
}

}  // namespace
}  // namespace ks
