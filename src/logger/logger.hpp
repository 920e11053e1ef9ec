// The log file: rotation at start, append-only output, reopen on SIGUSR1, close at exit.
// Also the default structured logger (timestamped level lines on standard error).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/writer.hpp"

namespace ks {

inline constexpr int64_t logRotateSize = 1048576;
// Every owner's findings are in the log: the file is read by its group (adm where the system
// has it, as its other logs) and nobody else.
inline constexpr mode_t logFileMode = 0640;
inline constexpr mode_t logDirMode = 0750;
inline constexpr const char* logGroupName = "adm";

// The name of a generation of the log started at `t`: path, "-", the local date and time
// (logrotate's dateformat -%Y%m%d-%H%M%S), so that logrotate keeps and ages both alike.
std::string generationName(const std::string& path, timePoint t);
// Past 1 MiB, renames path to its generation name for `now`; never replaces an existing file
// (no line is deleted here: logrotate's retention decides that). Failures ignored.
void rotateLog(filesystem& fs, const std::string& path,
               timePoint now = std::chrono::system_clock::now());

// The open log file. Writes go to the current handle under a lock; a background task reopens
// the same path on SIGUSR1 (SIGUSR1 must be blocked in every thread).
class logFile : public writer {
 public:
  ~logFile() override;
  void write(std::string_view bytes) override;
  const std::string& path() const { return path_; }
  // Stops the reopen task, waits for it and closes the file.
  void close();
  // Reopens the path when it no longer names the open file (moved aside by a rotation that
  // could not signal this process yet).
  void reopenIfMoved();

 private:
  friend std::pair<std::unique_ptr<logFile>, error> OpenLog(const std::string& dir,
                                                            const std::string& name,
                                                            writer& errOut);
  struct state;
  // Opens the signalfd and the stop event and starts the task; an error when any of them
  // cannot be had (the caller then closes what was opened).
  static error startReopenTask(const std::shared_ptr<state>& st, const std::string& path,
                               writer& errOut);
  // Opens the path again and makes it the current handle; the errno of a failed open, else 0.
  static int reopenPath(state& st, const std::string& path);
  std::shared_ptr<state> st_;
  std::string path_;
};

// Opens dir/name.log (a new directory 0750 and a file 0640, group adm where it exists; an
// existing file is brought back to those; append, no-follow) and starts the reopen
// task; reopen failures are reported on errOut. A reopen task that cannot be started is one
// warning line on errOut: the file is still returned, without reopening.
std::pair<std::unique_ptr<logFile>, error> OpenLog(const std::string& dir, const std::string& name,
                                                   writer& errOut);

// A time as the log's lines carry it, RFC 3339 in local time with milliseconds and the zone's
// offset: "2026-12-16T16:33:36.123+01:00".
std::string logTime(timePoint t);

// The run's side of the log file. Each line gets the time it was written as a prefix
// (logTime, then a blank); lines are held until the run's first line is known (start), so
// that the run's first line comes first, and then pass straight through. Standard output
// never sees any of this: the driver tees whole lines to it and to this writer.
class stampedLog : public writer {
 public:
  stampedLog(writer& file, std::function<timePoint()> clock);
  void write(std::string_view bytes) override;
  // Writes `first` stamped with `at`, then what was held; from then on lines pass through.
  // A second call does nothing.
  void start(std::string_view first, timePoint at);
  bool started() const { return started_; }
  // One whole line for the log alone (the run's first and last lines, copies of standard
  // error), stamped with `at`.
  void logOnly(std::string_view line, timePoint at);

 private:
  void stampedTo(std::string& into, std::string_view bytes, timePoint at);
  std::string stamp(timePoint at);
  std::optional<std::chrono::sys_seconds> stampSecond_;
  std::string stampText_;
  writer& file_;
  std::function<timePoint()> clock_;
  std::mutex mu_;
  bool started_ = false;
  bool atLineStart_ = true;
  std::string held_;
};

// The default structured logger: one line per message on standard error: an ISO-8601 local
// time with milliseconds and zone offset, the level in capitals, the message and the fields
// as a JSON object, separated by tabs.
void structuredLog(std::string_view level, std::string_view msg,
                   const std::vector<std::pair<std::string, std::string>>& fields = {});

}  // namespace ks
