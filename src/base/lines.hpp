// Reading an open file one line at a time in fixed chunks: memory is the chunk and the longest
// line kept, whatever the size of the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace ks {

// The chunk a line reader reads at a time.
inline constexpr size_t lineChunk = 64 << 10;

enum class lineKind {
  line,     // a line, its text without "\n" (and without a "\r" before it)
  tooLong,  // a line longer than the cap: its bytes were passed over, the text is empty
  end,      // the end of the file, or a read error
};

struct lineResult {
  lineKind kind = lineKind::end;
  std::string_view text;  // valid until the next call
  error err;              // a read error, with kind end
};

class lineReader {
 public:
  // Lines longer than `maxLine` bytes come back as tooLong. The reader does not own `f`.
  lineReader(file& f, size_t maxLine, size_t chunk = lineChunk);

  // The next line. A final line without "\n" is a line too; an empty file has none.
  lineResult next();

 private:
  lineResult finish(bool overLong, bool ended);

  file& f_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  // A line that runs over a chunk boundary, gathered here (at most max_ + 1 bytes: the one
  // more is room for a "\r" that turns out to stand before the "\n").
  std::string line_;
};

}  // namespace ks
