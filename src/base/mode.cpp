/*
 * Writes the type letter, then u, g, c (character devices), t and ? for set-id, sticky, device and
 * unknown type bits, then rwx. With no letter at all the lead is "-", so 0100644 gives
 * "-rw-r--r--".
 */
#include "base/mode.hpp"

#include <sys/stat.h>

namespace ks {

std::string modeText(mode_t m) {
  std::string out;
  switch (m & S_IFMT) {
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
      out += 'D';
      break;
    case S_IFCHR:
      out += 'D';
      break;
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    case S_IFREG:
    case 0:
      break;
    default:
      break;
  }
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if ((m & S_IFMT) == S_IFCHR) out += 'c';
  if (m & S_ISVTX) out += 't';
  if ((m & S_IFMT) != 0 && (m & S_IFMT) != S_IFREG && (m & S_IFMT) != S_IFDIR &&
      (m & S_IFMT) != S_IFLNK && (m & S_IFMT) != S_IFBLK && (m & S_IFMT) != S_IFCHR &&
      (m & S_IFMT) != S_IFIFO && (m & S_IFMT) != S_IFSOCK)
    out += '?';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  // Tests bit 8 - i: i = 0 tests 0400, owner read; i = 8 tests 01, others execute.
  for (int i = 0; i < 9; i++) out += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

}  // namespace ks
