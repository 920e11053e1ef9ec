/*
 * Checks the error type. An empty error means success. text() joins each wrap's context and the
 * cause with ": ", and pathError and fromErrno render the errno's message in lowercase. is()
 * searches the whole wrap chain, matching either a sentinel by identity or an errno value.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ks {
namespace {

TEST(Error, EmptyIsSuccess) {
  error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  EXPECT_EQ(ok.errnum(), 0);
}

TEST(Error, TextIsContextThenCause) {
  struct {
    error err;
    std::string text;
  } cases[] = {
      {error::make("boom"), "boom"},
      {pathError("open", "/x", ELOOP), "open /x: too many levels of symbolic links"},
      {pathError("unlink", "/a b", ENOENT), "unlink /a b: no such file or directory"},
      {error::wrap("quarantine /x", pathError("open", "/x", ELOOP)),
       "quarantine /x: open /x: too many levels of symbolic links"},
      {error::wrap("a", error::wrap("b", error::make("c"))), "a: b: c"},
      {error::fromErrno(ENOTEMPTY), "directory not empty"},
      {error::wrap("lock /l", error::fromErrno(EACCES)), "lock /l: permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.text);
}

TEST(Error, IsLooksThroughTheWholeChain) {
  // These two sentinels have equal text but stay distinct, so is() compares the objects and not
  // their messages.
  const error sentinel = error::sentinel("not enough free space in the quarantine filesystem");
  const error other = error::sentinel("not enough free space in the quarantine filesystem");
  error chain = error::wrap("store /x", error::wrap("copy", sentinel));
  EXPECT_TRUE(is(chain, sentinel));
  EXPECT_FALSE(is(chain, other)) << "sentinels are told apart by identity, not text";
  EXPECT_EQ(chain.text(), "store /x: copy: not enough free space in the quarantine filesystem");

  // The errno of the innermost pathError is still reported through the outer wrap, both by is()
  // and by errnum().
  error sys = error::wrap("remove /y", pathError("unlink", "/y", ENOENT));
  EXPECT_TRUE(is(sys, ENOENT));
  EXPECT_FALSE(is(sys, EEXIST));
  EXPECT_EQ(sys.errnum(), ENOENT);
  EXPECT_FALSE(is(error(), sentinel));
}

// 0 is no error number: no error, plain or carrying one, is "errno 0".
TEST(Error, IsZeroMatchesNothing) {
  // Zero never matches, so neither an error without an errno nor success counts as errno 0.
  for (const error& err : {error::make("boom"), error::wrap("a", error::make("b")),
                           pathError("open", "/x", ENOENT), error::sentinel("s"), error()})
    EXPECT_FALSE(is(err, 0)) << err.text();
}

}  // namespace
}  // namespace ks
