#include "base/status.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace ks {

namespace {

// The text cut to fit `width` columns, counting each UTF-8 sequence as one column and never
// splitting one; control characters cannot reach it (paths are printed escaped).
std::string fitted(std::string_view text, size_t width) {
  std::string out;
  size_t cols = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool continuation = (c & 0xC0) == 0x80;
    if (!continuation) {
      if (cols + 1 > width) break;
      ++cols;
    }
    out += text[i];
  }
  return out;
}

void writeAll(int fd, std::string_view bytes) {
  fdWriter(fd).write(bytes);
}

}  // namespace

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

void statusLine::clearLocked() {
  if (!drawn_) return;
  writeAll(fd_, "\r\033[K");
  drawn_ = false;
}

void statusLine::drawLocked() {
  if (ended_ || held_ || text_.empty()) return;
  struct winsize ws {};
  size_t width = 80;
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  // One column short: a line that fills the width would wrap on some terminals, and the
  // carriage return would then clear only its second half.
  std::string out = "\r" + fitted(text_, width > 1 ? width - 1 : 1) + "\033[K";
  writeAll(fd_, out);
  drawn_ = true;
}

void statusLine::show(std::string_view text) {
  std::lock_guard<std::recursive_mutex> l(mu_);
  if (ended_) return;
  text_ = text;
  drawLocked();
}

void statusLine::end() {
  std::lock_guard<std::recursive_mutex> l(mu_);
  clearLocked();
  ended_ = true;
}

void statusLine::sharing::write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::recursive_mutex> l(line_.mu_);
  line_.clearLocked();
  inner_.write(bytes);
  atLineStart_ = bytes.back() == '\n';
  line_.held_ = !atLineStart_;
  line_.drawLocked();
}

}  // namespace ks
