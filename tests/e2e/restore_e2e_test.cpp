// The built program restoring what an applying run took from a generated host: every entry
// back with its content, owner and mode; a second restore restoring nothing; a damaged blob
// refused; a remote request ending the run it came with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "base/path.hpp"
#include "base/text.hpp"
#include "e2e/e2e.hpp"
#include "scrubber/quarantine/quarantine.hpp"

namespace ks {
namespace {

using e2e::fileDigest;
using e2e::json;
using e2e::procResult;

struct meta {
  std::string sha;  // empty for a directory
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// Every entry under `top` with its status and content digest, links not followed.
std::map<std::string, meta> snapshot(const std::string& top) {
  std::map<std::string, meta> out;
  osFilesystem fs;
  (void)fs.walk(top, [&](const walkEntry& e) -> error {
    const auto& [fi, err] = e.info();
    if (err) return error();
    meta m{"", fi.uid, fi.gid, fi.mode};
    if (fi.isRegular()) m.sha = fileDigest(e.path());
    out[e.path()] = m;
    return error();
  });
  return out;
}

meta statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {"missing", 0, 0, 0};
  return {S_ISREG(st.st_mode) ? fileDigest(path) : "", st.st_uid, st.st_gid, st.st_mode};
}

struct restoreFixture : ::testing::Test {
  test::tempDir dir;
  e2e::programSetup setup{dir.path()};
  test::testUser a{test::userForThisTest("ksra")}, b{test::userForThisTest("ksrb")};
  json expect;
  std::map<std::string, meta> before;
  std::string runDir, runID;
  std::vector<manifestEntry> rows;

  void SetUp() override {
    expect = e2e::makeHost("--out " + dir.path() +
                               "/host --sites 2 --files-per-site 60 --samples "
                               "--owners " +
                               a.name() + "," + b.name() + " --seed 7",
                           dir.path() + "/expect.json");
    ASSERT_FALSE(expect.is_null());
    before = snapshot(dir.path() + "/host");
    procResult r = setup.scrub(e2e::hostArgs(expect));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto runs = e2e::runDirs(setup.quarantine());
    ASSERT_EQ(runs.size(), 1u);
    runDir = runs[0];
    runID = baseName(runDir);
    rows = parseManifest(test::readFile(runDir + "/manifest.tsv"));
  }
  procResult restore(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--restore", runID};
    args.insert(args.end(), extra.begin(), extra.end());
    return setup.scrub(args);
  }
};

TEST_F(restoreFixture, WholeRunComesBackWithOwnersAndModesThenNothingTwice) {
  size_t restorable = 0;
  for (const auto& e : rows)
    if (e.Action == "moved" || e.Action == "moved-dir" || e.Action == "stripped") restorable++;
  ASSERT_GT(restorable, 5u);

  procResult r = restore({"-v"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The closing line, then every entry that did not go back to its own name: here each
  // stripped file's content, beside the cleaned file.
  std::string closing = fmt::format("restored {} entries from run {}\n", restorable, runID);
  for (const auto& e : rows)
    if (e.Action == "stripped")
      closing += "  put at " + tsvEscape(e.Path) + ".restored: compare and rename it yourself\n";
  ASSERT_NE(closing.find("  put at "), std::string::npos) << "the host has no stripped file";
  EXPECT_TRUE(r.out.ends_with(closing))
      << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);

  for (const auto& e : rows) {
    SCOPED_TRACE(e.Action + " " + e.Path);
    auto was = before.find(e.Path);
    if (e.Action == "moved" || e.Action == "moved-dir") {
      ASSERT_NE(was, before.end());
      meta now = statOf(e.Path);
      EXPECT_EQ(now.sha, was->second.sha);
      EXPECT_EQ(now.uid, was->second.uid);
      EXPECT_EQ(now.gid, was->second.gid);
      EXPECT_EQ(now.mode, was->second.mode);
    } else if (e.Action == "stripped") {
      // The cleaned file stays; the content before cleaning comes back beside it, private.
      ASSERT_NE(was, before.end());
      EXPECT_NE(fileDigest(e.Path), was->second.sha);
      meta now = statOf(e.Path + ".restored");
      EXPECT_EQ(now.sha, was->second.sha);
      EXPECT_EQ(now.uid, was->second.uid);
      EXPECT_EQ(now.mode & 07777, 0600u);
    }
  }
  // No temporary name is left anywhere in the tree.
  for (const auto& [path, m] : snapshot(dir.path() + "/host"))
    EXPECT_EQ(baseName(path).find(".ksr-restore."), std::string::npos) << path;

  procResult again = restore({});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("restored 0 entries from run " + runID + "\n"), std::string::npos);

  procResult list = setup.scrub({"--list-runs"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find(fmt::format("{}\tmoved_files=", runID)), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(fmt::format("\trestored={}\trefused=0\n", restorable)), std::string::npos)
      << list.out;

  // --show-run reads the quarantine only: no BASEDIR, with --no-hints (the setup's) or without.
  procResult show = setup.scrub({"--show-run", runID});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find(fmt::format("run {}: {} manifest rows\n", runID, rows.size())),
            std::string::npos);
  EXPECT_NE(show.out.find("  [restored]\n"), std::string::npos) << show.out;
  std::vector<std::string> withHints = setup.args({"--show-run", runID});
  withHints.erase(std::find(withHints.begin(), withHints.end(), "--no-hints"));
  procResult hinted = e2e::runProgram(withHints, setup.env(), setup.dir + "/hinted");
  EXPECT_EQ(hinted.code, 0) << hinted.err;
  EXPECT_EQ(hinted.out, show.out);
}

// --show-run puts each row under its directory, by its full path; --json gives the same rows
// as the manifest holds them, and --list-runs the same counts by name.
TEST_F(restoreFixture, ShowAndListAsTextAndJSON) {
  procResult show = setup.scrub({"--show-run", runID});
  ASSERT_EQ(show.code, 0) << show.err;
  std::istringstream lines(show.out);
  std::string line, parent;
  std::getline(lines, line);
  EXPECT_EQ(line, fmt::format("run {}: {} manifest rows", runID, rows.size()));
  std::multiset<std::string> shown, want;
  std::string prevParent, prevName;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  ")) {
      if (line.starts_with("/")) {
        EXPECT_LT(prevParent, line) << "directories in byte order, each once";
        prevParent = parent = line;
        prevName.clear();
      }
      continue;
    }
    const std::string name = line.substr(2, line.find("  ", 2) - 2);
    EXPECT_LE(prevName, name) << "rows in byte order of name";
    prevName = name;
    shown.insert(parent + "/" + line.substr(2));
  }
  for (const auto& e : rows) {
    if (!isAbsPath(e.Path)) continue;
    std::string sha = e.SHA.size() > 12 ? e.SHA.substr(0, 12) : e.SHA;
    want.insert(tsvEscape(dirName(e.Path)) + "/" + tsvEscape(baseName(e.Path)) + "  " + e.Action +
                "  " + e.Size + "  " + sha);
  }
  EXPECT_EQ(shown, want);

  procResult js = setup.scrub({"--json", "--show-run", runID});
  ASSERT_EQ(js.code, 0) << js.err;
  std::multiset<std::string> fromJSON, fromManifest;
  std::istringstream jl(js.out);
  while (std::getline(jl, line)) {
    json j = json::parse(line);
    ASSERT_EQ(j.size(), 10u) << line;
    manifestEntry e;
    std::string* fields[] = {&e.Action, &e.Reason, &e.Path, &e.SHA,  &e.Owner,
                             &e.UID,    &e.GID,    &e.Mode, &e.Size, &e.Blob};
    for (size_t i = 0; i < manifestColumns.size(); i++)
      *fields[i] = j.at(manifestColumns[i]).get<std::string>();
    fromJSON.insert(e.line());
  }
  for (const auto& e : rows) fromManifest.insert(e.line());
  EXPECT_EQ(fromJSON, fromManifest);

  procResult list = setup.scrub({"--list-runs", "--json"});
  ASSERT_EQ(list.code, 0) << list.err;
  json run = json::parse(list.out);
  EXPECT_EQ(run["id"], runID);
  EXPECT_EQ(run["mode"], "apply");
  EXPECT_EQ(run["start"].get<std::string>().size(), 20u) << run.dump();
  int64_t files = 0, dirs = 0, stripped = 0;
  for (const auto& e : rows) {
    files += e.Action == "moved";
    dirs += e.Action == "moved-dir";
    stripped += e.Action == "stripped";
  }
  ASSERT_GT(dirs, 0) << "the host has no moved directory";
  EXPECT_EQ(run["moved_files"], files);
  EXPECT_EQ(run["moved_dirs"], dirs);
  EXPECT_EQ(run["stripped"], stripped);
  EXPECT_EQ(run["restored"], 0);
  procResult text = setup.scrub({"--list-runs"});
  EXPECT_TRUE(text.out.starts_with(fmt::format("{}\tmoved_files={}\tmoved_dirs={}\tstripped={}\t",
                                               runID, files, dirs, stripped)))
      << text.out;
}

// A careless admin: a misspelt run id, --json where it means nothing, an owner or a path the
// run does not hold. Each is one line saying so and an exit code a script can tell apart; no
// file is written.
TEST_F(restoreFixture, CarelessAdminGetsOneClearLine) {
  const std::string q = setup.quarantine();
  const std::string typo = runID.substr(0, runID.size() - 1) + (runID.back() == '9' ? "8" : "9");
  struct adminCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::string tryHelp = "Try 'kestrel-scrubber --help'.\n";
  const manifestEntry* moved = nullptr;
  for (const auto& e : rows)
    if (moved == nullptr && e.Action == "moved") moved = &e;
  ASSERT_NE(moved, nullptr);
  const std::string other = moved->Owner == a.name() ? b.name() : a.name();
  const std::vector<adminCase> cases = {
      {"misspelt run id to restore",
       {"--restore", typo},
       2,
       "kestrel-scrubber: no run " + typo + " in " + q + " (see --list-runs)\n"},
      {"misspelt run id to show",
       {"--show-run", typo},
       2,
       "kestrel-scrubber: no run " + typo + " in " + q + " (see --list-runs)\n"},
      {"json without a listing",
       {"--json", "--restore", runID},
       2,
       "kestrel-scrubber: --json needs --list-runs or --show-run\n" + tryHelp},
      {"json with a clean-up run",
       {"--json", dir.path() + "/host"},
       2,
       "kestrel-scrubber: --json needs --list-runs or --show-run\n" + tryHelp},
      {"owner without restore",
       {"--restore-owner", a.name(), "--list-runs"},
       2,
       "kestrel-scrubber: --restore-owner needs --restore\n" + tryHelp},
      {"owner with no rows",
       {"--restore", runID, "--restore-owner", "nosuchowner"},
       1,
       "kestrel-scrubber: nothing to restore: no row of run " + runID +
           " matches owner nosuchowner\n"},
      {"path the run does not hold",
       {"--restore", runID, "--restore-path", "/no/such.php"},
       1,
       "kestrel-scrubber: nothing to restore: no row of run " + runID +
           " matches path /no/such.php\n"},
      {"path of the other owner",
       {"--restore", runID, "--restore-path", moved->Path, "--restore-owner", other},
       1,
       "kestrel-scrubber: nothing to restore: no row of run " + runID + " matches path " +
           tsvEscape(moved->Path) + " and owner " + other + "\n"},
  };
  const auto hostBefore = snapshot(dir.path() + "/host");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    procResult r = setup.scrub(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("restored "), std::string::npos) << r.out;
  }
  EXPECT_EQ(snapshot(dir.path() + "/host").size(), hostBefore.size());
  EXPECT_FALSE(test::exists(runDir + "/restored.tsv"));
  EXPECT_EQ(e2e::runDirs(q).size(), 1u);
}

// --restore-owner brings back one owner's rows and leaves the other owner's in the quarantine.
TEST_F(restoreFixture, RestoreOwnerTakesThatOwnersRowsOnly) {
  size_t mine = 0, theirs = 0;
  for (const auto& e : rows) {
    if (e.Action != "moved" && e.Action != "moved-dir" && e.Action != "stripped") continue;
    (e.Owner == a.name() ? mine : theirs)++;
  }
  ASSERT_GT(mine, 0u);
  ASSERT_GT(theirs, 0u);
  procResult r = restore({"--restore-owner", a.name()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("restored {} {} from run {}\n", mine, entryWord(mine), runID)),
            std::string::npos)
      << r.out;
  for (const auto& e : rows) {
    if (e.Action != "moved") continue;
    SCOPED_TRACE(e.Path);
    if (e.Owner == a.name())
      EXPECT_EQ(statOf(e.Path).sha, before[e.Path].sha);
    else
      EXPECT_EQ(statOf(e.Path).sha, "missing");
  }
  const std::string ledger = test::readFile(runDir + "/restored.tsv");
  EXPECT_EQ(static_cast<size_t>(std::count(ledger.begin(), ledger.end(), '\n')), mine) << ledger;
}

TEST_F(restoreFixture, AlteredBlobIsRefusedAndNothingIsWritten) {
  const manifestEntry* target = nullptr;
  for (const auto& e : rows)
    if (e.Action == "moved" && e.Blob != "-" && test::exists(dirName(e.Path))) target = &e;
  ASSERT_NE(target, nullptr);
  std::string blob = target->Blob;
  ::chmod(blob.c_str(), 0600);
  test::writeFile(blob, "<?php echo 'changed after the run';", 0600);
  std::vector<std::string> namesBefore;
  for (const auto& [path, m] : snapshot(dirName(target->Path))) namesBefore.push_back(path);

  procResult r = restore({"--restore-path", target->Path});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("ERROR: restore {}: blob {} does not hold the recorded content",
                                   tsvEscape(target->Path), blob)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restored 0 of 1 entry from run " + runID + "\n"), std::string::npos);
  std::vector<std::string> namesAfter;
  for (const auto& [path, m] : snapshot(dirName(target->Path))) namesAfter.push_back(path);
  EXPECT_EQ(namesAfter, namesBefore);
  EXPECT_FALSE(test::exists(runDir + "/restored.tsv"));
}

TEST_F(restoreFixture, RemoteRequestRestoresAndEndsTheRun) {
  const manifestEntry* target = nullptr;
  for (const auto& e : rows)
    if (e.Action == "moved" && test::exists(dirName(e.Path))) target = &e;
  ASSERT_NE(target, nullptr);
  // A request for a run that is not there, a malformed one, and the real one.
  test::writeFile(
      setup.dir + "/flags.json",
      json{{"flags", {"sc_cleanup_restore"}},
           {"params",
            {{"sc_cleanup_restore",
              {"20200101-000000-1", runID + ":relative/x.php", runID + ":" + target->Path}}}}}
          .dump());
  procResult r = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("== remote restore requests (feature flag sc_cleanup_restore): 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARNING: remote restore 20200101-000000-1: run 20200101-000000-1: "),
            std::string::npos);
  EXPECT_NE(r.out.find("  restored 1 entry on request, skipping clean-up in this run\n"),
            std::string::npos);
  EXPECT_EQ(statOf(target->Path).sha, before[target->Path].sha);
  EXPECT_EQ(e2e::parseSummary(r.out)["restored"], "1");
  EXPECT_EQ(e2e::parseSummary(r.out)["roots"], "0/0");  // no scan at all
  // The run that restored has its "restored" row; the request's run is kept.
  auto runs = e2e::runDirs(setup.quarantine());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(test::readFile(runs[1] + "/manifest.tsv").find("restored\trestored from run " + runID),
            std::string::npos);

  // The request stays in the flag: the next run restores nothing and cleans.
  procResult next = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(next.code, 0) << next.out << next.err;
  EXPECT_EQ(next.out.find("skipping clean-up"), std::string::npos);
  EXPECT_EQ(e2e::parseSummary(next.out)["restored"], "0");
  EXPECT_EQ(e2e::parseSummary(next.out)["roots"], fmt::format("{0}/{0}", expect["roots"].size()));
}

// The rows of a restore's output that name `action`, by path.
std::map<std::string, manifestEntry> rowsOf(const std::string& out, const std::string& action) {
  std::map<std::string, manifestEntry> got;
  for (const manifestEntry& e : parseManifest("header\n" + out))
    if (e.Action == action) got[e.Path] = e;
  return got;
}

// A quarantine moved to another place, or reached through root's own link, restores from the
// run directory named now; the recorded blob paths name the old place.
TEST_F(restoreFixture, MovedOrLinkedQuarantineStillRestores) {
  struct placeCase {
    const char* name;
    std::function<std::string(const std::string&)> move;  // old root -> the root to name
  };
  const std::vector<placeCase> cases = {
      {"moved",
       [&](const std::string& q) {
         const std::string to = dir.path() + "/moved-quarantine";
         EXPECT_EQ(::rename(q.c_str(), to.c_str()), 0);
         return to;
       }},
      {"linked",
       [&](const std::string& q) {
         const std::string to = dir.path() + "/linked-quarantine";
         EXPECT_EQ(::symlink(q.c_str(), to.c_str()), 0);
         return to;
       }},
  };
  size_t restorable = 0;
  for (const auto& e : rows)
    if (e.Action == "moved" || e.Action == "moved-dir" || e.Action == "stripped") restorable++;
  const std::string q = setup.quarantine();
  for (const placeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string named = c.move(q);
    std::vector<std::string> args = {"--restore", runID, "--quarantine", named};
    procResult r = setup.scrub(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(fmt::format("restored {} entries from run {}\n", restorable, runID)),
              std::string::npos)
        << r.out;
    for (const auto& e : rows) {
      if (e.Action == "moved") {
        EXPECT_EQ(statOf(e.Path).sha, before[e.Path].sha) << e.Path;
      }
    }
    // Back where it was for the next case: what was restored gone again, the ledger too.
    if (std::string(c.name) == "moved") {
      ASSERT_EQ(::rename(named.c_str(), q.c_str()), 0);
      ::unlink((runDir + "/restored.tsv").c_str());
      for (const auto& e : rows) {
        if (e.Action == "moved") ::unlink(e.Path.c_str());
        if (e.Action == "stripped") ::unlink((e.Path + ".restored").c_str());
      }
      for (const auto& e : rows) {
        if (e.Action == "moved-dir") {
          ASSERT_EQ(std::system(("rm -rf '" + e.Path + "'").c_str()), 0);
        }
      }
    }
  }
}

// A restore whose ledger lines were lost (the ledger's disk was full) is not made a second
// time: a file found at its place, or at the variant the first restore chose, with the
// recorded content and owner, is recorded, and no new copy appears. (A moved directory is not
// looked for: an empty directory proves nothing.)
TEST_F(restoreFixture, LostLedgerLinesAreFoundInPlaceNotCopiedAgain) {
  std::set<std::string> dirs;
  for (const auto& e : rows)
    if (e.Action == "moved-dir") dirs.insert(e.Path);
  auto underMovedDir = [&](const std::string& p) {
    for (std::string at = dirName(p); at != "/"; at = dirName(at))
      if (dirs.count(at) != 0) return true;
    return false;
  };
  std::vector<std::string> targets;
  for (const auto& e : rows)
    if ((e.Action == "moved" || e.Action == "stripped") && !underMovedDir(e.Path) &&
        test::exists(dirName(e.Path)) && targets.size() < 4)
      targets.push_back(e.Path);
  ASSERT_GE(targets.size(), 2u);
  for (const std::string& t : targets) {
    procResult first = restore({"--restore-path", t});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
  }
  const auto afterFirst = snapshot(dir.path() + "/host");
  ASSERT_EQ(::unlink((runDir + "/restored.tsv").c_str()), 0);

  for (const std::string& t : targets) {
    procResult again = restore({"-v", "--restore-path", t});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("restore " + tsvEscape(t) + ": already in place at "),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("restored 1 entry from run " + runID + "\n"), std::string::npos);
  }
  const auto afterAgain = snapshot(dir.path() + "/host");
  for (const auto& [path, m] : afterAgain)
    EXPECT_NE(afterFirst.count(path), 0u) << path << " was placed a second time";
  EXPECT_EQ(afterAgain.size(), afterFirst.size());
  // Recorded now: the next restore has nothing left of these.
  procResult third = restore({"--restore-path", targets[0]});
  EXPECT_NE(third.out.find("restored 0 entries from run " + runID + "\n"), std::string::npos)
      << third.out;
}

// Blobs that are gone are counted in the closing line and named with -v; exit 0.
TEST_F(restoreFixture, MissingBlobsAreCountedAndNamed) {
  std::vector<const manifestEntry*> withBlob;
  size_t restorable = 0;
  for (const auto& e : rows) {
    if (e.Action == "moved" || e.Action == "moved-dir" || e.Action == "stripped") restorable++;
    if ((e.Action == "moved" || e.Action == "stripped") && e.Blob != "-") withBlob.push_back(&e);
  }
  ASSERT_GE(withBlob.size(), 3u);
  std::set<std::string> gone;
  for (size_t i = 0; i < 2; i++) {
    ASSERT_EQ(::unlink(withBlob[i]->Blob.c_str()), 0);
    gone.insert(withBlob[i]->Blob);
  }
  // Two rows may share a blob: count the rows that lost theirs.
  size_t lost = 0;
  for (const auto& e : rows)
    if ((e.Action == "moved" || e.Action == "stripped") && gone.count(e.Blob) != 0) lost++;
  procResult r = restore({"-v"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("restored {} of {} entries from run {}, {} without a blob\n",
                                   restorable - lost, restorable, runID, lost)),
            std::string::npos)
      << r.out;
  for (const std::string& b : gone)
    EXPECT_NE(r.out.find(fmt::format("its blob {} is gone, nothing to restore", tsvEscape(b))),
              std::string::npos)
        << r.out;
}

// --restore-to writes every row below the admin's directory, root-owned and private, with the
// original owner and mode printed; the host itself is left exactly as the clean-up left it.
TEST_F(restoreFixture, RestoreToWritesBelowTheAdminsDirectoryOnly) {
  const std::string to = dir.path() + "/back";
  test::mkdirs(to, 0700);
  const auto hostBefore = snapshot(dir.path() + "/host");
  procResult r = restore({"--restore-to", to});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(snapshot(dir.path() + "/host").size(), hostBefore.size());
  for (const auto& [path, m] : snapshot(dir.path() + "/host")) {
    auto was = hostBefore.find(path);
    ASSERT_NE(was, hostBefore.end()) << path << " appeared in the host";
    EXPECT_EQ(m.sha, was->second.sha) << path;
  }
  for (const auto& e : rows) {
    if (e.Action != "moved" && e.Action != "stripped") continue;
    SCOPED_TRACE(e.Path);
    meta got = statOf(to + e.Path);
    EXPECT_EQ(got.sha, before[e.Path].sha);
    EXPECT_EQ(got.uid, 0u);
    EXPECT_EQ(got.mode & 07777, 0600u);
    EXPECT_NE(r.out.find(fmt::format("  restored {} to {} (owner {} uid {} gid {}, mode {})\n",
                                     tsvEscape(e.Path), tsvEscape(to + e.Path), e.Owner, e.UID,
                                     e.GID, e.Mode)),
              std::string::npos)
        << r.out;
  }
  EXPECT_FALSE(test::exists(runDir + "/restored.tsv"));

  // A directory another user can write is no place for root to put their files.
  const std::string open = dir.path() + "/open";
  test::mkdirs(open, 0777);
  ::chmod(open.c_str(), 0777);
  procResult bad = restore({"--restore-to", open});
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_NE(bad.err.find("--restore-to " + open + ": "), std::string::npos) << bad.err;
  EXPECT_TRUE(snapshot(open).size() <= 1u);
}

// A dry run reports what its requests would restore and writes nothing; the prevent flag alone
// carries requests out and says so in the header.
TEST_F(restoreFixture, DryRunOnlyReportsRequestsThePreventFlagCarriesThemOut) {
  const manifestEntry* target = nullptr;
  for (const auto& e : rows)
    if (e.Action == "moved" && test::exists(dirName(e.Path))) target = &e;
  ASSERT_NE(target, nullptr);
  auto flags = [&](bool prevent) {
    json f = {{"flags", json::array({"sc_cleanup_restore"})},
              {"params", {{"sc_cleanup_restore", {runID + ":" + target->Path}}}}};
    if (prevent) f["flags"].push_back("sc_cleanup_prevent");
    test::writeFile(setup.dir + "/flags.json", f.dump());
  };
  flags(false);
  std::vector<std::string> args = {"--dry-run"};
  for (const std::string& a : e2e::hostArgs(expect)) args.push_back(a);
  procResult dry = setup.scrub(args);
  EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
  EXPECT_EQ(rowsOf(dry.out, "would-restore").count(target->Path), 1u) << dry.out;
  EXPECT_NE(dry.out.find("  would restore 1 entry on request, and skip clean-up in that run\n"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(statOf(target->Path).sha, "missing");
  EXPECT_FALSE(test::exists(runDir + "/restored.tsv"));

  flags(true);
  procResult prevented = setup.scrub(e2e::hostArgs(expect));
  EXPECT_EQ(prevented.code, 0) << prevented.out << prevented.err;
  EXPECT_NE(prevented.out.find("the restore requests below are carried out"), std::string::npos)
      << prevented.out;
  EXPECT_EQ(statOf(target->Path).sha, before[target->Path].sha);
}

// Refusals that no retry changes are kept in the ledger: the standing request stops failing
// every run, is done, and the runs clean again; --restore from the command line tries again.
// The owner who handed their directory to another account, or swapped it for a link to
// another owner's tree, gets nothing written anywhere.
TEST_F(restoreFixture, LastingRefusalsAreRecordedAndNotRetriedByRequests) {
  const manifestEntry* target = nullptr;
  for (const auto& e : rows)
    if (e.Action == "moved" && e.Owner == a.name() && test::exists(dirName(e.Path))) target = &e;
  ASSERT_NE(target, nullptr);
  const std::string parent = dirName(target->Path);
  // The other owner's tree, to compare before and after.
  std::string otherTree;
  for (const auto& e : rows)
    if (e.Owner == b.name() && test::exists(dirName(e.Path))) otherTree = dirName(e.Path);
  ASSERT_FALSE(otherTree.empty());
  const auto otherBefore = snapshot(otherTree);

  struct refusal {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  const std::vector<refusal> cases = {
      {"parent handed to another owner",
       [&] { ASSERT_EQ(::chown(parent.c_str(), b.uid(), b.gid()), 0); }, "is owned by"},
      {"parent swapped for a link to another owner's tree",
       [&] {
         ASSERT_EQ(std::system(("rm -rf '" + parent + "'").c_str()), 0);
         ASSERT_EQ(::symlink(otherTree.c_str(), parent.c_str()), 0);
         ASSERT_EQ(::lchown(parent.c_str(), a.uid(), a.gid()), 0);
       },
       "parent of"},
  };
  const std::string kept = parent + ".kept";
  ASSERT_EQ(std::system(("cp -a '" + parent + "' '" + kept + "'").c_str()), 0);
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        std::system(("rm -rf '" + parent + "' && cp -a '" + kept + "' '" + parent + "'").c_str()),
        0);
    ::unlink((runDir + "/restored.tsv").c_str());
    c.make();
    test::writeFile(setup.dir + "/flags.json",
                    json{{"flags", {"sc_cleanup_restore"}},
                         {"params", {{"sc_cleanup_restore", {runID + ":" + target->Path}}}}}
                        .dump());
    procResult first = setup.scrub(e2e::hostArgs(expect));
    EXPECT_EQ(first.code, 1) << first.out;
    EXPECT_NE(first.out.find("ERROR: restore " + tsvEscape(target->Path) + ": "), std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find(c.message), std::string::npos) << first.out;
    const std::string ledger = test::readFile(runDir + "/restored.tsv");
    EXPECT_TRUE(startsWith(ledger, "refused\t" + tsvEscape(target->Path) + "\t")) << ledger;
    EXPECT_EQ(snapshot(otherTree).size(), otherBefore.size());

    std::vector<std::string> args = {"-v"};
    for (const std::string& a : e2e::hostArgs(expect)) args.push_back(a);
    procResult next = setup.scrub(args);
    EXPECT_EQ(next.code, 0) << next.out;
    EXPECT_EQ(next.out.find("ERROR:"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find("is done: every row is restored or refused"), std::string::npos)
        << next.out;
    EXPECT_EQ(next.out.find("skipping clean-up"), std::string::npos);

    procResult cli = restore({"--restore-path", target->Path});
    EXPECT_EQ(cli.code, 1) << cli.out;
    EXPECT_NE(cli.out.find(c.message), std::string::npos) << cli.out;
    for (const auto& [path, m] : snapshot(otherTree))
      EXPECT_NE(otherBefore.count(path), 0u) << path << " written in another owner's tree";
  }
}

}  // namespace
}  // namespace ks
