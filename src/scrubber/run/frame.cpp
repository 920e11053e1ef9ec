#include "scrubber/run/frame.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "base/path.hpp"
#include "base/stop.hpp"
#include "base/text.hpp"
#include "scrubber/run/defaults.hpp"
#include "scrubber/run/driver.hpp"

namespace ks {

namespace {

// Standard error's lines from before the log opened are kept up to this much for it.
constexpr size_t heldErrorsMax = 64 << 10;

int fdOf(writer& w) {
  const auto* f = dynamic_cast<const fdWriter*>(&w);
  return f != nullptr ? f->fd() : -1;
}

}  // namespace

std::string firstLogLine(const std::string& runID, const std::string& mode, timePoint started,
                         const std::vector<std::string>& args) {
  std::string quoted;
  for (const std::string& a : args) quoted += (quoted.empty() ? "" : " ") + quote(a);
  return fmt::format("== run {}: {}, started {}, arguments: {}", runID, mode, logTime(started),
                     quoted.empty() ? "(none)" : quoted);
}

std::string lastLogLine(const std::string& runID, timePoint ended, duration elapsed, int code) {
  return fmt::format("== run {}: ended {} after {}, exit code {}", runID, logTime(ended),
                     formatDuration(elapsed), code);
}

// The driver's own lines on standard error: passed on at once, and kept for the log (held
// until it opens, then written to it as they come). The alerts that alertCopyWriter copies
// to standard error do not pass here: the log has them already.
class runFrame::errCopy : public writer {
 public:
  explicit errCopy(writer& err) : err_(err) {}
  void write(std::string_view bytes) override {
    err_.write(bytes);
    std::lock_guard<std::mutex> l(mu_);
    partial_.append(bytes);
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      std::string line = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      if (log_ != nullptr) {
        log_->logOnly(line, slots::now());
      } else if (heldBytes_ + line.size() <= heldErrorsMax) {
        heldBytes_ += line.size();
        held_.push_back({slots::now(), std::move(line)});
      }
    }
    if (partial_.size() > heldErrorsMax) partial_.clear();
  }
  // From now on lines go to the log; the held ones first, with the times they were written.
  void attach(stampedLog& log) {
    std::lock_guard<std::mutex> l(mu_);
    log_ = &log;
    for (const auto& [at, line] : held_) log.logOnly(line, at);
    held_.clear();
  }

 private:
  writer& err_;
  std::mutex mu_;
  std::string partial_;
  std::vector<std::pair<timePoint, std::string>> held_;
  size_t heldBytes_ = 0;
  stampedLog* log_ = nullptr;
};

runFrame::runFrame(std::vector<std::string> args)
    : args_(std::move(args)),
      started_(slots::now()),
      startedSteady_(slots::steadyNow()),
      runID_(makeRunID(started_, static_cast<int>(::getpid()))) {}

runFrame::~runFrame() = default;

void runFrame::setup(const options& opt, writer& stdoutW, writer& stderrW) {
  restoring_ = opt.restore;
  inspecting_ = opt.listRuns || !opt.showRun.empty();
  askedMode_ = !restoring_.empty() ? "restore" : opt.dryRun ? "dry run" : "apply";
  stdout_ = &stdoutW;
  stderr_ = &stderrW;
  oneFile_ = sameFile(stdoutW, stderrW);
  const int errFd = fdOf(stderrW);
  if (!opt.verbose && !inspecting_ && errFd >= 0 && isTerminal(errFd)) {
    status_ = std::make_unique<statusLine>(errFd);
    errShared_ = std::make_unique<statusLine::sharing>(*status_, stderrW);
    stderr_ = errShared_.get();
    // Standard output on a terminal is most likely the same screen.
    if (const int outFd = fdOf(stdoutW); outFd >= 0 && isTerminal(outFd)) {
      outShared_ = std::make_unique<statusLine::sharing>(*status_, stdoutW);
      stdout_ = outShared_.get();
    }
  }
  errCopy_ = std::make_unique<errCopy>(*stderr_);
  if (!inspecting_) {
    // Looking at runs can be ended at once as before; a run winds down instead.
    resetStop();
    if (error err = installStopHandlers())
      stderr_->write(fmt::format("{}: WARNING: {}: SIGINT and SIGTERM end the run at once\n",
                                 programName, err.text()));
    else
      stopHandled_ = true;
  }
}

writer& runFrame::out() {
  return alerting_ ? static_cast<writer&>(*alerting_) : *stdout_;
}

writer& runFrame::err() {
  return *errCopy_;
}

writer& runFrame::openLog(const std::string& dir) {
  const std::string path = joinPath(dir, std::string(programName) + ".log");
  auto [file, lerr] = OpenLog(dir, programName, *stderr_);
  if (lerr) {
    stderr_->write(fmt::format("{}: log {}: {}, continuing without a log file\n", programName, path,
                               lerr.text()));
  } else {
    file_ = std::move(file);
    stamped_ = std::make_unique<stampedLog>(*file_, [] { return slots::now(); });
    errCopy_->attach(*stamped_);
  }
  joined_ = std::make_unique<teeWriter>(*stdout_, stamped_.get());
  // Cron mails standard error only: every ERROR and WARNING line goes there too, once.
  alerting_ = std::make_unique<alertCopyWriter>(*joined_, oneFile_ ? nullptr : stderr_);
  return *alerting_;
}

void runFrame::reopenIfMoved() {
  if (file_) file_->reopenIfMoved();
}

void runFrame::begin(const std::string& mode) {
  if (!stamped_ || stamped_->started()) return;
  stamped_->start(firstLogLine(runID_, mode, started_, args_), started_);
}

void runFrame::beginInspection() {
  if (stamped_) stamped_->start("", started_);
}

void runFrame::logOnly(const std::string& line) {
  if (stamped_) stamped_->logOnly(line, slots::now());
}

void runFrame::renamed(const std::string& id) {
  if (id == runID_) return;
  logOnly(
      fmt::format("== run {}: its directory name was taken, the run goes on as {}", runID_, id));
  runID_ = id;
}

void runFrame::watch(run& r) {
  r.progress.start = startedSteady_;
  if (!status_) return;
  statusLine* s = status_.get();
  r.progress.show = [s](const std::optional<std::string>& text) {
    if (text)
      s->show(*text);
    else
      s->end();
  };
}

int runFrame::end(int code) {
  if (status_) status_->end();
  if (stopHandled_ && stopRequested() && code < 128) {
    // A stop that came where no phase looks (a restore, the driver's own stages): the exit
    // code still tells the shell how the run ended.
    const int sig = stopSignal();
    if (!restoring_.empty() && alerting_)
      out().write(
          fmt::format("interrupted: the restore of run {} stopped, --restore {} again "
                      "restores the rest\n",
                      restoring_, restoring_));
    code = 128 + sig;
  }
  if (stamped_ && !inspecting_) {
    begin(askedMode_);
    const timePoint now = slots::now();
    stamped_->logOnly(
        lastLogLine(runID_, now,
                    std::chrono::duration_cast<duration>(slots::steadyNow() - startedSteady_),
                    code),
        now);
  } else if (stamped_) {
    beginInspection();
  }
  return code;
}

}  // namespace ks
