/*
 * Errors are immutable node chains held through shared_ptr. wrap points a new node at the cause's
 * node, and text and errnum walk from the outermost node inward. is matches either the very node
 * or a sentinel's identity.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

#include "base/text.hpp"

namespace ks {

error error::make(std::string message) {
  auto n = std::make_shared<node>();
  n->msg = std::move(message);
  return error(std::move(n));
}

error error::sys(std::string message, int errnum) {
  auto n = std::make_shared<node>();
  n->msg = std::move(message);
  n->errnum = errnum;
  return error(std::move(n));
}

error error::fromErrno(int errnum) {
  return sys("", errnum);
}

error error::sentinel(std::string message) {
  auto n = std::make_shared<node>();
  n->msg = std::move(message);
  // The identity is the node's own address, which every copy of the sentinel shares and which
  // stays valid while any copy lives.
  n->id = n.get();
  return error(std::move(n));
}

error error::wrap(std::string context, const error& cause) {
  auto n = std::make_shared<node>();
  n->msg = std::move(context);
  n->cause = cause.d_;
  return error(std::move(n));
}

std::string error::text() const {
  std::string out;
  for (const node* n = d_.get(); n != nullptr; n = n->cause.get()) {
    if (!n->msg.empty()) {
      if (!out.empty()) out += ": ";
      out += n->msg;
    }
    // The system description is added once, at the innermost node: wrap("load", sys("open /x",
    // ENOENT)) reads "load: open /x: no such file or directory".
    if (n->errnum != 0 && !n->cause) {
      if (!out.empty()) out += ": ";
      out += errnoText(n->errnum);
    }
  }
  return out;
}

int error::errnum() const {
  // The outermost number wins when several nodes carry one.
  for (const node* n = d_.get(); n != nullptr; n = n->cause.get())
    if (n->errnum != 0) return n->errnum;
  return 0;
}

const std::string& error::message() const {
  static const std::string empty;
  return d_ ? d_->msg : empty;
}

error error::cause() const {
  return d_ ? error(d_->cause) : error();
}

bool is(const error& err, const error& target) {
  // An empty target matches only an empty error.
  if (!target.d_) return !err.d_;
  for (const error::node* n = err.d_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.d_.get()) return true;
    if (target.d_->id != nullptr && n->id == target.d_->id) return true;
  }
  return false;
}

bool is(const error& err, int errnum) {
  // 0 is no error number: every node without one carries it, so it must match nothing.
  if (errnum == 0) return false;
  for (const error::node* n = err.d_.get(); n != nullptr; n = n->cause.get())
    if (n->errnum == errnum) return true;
  return false;
}

std::string errnoText(int errnum) {
  char buf[256];
  // The returned pointer is used rather than buf, because the GNU form of strerror_r may return a
  // static string.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  // The path may be a user's name: its line feeds must not start lines of their own.
  msg += tsvEscape(path);
  return error::sys(std::move(msg), errnum);
}

}  // namespace ks
