// A status line at the foot of a terminal: redrawn in place, and taken away around every other
// write to the same terminal so that whole lines stay readable.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.hpp"

namespace ks {

class statusLine {
 public:
  // Draws on the terminal open at `fd` (standard error).
  explicit statusLine(int fd) : fd_(fd) {}
  // Draws `text` in place of the current line, cut to the terminal's width.
  void show(std::string_view text);
  // Clears it for good: nothing is drawn again.
  void end();

  // A stream that shares the terminal (standard error, standard output on the same
  // terminal): every write clears the status line first, and a write that ends a line draws it
  // again after.
  class sharing : public writer {
   public:
    sharing(statusLine& line, writer& inner) : line_(line), inner_(inner) {}
    void write(std::string_view bytes) override;
    writer& inner() { return inner_; }

   private:
    statusLine& line_;
    writer& inner_;
    bool atLineStart_ = true;
  };

 private:
  void clearLocked();
  void drawLocked();
  int fd_;
  std::recursive_mutex mu_;
  std::string text_;
  bool drawn_ = false;
  bool ended_ = false;
  bool held_ = false;  // a partial line of another stream is on the terminal
};

// Whether the descriptor is a terminal.
bool isTerminal(int fd);

}  // namespace ks
