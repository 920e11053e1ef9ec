// What detection keeps of a run: the program's own path (never judged), the site roots that
// Runtime Shield events added, the counters only detection keeps, what the walks could not
// enter and what the auto_prepend_file targets read so far held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks {

// Directories a walk could not enter: how many, and the first one with the reason.
struct unenteredDirs {
  int64_t count = 0;
  std::string first;
  std::string why;
};

// What reading an auto_prepend_file target found: nothing readable (too large, not on a disk,
// changed while read), no SC marker, a live SC marker, or SC blocks already emptied.
enum class targetContent { unread, plain, marker, inert };

struct detectState {
  std::string self;
  std::vector<std::string> hintDirs;
  int64_t hintCount = 0;
  int64_t unscannable = 0;
  // What the walk under way could not enter; each walk of a root starts it afresh.
  unenteredDirs walkUnentered;
  // The content of every auto_prepend_file target read this run, by file identity (device and
  // inode, or the clean path where the filesystem has none): each is read once, however many
  // lines and files name it, under however many names.
  std::map<std::string, targetContent> prependTargets;
};

}  // namespace ks
