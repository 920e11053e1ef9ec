/*
 * Implements three writer pieces. fdWriter loops until every byte is written. alertCopyWriter
 * forwards each write whole, then walks it line by line to copy alert lines. sameFile compares the
 * device and inode behind two descriptors.
 */
#include "base/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ks {

void fdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than an interrupt drops the remaining bytes.
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void alertCopyWriter::write(std::string_view bytes) {
  main_.write(bytes);
  if (copy_ == nullptr) return;
  while (!bytes.empty()) {
    // The choice is remade only at a line start, so a line split over several writes follows its
    // first piece.
    if (atLineStart_) copying_ = bytes.starts_with("ERROR: ") || bytes.starts_with("WARNING: ");
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (copying_) copy_->write(part);
    atLineStart_ = nl != std::string_view::npos;
    bytes.remove_prefix(part.size());
  }
}

bool sameFile(const writer& a, const writer& b) {
  const auto* fa = dynamic_cast<const fdWriter*>(&a);
  const auto* fb = dynamic_cast<const fdWriter*>(&b);
  if (fa == nullptr || fb == nullptr) return false;
  struct stat sa {
  }, sb{};
  if (::fstat(fa->fd(), &sa) != 0 || ::fstat(fb->fd(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace ks
