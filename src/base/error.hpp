// Error values: empty on success, otherwise a message with an optional cause, errno and
// identity. The text is context first, then ": ", then the cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ks {

class error {
 public:
  error() = default;

  // A plain failure with a message.
  static error make(std::string message);
  // A failure that carries a system error number; its text is the message, ": ", and the
  // lower-case system description ("open /x: no such file or directory").
  static error sys(std::string message, int errnum);
  // A bare system error number (the system description alone).
  static error fromErrno(int errnum);
  // A sentinel: a fixed text with an identity that `is` finds through any chain.
  static error sentinel(std::string message);
  // Context wrapped around a cause: "context: cause".
  static error wrap(std::string context, const error& cause);

  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }

  // The whole text of the chain.
  std::string text() const;
  // The first system error number in the chain, 0 when none.
  int errnum() const;
  // This node's own message (without the cause).
  const std::string& message() const;
  error cause() const;

  friend bool is(const error& err, const error& target);
  friend bool is(const error& err, int errnum);

 private:
  struct node {
    std::string msg;
    std::shared_ptr<const node> cause;
    int errnum = 0;
    const void* id = nullptr;
  };
  explicit error(std::shared_ptr<const node> d) : d_(std::move(d)) {}
  std::shared_ptr<const node> d_;
};

// `is(err, errNoSpace)` looks for a sentinel's identity anywhere in the chain;
// `is(err, ENOENT)` for a system error number.
bool is(const error& err, const error& target);
bool is(const error& err, int errnum);

// Path error of a system operation: "op path: description".
error pathError(std::string_view op, std::string_view path, int errnum);
// "context: cause" without building the context by hand.
inline error wrapf(std::string context, const error& cause) {
  return error::wrap(std::move(context), cause);
}
// The lower-case system description of an error number.
std::string errnoText(int errnum);

}  // namespace ks
