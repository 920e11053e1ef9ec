// The line reader: lines across chunk boundaries, line ends, the cap, and read errors.
#include "base/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks {
namespace {

// A file that serves `text`, then fails every read when `failAtEnd` is set.
class textFile : public file {
 public:
  // failAtEnd only affects reads made after the whole text has been served; earlier reads never
  // fail.
  explicit textFile(std::string text, bool failAtEnd = false)
      : text_(std::move(text)), fail_(failAtEnd) {}
  // Serves at most n bytes from the current position. At the end it returns 0 bytes and no error,
  // unless fail_ is set, in which case it returns EIO.
  std::pair<size_t, error> read(char* buf, size_t n) override {
    if (pos_ == text_.size() && fail_) return {0, error::sys("read t", EIO)};
    size_t k = std::min(n, text_.size() - pos_);
    text_.copy(buf, k, pos_);
    pos_ += k;
    return {k, error()};
  }
  error write(const char*, size_t) override { return error::make("read-only"); }
  std::pair<fileInfo, error> stat() override { return {fileInfo{}, error()}; }
  error truncate(int64_t) override { return error::make("read-only"); }
  error seek(int64_t) override { return error::make("read-only"); }
  error close() override { return error(); }

 private:
  std::string text_;
  bool fail_;
  size_t pos_ = 0;
};

// The text readLines records for a line of kind tooLong, whose own text is not kept.
constexpr const char* tooLong = "<too long>";

// Calls next until kind end and hands back the error that came with end. cap is the longest line
// allowed, and chunk is the read size passed to lineReader.
std::vector<std::string> readLines(file& f, size_t cap, size_t chunk, error* err = nullptr) {
  lineReader lr(f, cap, chunk);
  std::vector<std::string> got;
  for (;;) {
    auto [kind, text, rerr] = lr.next();
    if (kind == lineKind::end) {
      if (err != nullptr) *err = rerr;
      return got;
    }
    got.push_back(kind == lineKind::tooLong ? tooLong : std::string(text));
  }
}

// With cap 4, "abcd" fits, "abcde" is tooLong, and reading goes on with the next line. In
// "abcd\r\n" the CR before LF is dropped and not counted. In "abcd\r\r\n" one CR stays in the
// line, making 5 bytes, which is over the cap.
TEST(lineReader, linesEndsAndTheCap) {
  struct {
    const char* name;
    std::string text;
    size_t cap, chunk;
    std::vector<std::string> want;
  } cases[] = {
      {"empty file", "", 8, 64, {}},
      {"one empty line", "\n", 8, 64, {""}},
      {"no final newline", "a\nbc", 8, 64, {"a", "bc"}},
      {"CRLF", "a\r\nb\r\n", 8, 64, {"a", "b"}},
      {"a CR inside a line stays", "a\rb\n\r", 8, 64, {"a\rb", "\r"}},
      {"at the cap, over it, then good lines",
       "abcd\nabcde\nxy\n\nz",
       4,
       64,
       {"abcd", tooLong, "xy", "", "z"}},
      {"CR does not count against the cap", "abcd\r\nabcd\r\r\n", 4, 64, {"abcd", tooLong}},
      {"lines across chunk boundaries",
       "abcdefg\nhi\n\njklmnop",
       16,
       3,
       {"abcdefg", "hi", "", "jklmnop"}},
      {"over-long across chunks, then a good line", "abcdefghij\nok\n", 4, 3, {tooLong, "ok"}},
      {"at the cap across chunks", "abcd\nabcde\nab", 4, 3, {"abcd", tooLong, "ab"}},
      {"CR at the end of a chunk", "abc\r\nde\r\n", 8, 4, {"abc", "de"}},
      {"one-byte chunks", "abcd\r\nab\r\nabcde", 4, 1, {"abcd", "ab", tooLong}},
      {"over-long final line without newline", "ok\nabcdef", 4, 2, {"ok", tooLong}},
  };
  for (const auto& c : cases) {
    // Each case reads a fresh file, and no case expects an error.
    textFile f(c.text);
    error err;
    EXPECT_EQ(readLines(f, c.cap, c.chunk, &err), c.want) << c.name;
    EXPECT_FALSE(err) << c.name;
  }
}

TEST(lineReader, aReadErrorEndsTheReadingAfterTheLinesBeforeIt) {
  // With the read failing after "thr", the unfinished last piece is not returned; only the
  // completed lines come back, with EIO as the error.
  textFile f("one\ntwo\nthr", true);
  error err;
  EXPECT_EQ(readLines(f, 16, 4, &err), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(is(err, EIO)) << err.text();
}

}  // namespace
}  // namespace ks
