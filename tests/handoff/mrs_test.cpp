// Sample submission against the substitute agent: which rows become samples, the order of the
// status rules, batches and the per-run cap, the pending file carried between runs and what
// it may name, and mrs.tsv.
#include "scrubber/handoff/mrs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/path.hpp"
#include "base/slots.hpp"
#include "base/text.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/config/runner.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/store.hpp"
#include "support/testutil.hpp"

namespace ks {
namespace {

const std::string& fakeAgent = test::fakeAgentDir::program;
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

TEST_F(Mrs, CapSkipsNewSamplesInBlobOrder) {
  r().handoff.mrsMaxSamples = 200;
  std::vector<manifestEntry> rows = addMoved(250);
  submitToMRS(r());

  EXPECT_EQ(batchSizes(), (std::vector<size_t>{50, 50, 50, 50}));
  EXPECT_EQ(r().handoff.mrsCapped, 50);
  std::vector<std::string> blobs;
  for (const auto& e : rows) blobs.push_back(e.Blob);
  std::sort(blobs.begin(), blobs.end());
  for (size_t i = 0; i < blobs.size(); ++i)
    EXPECT_EQ(r().handoff.mrsStatus[blobs[i]], i < 200 ? "submitted" : "skipped-cap") << i;
  // Capped new samples are not carried over.
  EXPECT_FALSE(test::exists(pendingFile()));
}

TEST_F(Mrs, CapDefersCarriedOverSamplesBackIntoThePendingFile) {
  r().handoff.mrsMaxSamples = 200;
  std::vector<std::string> blobs = plantPending(250);
  drainMRSPending(r());

  EXPECT_EQ(batchSizes(), (std::vector<size_t>{50, 50, 50, 50}));
  EXPECT_EQ(r().handoff.mrsCapped, 0);
  for (size_t i = 0; i < blobs.size(); ++i)
    EXPECT_EQ(r().handoff.mrsStatus[blobs[i]], i < 200 ? "submitted" : "deferred") << i;
  std::string want;
  for (size_t i = 200; i < blobs.size(); ++i) want += blobs[i] + "\n";
  EXPECT_EQ(test::readFile(pendingFile()), want);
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
  EXPECT_EQ(test::readFile(pendingFile()), blobs[0] + "\n" + blobs[1] + "\n");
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
  EXPECT_EQ(test::readFile(pendingFile()), failed[0] + "\n" + failed[1] + "\n" + failed[2] + "\n");

  // The next run: its own new sample comes after the carried-over ones.
  ::unlink((agentDir + "/exit.send").c_str());
  ::unlink((agentDir + "/invocations.log").c_str());
  t.reset();
  t = newRun(true);
  r().runDir = tmp / "quarantine/20261216-080000-99";
  test::mkdirs(r().runDir, 0700);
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
    EXPECT_EQ(next[i][4], "(queued by an earlier run)");
    EXPECT_EQ(next[i][3], "8");
  }
  EXPECT_EQ(next[3][4], "/srv/new/sc_z.lock");
  EXPECT_FALSE(test::exists(pendingFile()));
  EXPECT_TRUE(r().errs.empty());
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
  auto pending = test::splitLines(test::readFile(pendingFile()));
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
  std::vector<std::string> pending = test::splitLines(test::readFile(pendingFile()));
  EXPECT_EQ(pending, r().handoff.mrsPending);
  for (const std::string& blob : pending) EXPECT_EQ(r().handoff.mrsStatus[blob], "deferred");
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

  std::vector<std::string> got = readPending(r());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), blobs[0]);
  for (const std::string& p : got) EXPECT_TRUE(p == blobs[0] || p == filler) << p.substr(0, 40);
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
  r().handoff.mrsPending.push_back("/kept/for/later");
  submitCandidates(r(), list);

  EXPECT_EQ(r().mrsSubmitted, 1);
  ASSERT_EQ(r().errs.size(), 2u);
  EXPECT_EQ(r().errs[0].text(), "write " + gone + "/mrs-pending.tsv: open " + gone +
                                    "/mrs-pending.tsv.tmp: no such file or directory");
  EXPECT_EQ(r().errs[1].text(), "write mrs.tsv: open " + gone +
                                    "/20261215-101500-4242/mrs.tsv.tmp: no such file or directory");
}

}  // namespace
}  // namespace ks
