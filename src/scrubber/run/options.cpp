/*
 * Turns the command line into an options record and builds the usage text, both from one table of
 * option definitions sorted by name. Each definition points, through a member pointer, at the
 * options field it sets. parser::parse walks the arguments, finds each name with findOption and
 * hands its value to parser::set, which converts it by kind. usageText lists the same table,
 * taking defaults from a fresh record. parseArgs then fills the default temporary directories,
 * takes the remaining arguments as BASEDIRs and refuses option combinations that need another
 * option.
 */
#include "scrubber/run/options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/text.hpp"

namespace ks {

// Help and version come back as these sentinels rather than as output: the caller tests them with
// is(), prints the usage or version line and exits 0.
const error errHelp = error::sentinel("flag: help requested");
const error errVersion = error::sentinel("flag: version requested");

namespace {

// The kinds of option; the usage listing names each value kind.
enum class optKind { text, dur, sw, multi };

// Only the member pointer that matches kind is set, and the others stay null: text, dur and sw use
// their own pointer, and multi uses list. negate matters only for a switch.
struct optionDef {
  std::string_view name;
  optKind kind;
  std::string_view help;
  std::string options::*text = nullptr;
  duration options::*dur = nullptr;
  bool options::*sw = nullptr;
  bool negate = false;  // the --no- switches clear their field
  std::vector<std::string> options::*list = nullptr;
};

// The helpers fill the aggregate positionally and leave the other kinds' pointers null; a multi
// option has no helper and is spelled out in full in the table.
optionDef textOpt(std::string_view name, std::string options::*f, std::string_view help) {
  return {name, optKind::text, help, f};
}
optionDef durOpt(std::string_view name, duration options::*f, std::string_view help) {
  return {name, optKind::dur, help, nullptr, f};
}
optionDef swOpt(std::string_view name, bool options::*f, std::string_view help,
                bool negate = false) {
  return {name, optKind::sw, help, nullptr, nullptr, f, negate};
}

// Every option in byte order of its name, the order of the usage listing.
const std::vector<optionDef>& optionTable() {
  // Built and sorted once, on the first call, as a function-local static.
  static const std::vector<optionDef> table = [] {
    std::vector<optionDef> t = {
        textOpt("flags-file", &options::flagsFile, "feature-flag file to consult"),
        textOpt("quarantine", &options::quarantine, "quarantine root directory"),
        textOpt("agent", &options::agent, "kestrelhub-agent command"),
        textOpt("lock-file", &options::lockFile, "lock file preventing overlapping runs"),
        textOpt("disable-file", &options::disableFile,
                "kill-switch marker: when this file exists nothing runs"),
        textOpt("restore", &options::restore,
                "restore the entries of this quarantine run id and exit"),
        textOpt("restore-path", &options::restorePath,
                "with --restore: only this original path (a directory: with what it held)"),
        textOpt("restore-owner", &options::restoreOwner,
                "with --restore: only the rows of this owner (the manifest's owner column)"),
        textOpt("restore-to", &options::restoreTo,
                "with --restore: write the entries below this directory (root's, writable by no "
                "other user) at their original paths, root-owned and private, instead of in "
                "place"),
        swOpt("list-runs", &options::listRuns, "list quarantine runs and exit"),
        swOpt("json", &options::json, "with --list-runs or --show-run: one JSON object per line"),
        swOpt("reopen-log", &options::reopenLog,
              "ask the run holding the lock file to reopen its log (logrotate's postrotate) and "
              "exit"),
        textOpt("show-run", &options::showRun,
                "print what this quarantine run holds, directory by directory, and exit"),
        swOpt("v", &options::verbose,
              "log a line per candidate file, hint and purged run, not only the section "
              "headers, aggregates and warnings"),
        swOpt("verbose", &options::verbose, "alias of -v"),
        swOpt("dry-run", &options::dryRun,
              "report what a run would do and change nothing; cleaning is otherwise the "
              "default"),
        swOpt("full-scan", &options::fullScan,
              "read every file again, as if no earlier run had found any clean (the scan cache "
              "is rewritten from this run when it is an apply run)"),
        durOpt("max-duration", &options::maxDuration, "stop scanning files after this long"),
        {"tmp-dir", optKind::multi,
         "directory to scan for sc_* lock / tempnam leftovers (repeatable; the ones given "
         "replace the default /tmp /var/tmp)",
         nullptr, nullptr, nullptr, false, &options::tmpDirs},
        {"exclude", optKind::multi,
         "a path, or a glob over the whole path (* within a name, ** across directories), "
         "that no run enters or judges (repeatable; adds to --exclude-file)",
         nullptr, nullptr, nullptr, false, &options::excludes},
        textOpt("exclude-file", &options::excludeFile,
                "file of exclude patterns, one a line (used only when root's and writable by "
                "no one else)"),
        durOpt("since", &options::since, "how far back to look for RS hint events"),
        durOpt("splay", &options::splay,
               "sleep a random delay up to this before working (cron load spreading)"),
        swOpt("no-hints", &options::hints, "do not query Runtime Shield events", true),
        swOpt("no-procs", &options::procs, "do not kill processes", true),
        swOpt("no-files", &options::files, "do not scan files", true),
        swOpt("no-shm", &options::shm, "do not inspect shared memory", true),
        swOpt("no-metrics", &options::metrics, "do not publish the run summary as GENERAL_METRICS",
              true),
    };
    // Sorting by string_view comparison gives byte order, so "exclude" comes before "exclude-file"
    // and "v" comes after "splay". This order is the order of the usage listing.
    std::sort(t.begin(), t.end(),
              [](const optionDef& a, const optionDef& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

// A linear search over the table; a name that is not in it, including "h", "help" and "version",
// gives null.
const optionDef* findOption(std::string_view name) {
  for (const auto& o : optionTable())
    if (o.name == name) return &o;
  return nullptr;
}

// The twelve words a switch accepts after "=".
bool parseSwitch(std::string_view v, bool& out) {
  // Only these spellings are accepted; "yes" or an empty value after "=" returns false, and set
  // turns that into an invalid boolean error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

// One option's usage entry, its default taken from a fresh record so the two never drift.
std::string usageEntry(const optionDef& o) {
  // Built once. Its field initializers are the defaults that every parse starts from, so the
  // listing shows the same values.
  static const options defaults;
  std::string b = fmt::format("  -{}", o.name);
  switch (o.kind) {
    case optKind::text:
      b += " string";
      break;
    case optKind::dur:
      b += " duration";
      break;
    case optKind::multi:
      b += " value";
      break;
    case optKind::sw:
      break;
  }
  // A one-letter switch keeps its help on the same line.
  b += b.size() <= 4 ? "\t" : "\n    \t";
  b += o.help;
  // A default is printed only for a non-empty text or a non-zero duration; switches and repeatable
  // options never show one.
  if (o.kind == optKind::text && !(defaults.*o.text).empty())
    b += fmt::format(" (default {})", quote(defaults.*o.text));
  if (o.kind == optKind::dur && (defaults.*o.dur) != duration(0))
    b += fmt::format(" (default {})", formatDuration(defaults.*o.dur));
  b += "\n";
  return b;
}

// Whether an argument is one of this program's options (or help and version), in any of the
// forms the parser takes.
bool namesOption(std::string_view s) {
  // Takes one or two dashes and drops any "=value", so "--dry-run=false" and "-dry-run" both name
  // an option. A lone "-" is refused by the size check, and "--" reduces to an empty name, which
  // names nothing.
  if (s.size() < 2 || s[0] != '-') return false;
  s.remove_prefix(s[1] == '-' ? 2 : 1);
  s = s.substr(0, s.find('='));
  return findOption(s) != nullptr || s == "h" || s == "help" || s == "version";
}

// Whether an argument after a BASEDIR reads as an option: one of ours, or any "-x" or "--x".
bool looksLikeOption(std::string_view s) {
  // Broader than namesOption: any two-character "-x", even an unknown one, counts, so a BASEDIR
  // spelled "-odd" must follow "--".
  return s.size() >= 2 && s[0] == '-' && s != "--";
}

// tmpGiven records whether any --tmp-dir was given, so parseArgs knows whether to put in the
// default pair.
struct parser {
  options opt;
  writer& errOut;
  bool tmpGiven = false;

  // The error carries the parser's line; the caller prints it with a pointer to --help.
  error failf(std::string msg) { return error::make(std::move(msg)); }

  error set(const optionDef& o, std::string_view name, bool hasValue, std::string_view value) {
    switch (o.kind) {
      case optKind::sw: {
        bool on = true;
        if (hasValue && !parseSwitch(value, on))
          return failf(
              fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
        // A --no- switch stores the inverse: "--no-hints" sets hints false, and "--no-hints=false"
        // sets it true.
        opt.*o.sw = o.negate ? !on : on;
        return error();
      }
      case optKind::text:
        // Given twice, the later value wins; an empty value is stored as given.
        opt.*o.text = std::string(value);
        return error();
      case optKind::dur: {
        auto [d, err] = parseDuration(value);
        if (err)
          return failf(fmt::format(
              "invalid value {} for flag -{}: {} (units: ns, us, ms, s, m, h; for example 90m or "
              "2h30m)",
              quote(value), name, err.text()));
        opt.*o.dur = d;
        // Marks the budget as explicit, so the driver applies the flags file's max_duration only
        // when this flag was absent.
        if (o.dur == &options::maxDuration) opt.maxDurationSet = true;
        return error();
      }
      case optKind::multi:
        // The whole argument is one element: a comma does not split it.
        (opt.*o.list).emplace_back(value);
        if (o.list == &options::tmpDirs) tmpGiven = true;
        return error();
    }
    return error();
  }

  // Parses the options; returns the index of the first BASEDIR argument.
  std::pair<size_t, error> parse(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size()) {
      std::string_view s = args[i];
      // The first argument that does not start with "-", or is "-" alone, begins the BASEDIRs. Any
      // later argument that looks like an option, before a "--", fails the parse: "/home
      // --dry-run" is refused rather than scanning a directory named "--dry-run".
      if (s.size() < 2 || s[0] != '-') {
        // An option after a BASEDIR would silently be taken for another BASEDIR.
        for (size_t j = i; j < args.size(); j++) {
          if (args[j] == "--") break;
          if (looksLikeOption(args[j]))
            return {i, failf(fmt::format("options go before BASEDIR: {}", args[j]))};
        }
        break;
      }
      size_t minuses = 1;
      if (s[1] == '-') {
        minuses = 2;
        // Everything after a "--" is taken as BASEDIR, even arguments starting with "-".
        if (s.size() == 2) {  // "--" ends the options and is dropped
          i++;
          break;
        }
      }
      std::string_view name = s.substr(minuses);
      // Refuses forms such as "---x", "-=x" and "--=x".
      if (name.empty() || name[0] == '-' || name[0] == '=')
        return {i, failf(fmt::format("bad flag syntax: {}", s))};
      i++;
      bool hasValue = false;
      std::string_view value;
      // Only the first "=" splits, so "--quarantine=/a=b" gives the value "/a=b".
      if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasValue = true;
      }
      const optionDef* o = findOption(name);
      if (o == nullptr) {
        // Help and version return at once, so the arguments after them are never checked;
        // "--help=x" still asks for help.
        if (name == "help" || name == "h") return {i, errHelp};
        if (name == "version") return {i, errVersion};
        return {i, failf(fmt::format("flag provided but not defined: -{}", name))};
      }
      // A switch never takes the next argument: in "--json false", "false" becomes a BASEDIR.
      if (o->kind != optKind::sw && !hasValue) {
        // A value option takes the next argument, unless that is one of our own options: a
        // forgotten value must not turn "--quarantine --dry-run /home" into a real run into
        // "./--dry-run". A value that starts with "-" can be given as --name=value.
        if (i >= args.size()) return {i, failf(fmt::format("flag needs an argument: -{}", name))};
        // Only an argument that names one of our options is refused. "--quarantine -odd" takes
        // "-odd" as its value, because "odd" names no option.
        if (namesOption(args[i])) return {i, failf(fmt::format("option --{} needs a value", name))};
        value = args[i++];
        hasValue = true;
      }
      if (error err = set(*o, name, hasValue, value)) return {i, err};
    }
    // On success, i is the index of the first BASEDIR, or args.size() when there is none.
    return {i, error()};
  }
};

}  // namespace

std::string usageText() {
  std::string u = fmt::format("Usage: {} [options] [BASEDIR...]\n\n", programName);
  u += "BASEDIR: document roots or home tree to scan, e.g. /home (optional when RS hints are "
       "available)\n\n";
  for (const auto& o : optionTable()) u += usageEntry(o);
  const options defaults;
  u += "\n";
  u += fmt::format("Tunable from the params of the {} feature flag in {}, no build needed:\n",
                   flagWorkaround, defaultFlagsFile);
  u += fmt::format("  max_duration=45m        file-scan budget (default {}; --max-duration wins)\n",
                   formatDuration(defaults.maxDuration));
  u += fmt::format(
      "  exec_timeout=90s        deadline on every {} call (default {}, capped at {})\n",
      defaultAgent, formatDuration(defaultExecTimeout), formatDuration(tuningDurationCap));
  u += fmt::format(
      "  quarantine_max_age=6h   truncate the quarantine at run start (default {}; 0 removes "
      "every previous run)\n",
      formatDuration(defaultQuarantineMaxAge));
  u += fmt::format("  mrs_max_samples=500     distinct samples submitted per run (default {})\n",
                   defaultMrsMaxSamples);
  u += "  mrs_min_size / mrs_max_size   byte bounds on a submitted sample\n";
  return u;
}

std::pair<options, error> parseArgs(const std::vector<std::string>& args, writer& errOut) {
  // The parser starts from a default-constructed record, so every option not given keeps its field
  // initializer.
  parser p{options{}, errOut};
  auto [rest, err] = p.parse(args);
  options& o = p.opt;
  // On error the partly filled record is returned too; the caller reads only the error.
  if (err) return {o, err};
  // Any --tmp-dir replaces both defaults instead of adding to them.
  if (!p.tmpGiven) o.tmpDirs = {"/tmp", "/var/tmp"};
  o.baseDirs.assign(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end());
  // Each --restore-* option is meaningful only together with --restore.
  if (!o.restorePath.empty() && o.restore.empty())
    return {o, error::make("--restore-path needs --restore")};
  if (!o.restoreTo.empty() && o.restore.empty())
    return {o, error::make("--restore-to needs --restore")};
  if (!o.restoreOwner.empty() && o.restore.empty())
    return {o, error::make("--restore-owner needs --restore")};
  if (o.json && !o.listRuns && o.showRun.empty())
    return {o, error::make("--json needs --list-runs or --show-run")};
  // Inspection and restore read the quarantine alone: no BASEDIR is scanned.
  if (o.baseDirs.empty() && !o.hints && o.restore.empty() && !o.listRuns && o.showRun.empty() &&
      !o.reopenLog)
    return {o, error::make("a BASEDIR is required when --no-hints is given")};
  return {o, error()};
}

}  // namespace ks
