#include "scrubber/run/driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "base/path.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "logger/logger.hpp"
#include "reporter/sentry.hpp"
#include "scrubber/config/exclude.hpp"
#include "scrubber/config/flags.hpp"
#include "scrubber/config/gate.hpp"
#include "scrubber/config/tuning.hpp"
#include "scrubber/quarantine/quarantine.hpp"
#include "scrubber/quarantine/space.hpp"
#include "scrubber/report/sentry.hpp"
#include "scrubber/restore/restore.hpp"
#include "scrubber/restore/restore_os.hpp"
#include "scrubber/restore/runs.hpp"
#include "scrubber/run/budget.hpp"
#include "scrubber/run/frame.hpp"
#include "scrubber/run/phases.hpp"

namespace ks {

namespace slots {
std::function<unsigned()> geteuid = [] { return static_cast<unsigned>(::geteuid()); };
std::function<void(int)> osExit = [](int code) { ::exit(code); };
std::function<std::shared_ptr<filesystem>()> newOsFs = [] {
  return std::make_shared<osFilesystem>();
};
std::function<int(int, int)> flockFn = [](int fd, int op) { return ::flock(fd, op); };
duration restoreLockWait = std::chrono::seconds(60);
}  // namespace slots

namespace {

void errLine(writer& w, const std::string& msg) {
  w.write(fmt::format("{}: {}\n", programName, msg));
}

}  // namespace

lockResult lockRun(const std::string& path) {
  lockResult res;
  // Never follow a planted link to the lock file, and keep it out of every child.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    res.err = pathError("open", path, errno);
    return res;
  }
  uniqueFd owned(fd);
  if (slots::flockFn(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) return res;
    res.err = error::fromErrno(e);
    return res;
  }
  // The holder's pid, for the log rotation's signal: written only now, after SIGUSR1 is
  // blocked and the lock is held, so a signal sent to it never meets a process that would die
  // of it. A pid that cannot be written only means the log is not reopened.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  res.fd = std::move(owned);
  res.acquired = true;
  return res;
}

namespace {

// The target of a /proc link, or empty.
std::string procLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the process blocks SIGUSR1, from its status file (SigBlk, hexadecimal).
bool blocksReopenSignal(int pid) {
  osFilesystem fs;
  auto [text, err] = fs.readFile(fmt::format("/proc/{}/status", pid), 64 << 10);
  if (err) return false;
  size_t at = text.find("\nSigBlk:");
  if (at == std::string::npos) return false;
  std::string_view v = trimSpace(std::string_view(text).substr(at + 8, 40));
  v = v.substr(0, v.find('\n'));
  uint64_t mask = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mask, 16);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  return (mask & (uint64_t{1} << (SIGUSR1 - 1))) != 0;
}

}  // namespace

int signalLogReopen(const std::string& lockPath, writer& out, writer& errOut) {
  int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;  // no run has ever held it: nothing to reopen
    errLine(errOut, pathError("open", lockPath, errno).text());
    return 1;
  }
  uniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    errLine(errOut, fmt::format("{}: not a lock file of root's, no signal sent", lockPath));
    return 1;
  }
  // Free: no run holds it, and a pid left in it is a finished run's.
  if (slots::flockFn(fd, LOCK_SH | LOCK_NB) == 0) {
    out.write(fmt::format("{}: no run holds {}, nothing to reopen\n", programName, lockPath));
    return 0;
  }
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int64_t pid = 0;
  if (n <= 0 || !parseInt64(trimSpace(std::string_view(buf, static_cast<size_t>(n))), pid) ||
      pid <= 1 || pid > INT_MAX) {
    out.write(fmt::format("{}: the run holding {} has not recorded its pid yet, no signal sent\n",
                          programName, lockPath));
    return 0;
  }
  const std::string self = procLink("/proc/self/exe");
  const std::string exe = procLink(fmt::format("/proc/{}/exe", pid));
  if (self.empty() || exe != self || !blocksReopenSignal(static_cast<int>(pid))) {
    out.write(
        fmt::format("{}: pid {} in {} is not a run of this program ready for the signal, "
                    "no signal sent\n",
                    programName, pid, lockPath));
    return 0;
  }
  if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) {
    errLine(errOut, fmt::format("signal pid {}: {}", pid, errnoText(errno)));
    return 1;
  }
  out.write(fmt::format("{}: asked run {} to reopen its log\n", programName, pid));
  return 0;
}

std::string makeRunID(timePoint t, int pid) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &lt);
  return fmt::format("{}-{}", buf, pid);
}

std::string logDirectory = "/var/log/kestrelhub";

namespace {

// Sleeps a random part of `splay`; a stop request ends the sleep.
void sleepSplay(duration splay) {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::uniform_int_distribution<int64_t> dist(0, splay.count() - 1);
  const steadyPoint end = addSat(slots::steadyNow(), duration(dist(gen)));
  for (steadyPoint now = slots::steadyNow(); now < end && !stopRequested();
       now = slots::steadyNow()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    struct pollfd p = {stopEventFd(), POLLIN, 0};
    (void)::poll(&p, stopEventFd() >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(ms, 1000)));
  }
}

}  // namespace

error makeRunDir(run& r) {
  if (error err = r.fs->mkdirAll(r.opt.quarantine, 0700)) return err;
  // Two runs in one second with the same pid (each the first process of its own PID namespace)
  // would share an id: the directory is made exclusively, and a taken name gets the next digit
  // (the id keeps its form, date-time-digits).
  const std::string base = r.runID;
  for (int i = 0; i < runDirAttempts; i++) {
    const std::string id = i == 0 ? base : fmt::format("{}{}", base, i);
    const std::string dir = joinPath(r.opt.quarantine, id);
    error err = r.fs->mkdir(dir, 0700);
    if (is(err, EEXIST)) continue;
    if (err) return err;
    r.runID = id;
    r.runDir = dir;
    return r.fs->mkdir(joinPath(dir, "files"), 0700);
  }
  return error::make(fmt::format("every run directory name from {} on is taken", base));
}

namespace {

int runStages(const std::vector<std::string>& args, writer& rawOut, writer& rawErr,
              runFrame& frame) {
  // 1. The command line.
  auto [opt, perr] = parseArgs(args, rawErr);
  if (perr) {
    if (is(perr, errHelp)) {
      rawOut.write(usageText());
      return 0;
    }
    if (is(perr, errVersion)) {
      rawOut.write(fmt::format("{} {}\n", programName, KS_VERSION));
      return 0;
    }
    errLine(rawErr, perr.text());
    rawErr.write(fmt::format("Try '{} --help'.\n", programName));
    return 2;
  }
  // 2. Root only.
  if (slots::geteuid() != 0) {
    errLine(rawErr, "must run as root");
    return 2;
  }
  // The log rotation's request, before anything of a run: this process only signals one.
  if (opt.reopenLog) return signalLogReopen(opt.lockFile, rawOut, rawErr);
  // From here on a run: the streams around the status line, what standard error gets kept
  // for the log, the stop handlers.
  frame.setup(opt, rawOut, rawErr);
  writer& stdoutW = frame.out();
  writer& stderrW = frame.err();
  // 3. The filesystem.
  std::shared_ptr<filesystem> fs = slots::newOsFs();
  // 4. Base directories: absolute, clean, links resolved, existing directories. Only an
  // administrator's links are resolved: a document root that is a user's link to elsewhere
  // (public_html -> /etc) is left out rather than scanned as root's choice. One owner's
  // unusable document root (removed, turned into a file or a link) must not stop every other
  // site's clean-up: it is left out of this run as a run error, and only a command line with
  // no usable BASEDIR at all is refused.
  std::vector<std::string> bases;
  std::vector<std::string> refusedBases;
  std::vector<std::string> refusedLines;  // the same, as the command's own errors
  for (const auto& dir : opt.baseDirs) {
    std::optional<std::string> abs = absPath(dir);
    bool isDir = false;
    if (abs) {
      auto [real, rerr] = fs->evalSymlinks(*abs);
      if (is(rerr, errUnsafeLink)) {
        refusedLines.push_back("BASEDIR passes through a user's symbolic link, left out: " + dir);
        refusedBases.push_back("BASEDIR passes through a user's symbolic link, left out: " +
                               quote(dir));
        continue;
      }
      if (!rerr) abs = real;
      auto [fi, serr] = fs->stat(*abs);
      isDir = !serr && fi.isDir();
    }
    if (!isDir) {
      refusedLines.push_back("BASEDIR not a directory: " + dir);
      refusedBases.push_back("BASEDIR not a directory, left out: " + quote(dir));
      continue;
    }
    bases.push_back(*abs);
  }
  // With nothing left to clean the refusals are the command's own error; otherwise each is
  // one of the run's ERROR lines (which standard error gets a copy of), said once.
  if (bases.empty() && !refusedBases.empty()) {
    for (const std::string& text : refusedLines) errLine(stderrW, text);
    return 2;
  }
  opt.baseDirs = std::move(bases);
  // 5. The quarantine root; without a working directory a relative one stays relative and
  // fails where it is used.
  opt.quarantine = absPath(opt.quarantine).value_or(cleanPath(opt.quarantine));

  // 6-7. The log file, joined with standard output.
  std::string logDir = logDirectory;
  if (const char* env = std::getenv("KS_LOG_DIR"); env != nullptr && *env != '\0') logDir = env;
  rotateLog(*fs, joinPath(logDir, std::string(programName) + ".log"));
  writer& out = frame.openLog(logDir);

  // Looking at runs changes nothing: it needs neither the lock nor leave to run. An undo is
  // most needed in an emergency stop, so the kill switch does not stop a restore either.
  const bool inspecting = opt.listRuns || !opt.showRun.empty();
  if (inspecting) frame.beginInspection();
  // 8. The kill switch.
  if (auto [fi, derr] = fs->stat(opt.disableFile); !derr && !inspecting && opt.restore.empty()) {
    out.write(fmt::format("{}: disabled by {}, nothing done\n", programName, opt.disableFile));
    return 0;
  }
  // 9-11. Feature flags, tuning, remote restore requests.
  auto [prevent, ferr] = featureFlagEnabled(*fs, opt.flagsFile, flagPrevent);
  if (ferr) {
    out.write(fmt::format("WARNING: {}; treating this as a dry run because {} could not be read\n",
                          ferr.text(), flagPrevent));
    prevent = true;
  }
  tuningValues tuning = loadTuning(*fs, opt.flagsFile, out);
  // The administrator's exclusions, for a clean-up run: looking at runs and restoring them
  // follow the manifests, whatever is excluded now.
  std::shared_ptr<const pathGlobs> excludes;
  if (!inspecting && opt.restore.empty()) {
    excludes = loadExcludes(*fs, opt.excludes, opt.excludeFile, out);
    if (!excludes) {
      errLine(stderrW, "the exclude patterns are too many or too large to be used together");
      return 2;
    }
  }
  if (tuning.maxDuration.count() > 0 && !opt.maxDurationSet) opt.maxDuration = tuning.maxDuration;
  std::vector<std::string> malformedReqs;
  std::vector<restoreReq> reqs = loadRestoreRequests(*fs, opt.flagsFile, &malformedReqs);
  // 12. Apply or dry run.
  bool apply = !prevent && !opt.dryRun;
  if (!inspecting) frame.begin(!opt.restore.empty() ? "restore" : apply ? "apply" : "dry run");
  // 13. Error reporting, for runs that can change something. Its scope exit (capture of an
  // escaping failure, then the flush) runs after the lock and the manifest are closed and
  // before the log is.
  bool sentryOn = false;
  std::optional<reporter::scopeExit> reporting;
  if (apply || !opt.restore.empty() || !reqs.empty()) {
    sentryOn = initSentry(*fs, KS_VERSION);
    reporter::InstallTerminateHandler();
    reporting.emplace();
  }
  // 14. Cron load spreading.
  if (opt.splay.count() > 0 && opt.restore.empty() && !inspecting) sleepSplay(opt.splay);
  // 15. The run lock. A restore waits for the run that holds it, within a bound.
  lockResult lock;
  if (!inspecting) {
    lock = lockRun(opt.lockFile);
    const steadyPoint waitEnd = addSat(slots::steadyNow(), slots::restoreLockWait);
    while (!opt.restore.empty() && !lock.err && !lock.acquired && slots::steadyNow() < waitEnd &&
           !stopRequested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock = lockRun(opt.lockFile);
    }
    if (lock.err) {
      errLine(stderrW, fmt::format("lock {}: {}", opt.lockFile, lock.err.text()));
      return 1;
    }
    if (!lock.acquired && !opt.restore.empty()) {
      // Stopped while it waited: the closing line says how to finish instead.
      if (!stopRequested())
        errLine(stderrW, "another run holds the lock: try again when it has ended");
      return 1;
    }
    if (!lock.acquired) {
      stdoutW.write(fmt::format("{}: another run holds {}, exiting\n", programName, opt.lockFile));
      return 0;
    }
    // A rotation before the pid was in the lock file sent no signal: catch up with it now.
    frame.reopenIfMoved();
  }
  // 16. The run record.
  run r;
  r.opt = opt;
  r.fs = fs;
  r.out = &out;
  r.detect.self = procLink("/proc/self/exe");
  r.sentryOn = sentryOn;
  r.now = frame.started();
  r.config.execTimeout = tuning.execTimeout.count() >= 1 ? tuning.execTimeout : defaultExecTimeout;
  r.config.excludes = excludes;
  r.quarantine.quarantineMaxAge =
      tuning.quarantineMaxAgeSet ? tuning.quarantineMaxAge : defaultQuarantineMaxAge;
  r.quarantine.maxStoreSize = tuning.maxStoreSize > 0 ? tuning.maxStoreSize : defaultMaxStoreSize;
  r.quarantine.maxRowsPerOwner =
      tuning.maxRowsPerOwner > 0 ? tuning.maxRowsPerOwner : defaultMaxRowsPerOwner;
  r.detect.scanCacheMax = tuning.scanCacheMax >= 0 ? tuning.scanCacheMax : defaultScanCacheMax;
  r.runID = frame.runID();
  r.runDir = joinPath(r.opt.quarantine, r.runID);

  // 17. Inspection and restore: no clean-up phase runs.
  if (!r.opt.showRun.empty()) return showRun(r, r.opt.showRun, out, stderrW);
  if (r.opt.listRuns) return printRuns(*fs, r.opt.quarantine, out, r.opt.json);
  if (!r.opt.restore.empty()) {
    if (std::string missing = missingRunLine(*fs, r.opt.quarantine, r.opt.restore);
        !missing.empty()) {
      errLine(stderrW, missing);
      return 2;
    }
    uniqueFd restoreTo;
    if (!r.opt.restoreTo.empty()) {
      auto [fd, terr] = openRestoreTo(r.opt.restoreTo);
      if (terr) {
        errLine(stderrW, fmt::format("--restore-to {}: {}", r.opt.restoreTo, terr.text()));
        return 1;
      }
      restoreTo = std::move(fd);
      r.restore.restoreTo = r.opt.restoreTo;
      r.restore.restoreToFd = restoreTo.get();
    }
    auto [n, rerr] = restoreRun(r, r.opt.restore, r.opt.restorePath, r.opt.restoreOwner);
    (void)n;
    if (r.sentryOn) sendReportEvents(r);
    if (rerr) {
      errLine(stderrW, rerr.text());
      return 1;
    }
    if (r.restore.tally.matched == 0) {
      errLine(stderrW, nothingToRestoreLine(r.opt.restore, r.opt.restorePath, r.opt.restoreOwner));
      return 1;
    }
    out.write(restoreClosingLine(r.restore.tally, r.opt.restore) + "\n" +
              restoreElsewhereLines(r.restore.tally));
    return r.errs.empty() ? 0 : 1;
  }

  // 18. A clean-up run. A BASEDIR left out is a root this run did not reach.
  for (const std::string& text : refusedBases) fail(r, error::make(text));
  r.rootsRefused = static_cast<int64_t>(refusedBases.size());
  r.apply = apply;
  r.restore.restoreReqs = std::move(reqs);
  r.restore.malformedReqs = std::move(malformedReqs);
  setBudget(r);
  frame.watch(r);
  // 19. Truncation, dry runs included; not begun once the run is asked to stop.
  r.quarantine.truncates = !tuning.quarantineMaxAgeRefused;
  if (stopping(r)) {
    logf(r, "== quarantine truncation skipped: the run was interrupted");
  } else if (tuning.quarantineMaxAgeRefused) {
    logf(r,
         "== quarantine truncation skipped: quarantine_max_age could not be read (see the "
         "warning above), every previous run is kept");
  } else {
    if (r.quarantine.quarantineMaxAge.count() == 0)
      logf(r, "== quarantine truncation: quarantine_max_age=0, removing every previous run");
    else
      logf(r, "== quarantine truncation: removing runs older than {}",
           formatDuration(r.quarantine.quarantineMaxAge));
    r.purged += truncateQuarantine(r);
  }
  // 20-21. The clean-up gate and the sample bounds.
  run* rp = &r;
  r.gate = std::make_unique<cleanupGate>(loadGate(
      r.opt.agent, r.config.execTimeout, [rp](const std::string& line) { logLine(*rp, line); },
      [rp] { rp->execTimeouts++; }));
  if (tuning.mrsMaxSize > 0) r.gate->maxUpload = tuning.mrsMaxSize;
  r.gate->minUpload = tuning.mrsMinSize;
  r.handoff.mrsMaxSamples = tuning.mrsMaxSamples >= 1 ? tuning.mrsMaxSamples : defaultMrsMaxSamples;
  // 22. A dry run creates nothing.
  if (!r.apply) return execute(r);
  // 23-25. The run directory and its manifest.
  if (error err = makeRunDir(r)) {
    errLine(stderrW, fmt::format("cannot create {}: {}", r.runDir, err.text()));
    return 1;
  }
  frame.renamed(r.runID);
  (void)fs->chmod(r.opt.quarantine, 0700);
  (void)fs->chmod(r.runDir, 0700);
  // Never over another run's manifest: the directory is this run's alone.
  auto [mf, merr] =
      fs->open(joinPath(r.runDir, "manifest.tsv"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (merr) {
    errLine(stderrW, fmt::format("cannot create manifest: {}", merr.text()));
    return 1;
  }
  // A manifest without its header cannot be read back: a run that could not write it would
  // quarantine files that nothing can restore.
  std::string header = manifestHeader() + "\n";
  if (error werr = mf->write(header.data(), header.size())) {
    errLine(stderrW, fmt::format("cannot create manifest: {}", werr.text()));
    return 1;
  }
  r.manifest = std::move(mf);
  return execute(r);
}

}  // namespace

int realMain(const std::vector<std::string>& args, writer& stdoutW, writer& stderrW) {
  runFrame frame(args);
  const int code = runStages(args, stdoutW, stderrW, frame);
  return frame.end(code);
}

}  // namespace ks
