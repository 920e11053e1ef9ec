// The command line: the options record, the parser and the usage text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/writer.hpp"
#include "scrubber/run/defaults.hpp"

namespace ks {

struct options {
  std::string flagsFile = defaultFlagsFile;
  std::string quarantine = "/var/kestrelhub/scrubber/quarantine";
  std::string agent = defaultAgent;
  std::string lockFile = "/var/run/kestrel-scrubber.lock";
  std::string disableFile = "/var/kestrelhub/scrubber.disabled";
  std::string restore;
  std::string restorePath;
  std::string restoreOwner;
  std::string restoreTo;
  bool reopenLog = false;
  std::string showRun;
  bool listRuns = false;
  bool json = false;
  bool dryRun = false;
  bool fullScan = false;
  duration maxDuration = defaultMaxDuration;
  bool maxDurationSet = false;
  std::vector<std::string> tmpDirs;
  // Paths and globs no run enters or judges, and the file of root's that holds more of them.
  std::vector<std::string> excludes;
  std::string excludeFile = "/etc/kestrel-scrubber/exclude";
  std::vector<std::string> baseDirs;
  duration since = defaultSince;
  duration splay = duration(0);
  bool hints = true;
  bool verbose = false;
  bool procs = true;
  bool files = true;
  bool shm = true;
  bool metrics = true;
};

// The result `parseArgs` gives for -h/-help: not a failure, but no run either.
extern const error errHelp;
// The result for --version.
extern const error errVersion;

// Parses the arguments (without the program name). Nothing is printed: a failure's error is
// the one line to show (`errOut` is kept for callers that pass one).
std::pair<options, error> parseArgs(const std::vector<std::string>& args, writer& errOut);

// The complete usage text.
std::string usageText();

}  // namespace ks
