// Sample submission against the substitute agent: which rows become samples, the order of the
// status rules, batches and the per-run cap shared by owner, failed batches split down to the
// sample at fault, the pending file carried between runs (noted as each sample is moved) and
// what it may name, and mrs.tsv.
#include "scrubber/handoff/mrs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/config/runner.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

using test::fakeAgent;
const std::vector<std::string> sendPrefix = {"malware",  "send",       "files",
                                             "--reason", "sc_cleanup", "--files"};
constexpr const char* earlierRun = "20261214-090000-17";

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

mode_t permOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Mrs : public ::testing::Test {
 protected:
  test::tempDir tmp;
  std::string agentDir = tmp / "agent";
  test::fakeAgentDir agentHome{agentDir};
  std::unique_ptr<test::testRun> t;

  void SetUp() override { t = newRun(true); }

  std::unique_ptr<test::testRun> newRun(bool apply) {
    auto n = std::make_unique<test::testRun>(tmp.path(), apply);
    n->r.opt.agent = fakeAgent;
    n->r.gate->sendsFiles = true;
    return n;
  }
  run& r() { return t->r; }
  std::string pendingFile() const { return tmp / "quarantine/mrs-pending.tsv"; }
  // The pending file's lines, each split at tabs.
  std::vector<std::vector<std::string>> pendingLines() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : test::splitLines(test::readFile(pendingFile())))
      out.push_back(splitTabs(line));
    return out;
  }
  std::vector<std::string> pendingBlobs() const {
    std::vector<std::string> out;
    for (const auto& f : pendingLines()) out.push_back(f[0]);
    return out;
  }
  // A new run record on the same quarantine, with a run directory of its own.
  void nextRun(const std::string& id) {
    ::unlink((agentDir + "/invocations.log").c_str());
    t.reset();
    t = newRun(true);
    r().runDir = tmp / ("quarantine/" + id);
    test::mkdirs(r().runDir, 0700);
  }
  std::string statusFile() { return joinPath(r().runDir, "mrs.tsv"); }

  // The send calls the agent saw, each as its blob paths; fails the test on any other call
  // or on a call that does not start with the send arguments.
  std::vector<std::vector<std::string>> sends() {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line :
         test::splitLines(test::readFile(agentDir + "/invocations.log"))) {
      std::vector<std::string> args = splitTabs(line);
      EXPECT_GT(args.size(), sendPrefix.size()) << line;
      if (args.size() <= sendPrefix.size()) continue;
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6), sendPrefix) << line;
      out.emplace_back(args.begin() + 6, args.end());
    }
    return out;
  }
  std::vector<size_t> batchSizes() {
    std::vector<size_t> out;
    for (const auto& b : sends()) out.push_back(b.size());
    return out;
  }
  // mrs.tsv without its header, each line split at tabs; checks the header and the mode.
  std::vector<std::vector<std::string>> statusRows() {
    std::vector<std::string> lines = test::splitLines(test::readFile(statusFile()));
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], "blob\tstatus\tsha256\tsize\toriginal_path");
    EXPECT_EQ(permOf(statusFile()), 0600u);
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 1; i < lines.size(); ++i) rows.push_back(splitTabs(lines[i]));
    return rows;
  }

  // A counted "moved" row of this run whose blob holds `content` (the file itself is made only
  // with `real`: new samples are taken from the row, carried-over ones from the disk).
  manifestEntry movedRow(const std::string& path, const std::string& content, bool real = false) {
    manifestEntry e;
    e.Action = action::moved;
    e.Reason = "SC lock file";
    e.Path = path;
    e.SHA = sha256Hex(content);
    e.Size = std::to_string(content.size());
    e.Blob = blobPathFor(r().runDir, e.SHA);
    if (real) test::writeFile(e.Blob, content, 0600);
    return e;
  }
  std::vector<manifestEntry> addMoved(int n, bool real = false) {
    std::vector<manifestEntry> rows;
    for (int i = 0; i < n; ++i) {
      rows.push_back(
          movedRow(fmt::format("/srv/site/sc_{}.lock", i), fmt::format("sample {}", i), real));
      r().entries.push_back(rows.back());
    }
    return rows;
  }
  // Blob files of an earlier run, listed in the pending file; returned sorted.
  std::vector<std::string> plantPending(int n, const std::string& prefix = "queued") {
    std::vector<std::string> blobs;
    std::string text;
    for (int i = 0; i < n; ++i) {
      std::string content = fmt::format("{} {}", prefix, i);
      std::string blob =
          blobPathFor(tmp / ("quarantine/" + std::string(earlierRun)), sha256Hex(content));
      test::writeFile(blob, content, 0600);
      blobs.push_back(blob);
      text += blob + "\n";
    }
    test::writeFile(pendingFile(), text, 0600);
    std::sort(blobs.begin(), blobs.end());
    return blobs;
  }
};

TEST_F(Mrs, SamplesGoInBatchesOfFiftyAndAllAreSubmitted) {
  addMoved(120);
  submitToMRS(r());

  EXPECT_EQ(batchSizes(), (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(r().mrsSubmitted, 120);
  EXPECT_EQ(r().handoff.mrsOffered, 120);
  EXPECT_TRUE(r().handoff.mrsStarted);
  EXPECT_FALSE(test::exists(pendingFile()));
  auto rows = statusRows();
  ASSERT_EQ(rows.size(), 120u);
  // In blob order, sent in that order.
  std::vector<std::string> sent;
  for (const auto& b : sends()) sent.insert(sent.end(), b.begin(), b.end());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 5u);
    EXPECT_EQ(rows[i][0], sent[i]);
    EXPECT_EQ(rows[i][1], "submitted");
    EXPECT_EQ(rows[i][0], blobPathFor(r().runDir, rows[i][2]));
  }
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_TRUE(r().errs.empty());

  // Nothing recorded since: no candidate, no call.
  submitToMRS(r());
  EXPECT_EQ(sends().size(), 3u);
}

// Which counted rows are samples: moved with a blob and a size, each blob once, no ".zip".
TEST_F(Mrs, OnlyMovedRowsWithABlobAndASizeAreSamplesOnce) {
  manifestEntry plain = movedRow("/srv/a/.g_x", "plain");
  manifestEntry upper = movedRow("/srv/a/ARCHIVE.ZIP", "upper zip");
  manifestEntry zip = movedRow("/srv/a/archive.zip", "lower zip");
  manifestEntry noBlob = movedRow("/srv/a/.g_noblob", "no blob");
  noBlob.Blob = "-";
  manifestEntry emptyBlob = movedRow("/srv/a/.g_empty", "empty blob");
  emptyBlob.Blob = "";
  manifestEntry stripped = movedRow("/srv/a/.htaccess", "stripped");
  stripped.Action = action::stripped;
  manifestEntry twin = movedRow("/srv/b/.g_x", "plain");
  manifestEntry badSize = movedRow("/srv/a/.g_bad", "bad size");
  badSize.Size = "12x";
  manifestEntry badTwin = movedRow("/srv/c/.g_bad", "bad size");
  manifestEntry tabbed = movedRow("/srv/a/.g_\ttab", "tabbed");
  r().entries = {plain, upper, zip, noBlob, emptyBlob, stripped, twin, badSize, badTwin, tabbed};

  std::vector<mrsCandidate> got = newSamples(r());

  std::vector<std::string> want = {plain.Blob, upper.Blob, tabbed.Blob};
  std::sort(want.begin(), want.end());
  std::vector<std::string> blobs;
  for (const auto& c : got) blobs.push_back(c.blob);
  EXPECT_EQ(blobs, want);
  // The twin of a seen blob and the row after an unparsable size both count as duplicates.
  EXPECT_EQ(r().handoff.mrsDuplicates, 2);
  EXPECT_EQ(r().handoff.mrsScanned, 10);
  for (const auto& c : got) {
    EXPECT_FALSE(c.queued);
    if (c.blob != plain.Blob) continue;
    EXPECT_EQ(c.path, "/srv/a/.g_x");
    EXPECT_EQ(c.size, 5);
    EXPECT_EQ(c.sha, plain.SHA);
  }

  submitCandidates(r(), got);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0], want);
  bool tabLine = false;
  for (const auto& row : statusRows()) {
    ASSERT_EQ(row.size(), 5u);
    if (row[0] == tabbed.Blob) tabLine = row[4] == "/srv/a/.g_\\ttab" && row[3] == "6";
  }
  EXPECT_TRUE(tabLine) << test::readFile(statusFile());
}

// Size bounds are inclusive; the rules are tried before the budget and the cap.
TEST_F(Mrs, SizeBoundsAreInclusive) {
  r().gate->minUpload = 10;
  r().gate->maxUpload = 100;
  struct sizeCase {
    int64_t size;
    const char* status;
  };
  const std::vector<sizeCase> cases = {
      {9, "skipped-small"}, {10, "submitted"}, {100, "submitted"}, {101, "skipped-size"}};
  std::vector<mrsCandidate> list;
  for (const auto& c : cases)
    list.push_back({fmt::format("/q/{:03}", c.size), "sha", "/srv/x", c.size, false});
  submitCandidates(r(), list);

  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(r().handoff.mrsStatus[list[i].blob], cases[i].status) << cases[i].size;
  EXPECT_EQ(r().handoff.mrsSkippedSize, 2);
  EXPECT_EQ(sends(), (std::vector<std::vector<std::string>>{{"/q/010", "/q/100"}}));
}

// A hostile owner's flood takes only its turn of the per-run cap: the other owner's samples
// are all offered, and the flood's rest waits in the pending file, none dropped.
TEST_F(Mrs, CapIsSharedRoundRobinByOwnerAndTheRestIsDeferred) {
  r().handoff.mrsMaxSamples = 200;
  std::set<std::string> flood, victim;
  for (int i = 0; i < 300; ++i) {
    manifestEntry e = movedRow(fmt::format("/home/flood/sc_{}.lock", i), fmt::format("f {}", i));
    e.UID = "1001";
    flood.insert(e.Blob);
    r().entries.push_back(e);
  }
  for (int i = 0; i < 5; ++i) {
    manifestEntry e = movedRow(fmt::format("/home/victim/sc_{}.lock", i), fmt::format("v {}", i));
    e.UID = "1002";
    victim.insert(e.Blob);
    r().entries.push_back(e);
  }
  submitToMRS(r());

  EXPECT_EQ(batchSizes(), (std::vector<size_t>{50, 50, 50, 50}));
  // The victim's samples go out with the first batch, whatever their blob order.
  size_t victimFirst = 0;
  const auto sent = sends();
  ASSERT_FALSE(sent.empty());
  for (const std::string& b : sent[0]) victimFirst += victim.count(b);
  EXPECT_EQ(victimFirst, 5u);
  int64_t submitted = 0, deferred = 0;
  for (const auto& row : statusRows()) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_TRUE(row[1] == "submitted" || row[1] == "deferred") << row[1];
    if (victim.count(row[0]) != 0) {
      EXPECT_EQ(row[1], "submitted") << row[4];
    }
    (row[1] == "submitted" ? submitted : deferred)++;
  }
  EXPECT_EQ(submitted, 200);
  EXPECT_EQ(deferred, 105);
  EXPECT_EQ(r().handoff.mrsCapped, 105);
  // The deferred ones keep their owner and original path for the next run.
  auto lines = pendingLines();
  ASSERT_EQ(lines.size(), 105u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(flood.count(f[0]), 1u) << f[0];
    EXPECT_EQ(r().handoff.mrsStatus[f[0]], "deferred");
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[2], "1001");
    EXPECT_TRUE(startsWith(f[3], "/home/flood/sc_")) << f[3];
  }
  EXPECT_TRUE(r().errs.empty());
}

// A later hand-off point (the next root) serves first the owners that got the fewest slots.
TEST_F(Mrs, LaterHandOffPointStartsWithTheOwnersThatGotFewest) {
  r().handoff.mrsMaxSamples = 10;
  int made = 0;
  auto add = [&](const std::string& uid, int n) {
    for (int i = 0; i < n; ++i, ++made) {
      manifestEntry e =
          movedRow(fmt::format("/home/u{}/sc_{}.lock", uid, made), fmt::format("sample {}", made));
      e.UID = uid;
      r().entries.push_back(e);
    }
  };
  add("1001", 6);
  submitToMRS(r());
  add("1001", 6);
  add("1002", 6);
  submitToMRS(r());

  auto s = sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].size(), 6u);
  ASSERT_EQ(s[1].size(), 4u);
  for (const std::string& b : s[1]) {
    auto it = std::find_if(r().handoff.mrsCandidates.begin(), r().handoff.mrsCandidates.end(),
                           [&](const mrsCandidate& c) { return c.blob == b; });
    ASSERT_NE(it, r().handoff.mrsCandidates.end());
    EXPECT_EQ(it->owner, "1002") << it->path;
  }
  EXPECT_EQ(r().handoff.mrsCapped, 8);
  EXPECT_EQ(pendingLines().size(), 8u);
}

TEST_F(Mrs, CapDefersCarriedOverSamplesBackIntoThePendingFile) {
  r().handoff.mrsMaxSamples = 200;
  std::vector<std::string> blobs = plantPending(250);
  drainMRSPending(r());

  EXPECT_EQ(batchSizes(), (std::vector<size_t>{50, 50, 50, 50}));
  EXPECT_EQ(r().handoff.mrsCapped, 50);
  for (size_t i = 0; i < blobs.size(); ++i)
    EXPECT_EQ(r().handoff.mrsStatus[blobs[i]], i < 200 ? "submitted" : "deferred") << i;
  EXPECT_EQ(pendingBlobs(), std::vector<std::string>(blobs.begin() + 200, blobs.end()));
  EXPECT_EQ(permOf(pendingFile()), 0600u);
  for (const auto& row : statusRows()) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[4], "(queued by an earlier run)");
    EXPECT_EQ(row[2], baseName(row[0]));
  }

  // Drained once per run: a second drain reads nothing.
  drainMRSPending(r());
  EXPECT_EQ(sends().size(), 4u);
}

// A send the budget cut is no sample's fault: the batch waits in the pending file with
// "deferred", and no error is recorded. The call's limit is what is left of the budget.
TEST_F(Mrs, SendCutByTheBudgetIsDeferredNotFailed) {
  std::vector<duration> limits;
  slotGuard runner(slots::runCommand, [&](duration limit, const std::string& command,
                                          const std::vector<std::string>&) {
    limits.push_back(limit);
    return commandResult{"", deadlineError(command, limit)};
  });
  r().config.execTimeout = std::chrono::minutes(5);
  r().opt.maxDuration = std::chrono::minutes(1);
  r().deadline = slots::steadyNow() + std::chrono::seconds(40);
  addMoved(2, true);
  submitToMRS(r());

  ASSERT_EQ(limits.size(), 1u);
  EXPECT_LE(limits[0], std::chrono::seconds(40));
  EXPECT_GT(limits[0], std::chrono::seconds(30));
  EXPECT_EQ(r().mrsFailed, 0);
  EXPECT_EQ(r().execTimeouts, 0);
  EXPECT_TRUE(r().errs.empty()) << r().errs[0].text();
  EXPECT_TRUE(r().budgetExceeded);
  std::vector<std::string> blobs;
  for (const auto& row : statusRows()) {
    EXPECT_EQ(row[1], "deferred");
    blobs.push_back(row[0]);
  }
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(pendingBlobs(), blobs);
}

TEST_F(Mrs, FailedBatchIsQueuedAndOfferedFirstByTheNextRun) {
  test::writeFile(agentDir + "/exit.send", "1\n");
  std::vector<manifestEntry> rows = addMoved(3, true);
  drainMRSPending(r());
  submitToMRS(r());

  EXPECT_EQ(r().mrsFailed, 3);
  EXPECT_EQ(r().mrsSubmitted, 0);
  ASSERT_EQ(r().errs.size(), 1u);
  EXPECT_TRUE(startsWith(r().errs[0].text(), "mrs: send files: ")) << r().errs[0].text();
  EXPECT_NE(t->out.str().find("ERROR: mrs: send files: "), std::string::npos) << t->out.str();
  std::vector<std::string> failed;
  for (const auto& row : statusRows()) {
    EXPECT_EQ(row[1], "failed");
    failed.push_back(row[0]);
  }
  ASSERT_EQ(failed.size(), 3u);
  // Split down to single samples, each of which failed alone once.
  EXPECT_EQ(batchSizes(), (std::vector<size_t>{3, 1, 2, 1, 1}));
  std::map<std::string, std::string> pathOf;
  for (const auto& e : rows) pathOf[e.Blob] = e.Path;
  auto lines = pendingLines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i], (std::vector<std::string>{failed[i], "1", "", pathOf[failed[i]]}));

  // The next run: its own new sample comes after the carried-over ones.
  ::unlink((agentDir + "/exit.send").c_str());
  nextRun("20261216-080000-99");
  manifestEntry fresh = movedRow("/srv/new/sc_z.lock", "a new one");
  r().entries.push_back(fresh);
  drainMRSPending(r());
  submitToMRS(r());

  std::vector<std::string> want = failed;
  want.push_back(fresh.Blob);
  std::vector<std::string> sent;
  for (const auto& b : sends()) sent.insert(sent.end(), b.begin(), b.end());
  EXPECT_EQ(sent, want);
  auto next = statusRows();
  ASSERT_EQ(next.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(next[i][0], failed[i]);
    EXPECT_EQ(next[i][1], "submitted");
    EXPECT_EQ(next[i][4], pathOf[failed[i]]);
    EXPECT_EQ(next[i][3], "8");
  }
  EXPECT_EQ(next[3][4], "/srv/new/sc_z.lock");
  EXPECT_FALSE(test::exists(pendingFile()));
  EXPECT_TRUE(r().errs.empty());
}

// One sample the agent refuses (a hostile owner's poisoned file) holds back only itself: the
// failed batch is split down to it, the 49 others go out in the same run, and after failing
// alone in three runs it is given up and leaves the pending file.
TEST_F(Mrs, PoisonedSampleIsIsolatedAndGivenUpAfterThreeRuns) {
  std::vector<manifestEntry> rows = addMoved(50, true);
  const manifestEntry poison = rows[17];
  test::writeFile(agentDir + "/refuse.send", poison.SHA + "\n");
  submitToMRS(r());

  EXPECT_EQ(r().mrsSubmitted, 49);
  EXPECT_EQ(r().mrsFailed, 1);
  // One call for the batch, then two per halving on the way down to the poisoned sample.
  EXPECT_LE(sends().size(), 13u);
  for (const auto& row : statusRows())
    EXPECT_EQ(row[1], row[0] == poison.Blob ? "failed" : "submitted") << row[4];
  EXPECT_EQ(pendingLines(),
            (std::vector<std::vector<std::string>>{{poison.Blob, "1", "", poison.Path}}));
  ASSERT_EQ(r().errs.size(), 1u);
  EXPECT_TRUE(startsWith(r().errs[0].text(), "mrs: send files: ")) << r().errs[0].text();

  struct laterRun {
    const char* id;
    const char* status;
    const char* count;  // in the pending file afterwards; nullptr when it is gone
  };
  const std::vector<laterRun> later = {{"20261216-080000-11", "failed", "2"},
                                       {"20261217-080000-12", "failed-final", nullptr}};
  for (const auto& l : later) {
    nextRun(l.id);
    drainMRSPending(r());
    EXPECT_EQ(sends(), (std::vector<std::vector<std::string>>{{poison.Blob}})) << l.id;
    auto status = statusRows();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0][1], l.status) << l.id;
    EXPECT_EQ(status[0][4], poison.Path);
    EXPECT_EQ(r().mrsFailed, 1);
    if (l.count != nullptr) {
      EXPECT_EQ(pendingLines(),
                (std::vector<std::vector<std::string>>{{poison.Blob, l.count, "", poison.Path}}));
    } else {
      EXPECT_FALSE(test::exists(pendingFile()));
      EXPECT_EQ(r().handoff.mrsFailedFinal, 1);
      EXPECT_NE(t->out.str().find("WARNING: mrs: sample " + poison.Blob + " (" + poison.Path +
                                  ") failed alone in 3 runs: it is not offered again\n"),
                std::string::npos)
          << t->out.str();
    }
  }
  // Given up: the next run offers nothing.
  nextRun("20261218-080000-13");
  drainMRSPending(r());
  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));
}

// Failing with others does not count against a sample: with the budget spent after the first
// failure, the batch is not split and every count stays as it was.
TEST_F(Mrs, BatchFailingWithTheBudgetSpentIsNotSplitAndCountsNothing) {
  const steadyPoint start = slots::steadyNow();
  r().deadline = start + std::chrono::seconds(100);
  r().opt.maxDuration = std::chrono::minutes(20);
  bool spent = false;
  std::vector<size_t> calls;
  slotGuard clock(slots::steadyNow, [&] { return start + std::chrono::seconds(spent ? 200 : 0); });
  // The call fails and takes the rest of the budget with it.
  slotGuard runner(slots::runCommand,
                   [&](duration, const std::string&, const std::vector<std::string>& args) {
                     calls.push_back(args.size() - 6);
                     spent = true;
                     return commandResult{"", error::make("exit status 1")};
                   });
  addMoved(4, true);
  submitToMRS(r());

  EXPECT_EQ(calls, (std::vector<size_t>{4}));
  EXPECT_EQ(r().mrsFailed, 4);
  auto lines = pendingLines();
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& f : lines) {
    EXPECT_EQ(f[1], "0") << f[0];
    EXPECT_EQ(r().handoff.mrsStatus[f[0]], "failed");
  }
}

// What the pending file's lines give: the older bare-path form, the tab-separated form with
// its escaped path, and damaged fields read as harmless values (the file is outside input).
TEST_F(Mrs, PendingLinesOfBothFormsAreRead) {
  struct lineCase {
    std::string line;
    std::string blob;
    int64_t failures;
    std::string owner;
    std::string path;
  };
  const std::string q = "(queued by an earlier run)";
  const std::vector<lineCase> cases = {
      {"  /q/old  ", "/q/old", 0, "", q},
      {"/q/new\t2\t1001\t/home/u/a\\tb", "/q/new", 2, "1001", "/home/u/a\tb"},
      {"/q/crlf\t1\t-1\t/p\r", "/q/crlf", 1, "-1", "/p"},
      {"/q/bad\tx\tabc\t", "/q/bad", 0, "", q},
      {"/q/high\t7\t12345678901234567890123\t/h", "/q/high", 2, "", "/h"},
      {"/q/low\t-3\t5\t/l", "/q/low", 0, "5", "/l"},
      {"/q/short\t1\t1001", "", 0, "", ""},  // a damaged line names nothing
  };
  std::string text;
  for (const auto& c : cases) text += c.line + "\n";
  test::writeFile(pendingFile(), text, 0600);

  std::vector<mrsCandidate> got = readPending(r());
  size_t at = 0;
  for (const auto& c : cases) {
    if (c.blob.empty()) continue;
    ASSERT_LT(at, got.size()) << c.line;
    EXPECT_EQ(got[at].blob, c.blob);
    EXPECT_EQ(got[at].failures, c.failures) << c.line;
    EXPECT_EQ(got[at].owner, c.owner) << c.line;
    EXPECT_EQ(got[at].path, c.path) << c.line;
    ++at;
  }
  EXPECT_EQ(got.size(), at);

  // Written back, a long path is cut and its tab survives.
  mrsCandidate c{"/q/long", "", "/h/\t" + std::string(600, 'p'), 1, false, "1001", 1};
  test::writeFile(pendingFile(), pendingLine(c), 0600);
  got = readPending(r());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, c.path.substr(0, mrsPendingPathKeep) + "...");
  EXPECT_EQ(got[0].failures, 1);
}

// A run killed after moving files, before any hand-off point: each sample was noted in the
// pending file before its row was written, so the next run offers it with its original path.
TEST_F(Mrs, SampleOfARunStoppedBeforeItsHandOffIsOfferedByTheNextRun) {
  watchSamples(r());
  const std::string site = tmp / "site";
  test::mkdirs(site, 0755);
  std::vector<std::string> files = {site + "/sc_a.lock", site + "/sc_b.lock"};
  for (const std::string& f : files) test::writeFile(f, "payload of " + f, 0644);

  moveOut(r(), files[0], "SC lock file");
  ASSERT_EQ(r().entries.size(), 1u);
  const std::string blobA = r().entries[0].Blob;
  EXPECT_EQ(pendingLines(), (std::vector<std::vector<std::string>>{{blobA, "0", "0", files[0]}}));
  moveOut(r(), files[1], "SC lock file");
  ASSERT_EQ(r().entries.size(), 2u);
  const std::string blobB = r().entries[1].Blob;
  EXPECT_EQ(pendingBlobs(), (std::vector<std::string>{blobA, blobB}));
  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));

  nextRun("20261216-080000-99");
  drainMRSPending(r());
  std::vector<std::string> want = {blobA, blobB};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sends(), (std::vector<std::vector<std::string>>{want}));
  for (const auto& row : statusRows()) {
    EXPECT_EQ(row[1], "submitted");
    EXPECT_EQ(row[4], row[0] == blobA ? files[0] : files[1]);
  }
  EXPECT_FALSE(test::exists(pendingFile()));
  EXPECT_TRUE(r().errs.empty());
}

// The pending line goes in before the row: a run killed right after writing a row has always
// noted its sample. A manifest that takes no row shows the order: the blob is noted all the
// same, and offered by the next run.
TEST_F(Mrs, SampleIsNotedBeforeItsRowIsWritten) {
  watchSamples(r());
  auto [ro, err] = r().fs->open(joinPath(r().runDir, "manifest.tsv"), O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(err);
  r().manifest = std::move(ro);
  const std::string file = tmp / "sc_c.lock";
  test::writeFile(file, "payload c", 0644);
  moveOut(r(), file, "SC lock file");
  const std::string blob = blobPathFor(r().runDir, sha256Hex("payload c"));
  EXPECT_FALSE(r().errs.empty());
  EXPECT_EQ(test::readFile(joinPath(r().runDir, "manifest.tsv")), manifestHeader() + "\n");
  ASSERT_EQ(pendingBlobs(), (std::vector<std::string>{blob}));

  // Whether the file went or stayed, its content is in the blob or at its path, and the next
  // run offers the blob.
  EXPECT_TRUE(test::exists(file) || test::readFile(blob) == "payload c");
  if (!test::exists(blob)) return;
  nextRun("20261216-080000-98");
  drainMRSPending(r());
  EXPECT_EQ(sends(), (std::vector<std::vector<std::string>>{{blob}}));
}

// A sample moved before the drain (the temporary-directory scan) is noted, kept through the
// drain's rewrite, and offered once, from its row: no duplicate, no second call.
TEST_F(Mrs, SampleMovedBeforeTheDrainIsOfferedOnceFromItsRow) {
  const std::string queued = plantPending(1)[0];
  watchSamples(r());
  const std::string file = tmp / "tmp-sc_x.lock";
  test::writeFile(file, "early payload", 0644);
  moveOut(r(), file, "SC lock file");
  const std::string blob = r().entries.at(0).Blob;
  // The same content moved again is noted once.
  test::writeFile(file + "2", "early payload", 0644);
  moveOut(r(), file + "2", "SC lock file");
  EXPECT_EQ(pendingBlobs(), (std::vector<std::string>{queued, blob}));

  drainMRSPending(r());
  EXPECT_EQ(sends(), (std::vector<std::vector<std::string>>{{queued}}));
  EXPECT_EQ(pendingBlobs(), (std::vector<std::string>{blob}));
  submitToMRS(r());
  EXPECT_EQ(sends(), (std::vector<std::vector<std::string>>{{queued}, {blob}}));
  EXPECT_EQ(r().handoff.mrsDuplicates, 1);
  EXPECT_EQ(r().handoff.mrsStatus[blob], "submitted");
  EXPECT_FALSE(test::exists(pendingFile()));
}

// Whatever sits at the pending file's name, the appended line is never written through it;
// the failure is reported once and the samples are still sent by the run's hand-off.
TEST_F(Mrs, NotingASampleNeverWritesThroughWhatSitsAtThePendingName) {
  const std::string target = tmp / "elsewhere.txt";
  struct kindCase {
    const char* kind;
    std::function<void()> make;
  };
  const std::vector<kindCase> cases = {
      {"symlink", [&] { ASSERT_EQ(::symlink(target.c_str(), pendingFile().c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(pendingFile().c_str(), 0600), 0); }},
      {"directory", [&] { test::mkdirs(pendingFile(), 0700); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    nextRun(fmt::format("20261216-08000{}-1", n));
    test::writeFile(target, "keep", 0600);
    ::unlink(pendingFile().c_str());
    ::rmdir(pendingFile().c_str());
    c.make();
    watchSamples(r());
    for (int i = 0; i < 2; ++i) {
      const std::string f = tmp / fmt::format("sc_{}_{}.lock", n, i);
      test::writeFile(f, fmt::format("payload {} {}", n, i), 0644);
      moveOut(r(), f, "SC lock file");
    }
    ++n;
    EXPECT_EQ(test::readFile(target), "keep") << c.kind;
    ASSERT_EQ(r().errs.size(), 1u) << c.kind;
    EXPECT_TRUE(startsWith(r().errs[0].text(), "note sample in " + pendingFile() + ": "))
        << r().errs[0].text();
    ::rmdir(pendingFile().c_str());
    submitToMRS(r());
    EXPECT_EQ(r().mrsSubmitted, 2) << c.kind;
    EXPECT_EQ(test::readFile(target), "keep") << c.kind;
  }
}

TEST_F(Mrs, SendingDisabledSkipsEverythingAndDropsThePendingFile) {
  r().gate->sendsFiles = false;
  plantPending(2);
  addMoved(2);
  drainMRSPending(r());
  submitToMRS(r());

  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));
  EXPECT_FALSE(test::exists(pendingFile()));
  auto rows = statusRows();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row[1], "skipped-disabled");
  EXPECT_TRUE(r().handoff.mrsStarted);
  EXPECT_EQ(r().handoff.mrsSkippedSize + r().handoff.mrsCapped + r().mrsFailed, 0);
}

// The agent's configuration could not be read this run (the agent restarting, say): whether
// sending is on is unknown, so every sample waits in the pending file for the next run.
TEST_F(Mrs, UnreadableAgentConfigurationKeepsEverySampleForTheNextRun) {
  r().gate->ok = false;
  r().gate->sendsFiles = false;
  std::vector<std::string> queued = plantPending(2);
  addMoved(1);
  drainMRSPending(r());
  submitToMRS(r());

  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));
  auto rows = statusRows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row[1], "deferred");
  auto pending = pendingBlobs();
  EXPECT_EQ(pending.size(), 3u);
  for (const std::string& b : queued)
    EXPECT_NE(std::find(pending.begin(), pending.end(), b), pending.end()) << b << " was dropped";
  EXPECT_TRUE(r().errs.empty());
}

TEST_F(Mrs, SpentBudgetDefersTheRestWithOneWarning) {
  // The clock passes the deadline at the third budget test: two samples are batched first and
  // still sent with the last batch.
  int tests = 0;
  const steadyPoint start = slots::steadyNow();
  r().deadline = start + std::chrono::seconds(10);
  r().opt.maxDuration = std::chrono::minutes(20);
  slotGuard clock(slots::steadyNow,
                  [&] { return start + std::chrono::seconds(++tests > 2 ? 60 : 0); });
  std::vector<manifestEntry> rows = addMoved(5);
  submitToMRS(r());
  r().entries.push_back(movedRow("/srv/late/sc_l.lock", "late"));
  submitToMRS(r());

  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0].size(), 2u);
  EXPECT_EQ(r().handoff.mrsPending.size(), 4u);
  std::vector<std::string> pending = pendingBlobs();
  ASSERT_EQ(pending.size(), 4u);
  for (size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i], r().handoff.mrsPending[i].blob);
    EXPECT_EQ(r().handoff.mrsStatus[pending[i]], "deferred");
  }
  const std::string warning =
      "WARNING: the 20m0s budget is spent, reserve included: the rest of the agent hand-off goes "
      "to the next run\n";
  const std::string out = t->out.str();
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_TRUE(r().budgetExceeded);
  EXPECT_TRUE(r().errs.empty());
}

// The pending file is outside input: only blobs of this quarantine's run storage, reached
// without a link, are offered; its lines are trimmed and blank ones ignored.
TEST_F(Mrs, PendingFileOffersOnlyQuarantineBlobs) {
  const std::string q = tmp / "quarantine";
  const std::string good = plantPending(1)[0];
  const std::string digest = baseName(good);
  const std::string other = sha256Hex("other");
  const std::string linked = blobPathFor(q + "/" + earlierRun, sha256Hex("linked"));
  test::mkdirs(dirName(linked), 0700);
  test::writeFile(tmp / "outside", "root's secrets", 0600);
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), linked.c_str()), 0);
  const std::string dirBlob = blobPathFor(q + "/" + earlierRun, sha256Hex("dir"));
  test::mkdirs(dirBlob, 0700);
  struct lineCase {
    std::string path;
    const char* why;
    bool layout;  // has the blob layout, dropped only when it is looked at
  };
  const std::vector<lineCase> bad = {
      {tmp / "outside", "outside the quarantine", false},
      {"/etc/shadow", "a system file", false},
      {q + "/" + earlierRun + "/storage/" + digest.substr(0, 2) + "/../" + digest.substr(0, 2) +
           "/" + digest.substr(2, 2) + "/" + digest,
       "not clean", false},
      {q + "/" + earlierRun + "/storage/00/00/" + digest, "pairs that are not the digest's", false},
      {q + "/notarun/storage/" + digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" + digest,
       "not a run directory", false},
      {q + "/" + earlierRun + "/files/" + digest.substr(0, 2) + "/" + digest.substr(2, 2) + "/" +
           digest,
       "not storage", false},
      {q + "/" + earlierRun + "/storage/" + other.substr(0, 2) + "/" + other.substr(2, 2) + "/" +
           toUpper(other),
       "not a lower-case digest", false},
      {"relative/" + std::string(earlierRun) + "/storage/x", "relative", false},
      {linked, "a link in the layout", true},
      {dirBlob, "a directory in the layout", true},
  };
  std::string text = "\n  " + good + "  \n\n";
  for (const auto& c : bad) {
    EXPECT_EQ(isQuarantineBlob(r(), c.path), c.layout) << c.why;
    text += c.path + "\n";
  }
  test::writeFile(pendingFile(), text, 0600);

  std::vector<mrsCandidate> got = pendingSamples(r());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].blob, good);
  EXPECT_EQ(got[0].sha, digest);
  EXPECT_EQ(got[0].size, 8);
  EXPECT_TRUE(got[0].queued);
  EXPECT_EQ(got[0].path, "(queued by an earlier run)");
}

// What sits at the pending file's name is never followed or waited on.
TEST_F(Mrs, PendingFileThatIsNotARegularFileGivesNothing) {
  const std::string target = tmp / "elsewhere.tsv";
  const std::string blob = plantPending(1)[0];
  test::writeFile(target, blob + "\n", 0600);
  struct kindCase {
    const char* kind;
    std::function<void()> make;
  };
  const std::vector<kindCase> cases = {
      {"symlink", [&] { ASSERT_EQ(::symlink(target.c_str(), pendingFile().c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(pendingFile().c_str(), 0600), 0); }},
      {"directory", [&] { test::mkdirs(pendingFile(), 0700); }},
  };
  for (const auto& c : cases) {
    ::unlink(pendingFile().c_str());
    ::rmdir(pendingFile().c_str());
    c.make();
    EXPECT_TRUE(readPending(r()).empty()) << c.kind;
  }
}

TEST_F(Mrs, PendingFileIsReadOnlyUpToItsLimit) {
  std::vector<std::string> blobs = plantPending(2);
  // The first blob, filler lines up to past the limit, then the second blob.
  std::string text = blobs[0] + "\n";
  const std::string filler(199, 'x');
  while (text.size() < static_cast<size_t>(mrsPendingReadLimit)) text += filler + "\n";
  text += blobs[1] + "\n";
  test::writeFile(pendingFile(), text, 0600);

  std::vector<mrsCandidate> got = readPending(r());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().blob, blobs[0]);
  for (const mrsCandidate& c : got)
    EXPECT_TRUE(c.blob == blobs[0] || c.blob == filler) << c.blob.substr(0, 40);
}

TEST_F(Mrs, NoCandidateWritesNoStatusAndRemovesThePendingFile) {
  std::vector<std::string> blobs = plantPending(2);
  for (const auto& b : blobs) ::unlink(b.c_str());
  drainMRSPending(r());
  submitToMRS(r());

  EXPECT_FALSE(test::exists(pendingFile()));
  EXPECT_FALSE(test::exists(statusFile()));
  EXPECT_FALSE(r().handoff.mrsStarted);
  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));
}

TEST_F(Mrs, DryRunSendsNothingAndTouchesNeitherFile) {
  const std::string pendingText = plantPending(2)[0] + "\n";
  test::writeFile(pendingFile(), pendingText, 0600);
  t = newRun(false);
  addMoved(3);
  drainMRSPending(r());
  submitToMRS(r());

  EXPECT_FALSE(test::exists(agentDir + "/invocations.log"));
  EXPECT_EQ(test::readFile(pendingFile()), pendingText);
  EXPECT_FALSE(test::exists(tmp / "quarantine/20261215-101500-4242/mrs.tsv"));
  EXPECT_FALSE(r().handoff.mrsStarted);
}

TEST_F(Mrs, FilesThatCannotBeWrittenAreRunErrorsButSamplesAreStillSent) {
  // The run directory and the quarantine root are gone from under the run.
  addMoved(1);
  const std::string gone = tmp / "gone";
  r().runDir = gone + "/20261215-101500-4242";
  r().opt.quarantine = gone;
  std::vector<mrsCandidate> list = newSamples(r());
  r().handoff.mrsPending.push_back({"/kept/for/later"});
  submitCandidates(r(), list);

  EXPECT_EQ(r().mrsSubmitted, 1);
  ASSERT_EQ(r().errs.size(), 2u);
  EXPECT_EQ(r().errs[0].text(), "write mrs.tsv: open " + gone +
                                    "/20261215-101500-4242/mrs.tsv.tmp: no such file or directory");
  EXPECT_EQ(r().errs[1].text(), "write " + gone + "/mrs-pending.tsv: open " + gone +
                                    "/mrs-pending.tsv.tmp: no such file or directory");
}

}  // namespace
}  // namespace ks
