// Byte sinks for program output.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace ks {

class writer {
 public:
  virtual ~writer() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Writes to a descriptor (standard output, standard error), retrying short writes.
class fdWriter : public writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written; for tests and for buffering.
class stringWriter : public writer {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(mu_);
    buf_.append(bytes);
  }
  std::string str() const {
    std::lock_guard<std::mutex> l(mu_);
    return buf_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    buf_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// Passes every write first to `a`, then to `b` (when set).
class teeWriter : public writer {
 public:
  teeWriter(writer& a, writer* b) : a_(a), b_(b) {}
  void write(std::string_view bytes) override {
    a_.write(bytes);
    if (b_ != nullptr) b_->write(bytes);
  }

 private:
  writer& a_;
  writer* b_;
};

// Passes every write to `main`, and copies each line that starts with one of `prefixes` to
// `copy` (when set): the alerts that must reach whoever reads only standard error. A line is
// judged by the write that starts it.
class alertCopyWriter : public writer {
 public:
  alertCopyWriter(writer& main, writer* copy) : main_(main), copy_(copy) {}
  void write(std::string_view bytes) override;

 private:
  writer& main_;
  writer* copy_;
  bool atLineStart_ = true;
  bool copying_ = false;
};

// Whether two writers end in the same open file (a terminal, or one file for both streams),
// where a copy would show every line twice.
bool sameFile(const writer& a, const writer& b);

}  // namespace ks
