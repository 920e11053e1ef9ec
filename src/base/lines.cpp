/*
 * Reads the file chunk by chunk into buf_ and finds each "\n" with memchr. A line inside one chunk
 * comes back as a view into buf_. A line crossing a chunk boundary is gathered in line_ and closed
 * by finish.
 */
#include "base/lines.hpp"

#include <cstring>

namespace ks {

lineReader::lineReader(file& f, size_t maxLine, size_t chunk)
    : f_(f), max_(maxLine), buf_(chunk == 0 ? 1 : chunk, '\0') {}

lineResult lineReader::finish(bool overLong, bool ended) {
  std::string_view text = line_;
  // Only a line ended by "\n" loses a trailing "\r"; a final line without one keeps it.
  if (ended && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (overLong || text.size() > max_) return {lineKind::tooLong, {}, error()};
  return {lineKind::line, text, error()};
}

lineResult lineReader::next() {
  line_.clear();
  bool pending = false;   // bytes of this line came from an earlier chunk
  bool overLong = false;  // and there were more of them than the cap allows
  for (;;) {
    if (pos_ == len_) {
      if (!eof_) {
        auto [n, err] = f_.read(buf_.data(), buf_.size());
        if (err) return {lineKind::end, {}, err};
        pos_ = 0;
        len_ = n;
        if (n == 0) eof_ = true;
        continue;
      }
      // At end of file an unfinished line is returned; otherwise the default result, kind end with
      // no error.
      if (pending) return finish(overLong, false);
      return {};
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t piece =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
    pos_ += piece;
    if (nl != nullptr && !pending) {
      // The whole line lies in the chunk: no copy.
      pos_++;
      std::string_view text(start, piece);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.size() > max_) return {lineKind::tooLong, {}, error()};
      return {lineKind::line, text, error()};
    }
    pending = true;
    if (!overLong) {
      // With a cap of 4, "abcd\r" (5 bytes) is still gathered and finish trims it to "abcd". Past
      // that, the line is dropped and its remaining pieces are skipped.
      if (line_.size() + piece > max_ + 1) {
        overLong = true;
        line_.clear();
      } else {
        line_.append(start, piece);
      }
    }
    if (nl != nullptr) {
      pos_++;
      return finish(overLong, true);
    }
  }
}

}  // namespace ks
