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

}  // namespace ks
