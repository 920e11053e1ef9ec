// What surrounds a run on its streams: the log file with its stamped lines and the run's
// first and last lines there, standard error's lines from before the log was open, the stop
// signals' handlers, and the status line on a terminal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/status.hpp"
#include "base/writer.hpp"
#include "logger/logger.hpp"
#include "scrubber/run/options.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

class runFrame {
 public:
  // Takes the start time (slots::now, slots::steadyNow) and the run id this process gets.
  explicit runFrame(std::vector<std::string> args);
  ~runFrame();
  runFrame(const runFrame&) = delete;
  runFrame& operator=(const runFrame&) = delete;

  // After the command line: the writers around the two streams (with a status line when
  // standard error is a terminal and -v is not given) and, for a run that is not an
  // inspection, the stop handlers.
  void setup(const options& opt, writer& stdoutW, writer& stderrW);
  // Standard output and error as the driver writes them: through the status line, and what
  // goes to standard error is also kept for the log (held until it opens).
  writer& out();
  writer& err();
  // Opens dir/kestrel-scrubber.log and gives the run's output: standard output, then the
  // stamped log, with every ERROR and WARNING line copied to standard error. A log that
  // cannot be opened is one line on standard error, and the run goes on without it.
  writer& openLog(const std::string& dir);
  void reopenIfMoved();
  // The run's first line, once its mode is known ("apply", "dry run", "restore"); for an
  // inspection no first or last line, the lines pass through.
  void begin(const std::string& mode);
  void beginInspection();
  // A line for the log alone.
  void logOnly(const std::string& line);
  // The run id changed (its directory name was taken).
  void renamed(const std::string& id);
  // Wires the record's progress to the status line.
  void watch(run& r);
  // The end: the exit code (128 + the signal for a run that a stop request ended), the run's
  // last line; the status line cleared.
  int end(int code);

  const std::string& runID() const { return runID_; }
  timePoint started() const { return started_; }

 private:
  class errCopy;
  std::vector<std::string> args_;
  timePoint started_;
  steadyPoint startedSteady_;
  std::string runID_;
  std::string askedMode_;
  std::string restoring_;  // the run a --restore names
  bool inspecting_ = false;
  bool stopHandled_ = false;
  std::unique_ptr<statusLine> status_;
  std::unique_ptr<statusLine::sharing> outShared_, errShared_;
  std::unique_ptr<errCopy> errCopy_;
  writer* stdout_ = nullptr;
  writer* stderr_ = nullptr;
  std::unique_ptr<logFile> file_;
  std::unique_ptr<stampedLog> stamped_;
  std::unique_ptr<teeWriter> joined_;
  std::unique_ptr<alertCopyWriter> alerting_;
  bool oneFile_ = false;
};

// The run's first and last lines in the log.
std::string firstLogLine(const std::string& runID, const std::string& mode, timePoint started,
                         const std::vector<std::string>& args);
std::string lastLogLine(const std::string& runID, timePoint ended, duration elapsed, int code);

}  // namespace ks
