// What detection keeps of a run: the program's own path (never judged), the site roots that
// Runtime Shield events added, the counters only detection keeps and what the
// auto_prepend_file targets read so far held.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks {

// What reading an auto_prepend_file target found: nothing readable (too large, not on a disk,
// changed while read), no SC marker, a live SC marker, or SC blocks already emptied.
enum class targetContent { unread, plain, marker, inert };

struct detectState {
  std::string self;
  std::vector<std::string> hintDirs;
  int64_t hintCount = 0;
  int64_t unscannable = 0;
  // The content of every auto_prepend_file target read this run, by file identity (device and
  // inode, or the clean path where the filesystem has none): each is read once, however many
  // lines and files name it, under however many names.
  std::map<std::string, targetContent> prependTargets;
};

}  // namespace ks
