/*
 * Checks the SHA-256 and MD5 helpers against known digests, and checks that a slotGuard swaps a
 * function slot for one scope and then puts the old one back.
 */
#include "base/digest.hpp"

#include <gtest/gtest.h>

#include "base/slots.hpp"

namespace ks {
namespace {

TEST(Digest, KnownValues) {
  EXPECT_EQ(sha256Hex(""), emptySHA256);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha256 h;
  h.update("a");
  // Feeding "a" and then "bc" must give the digest of "abc", so update() adds to the running hash
  // rather than starting again.
  h.update("bc");
  EXPECT_EQ(h.hex(), sha256Hex("abc"));
  auto m = md5("abc");
  EXPECT_EQ(hexEncode(m.data(), m.size()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Slots, GuardRestoresTheSlot) {
  std::function<int()> slot = [] { return 1; };
  {
    slotGuard g(slot, [] { return 2; });
    EXPECT_EQ(slot(), 2);
  }
  EXPECT_EQ(slot(), 1);
}

}  // namespace
}  // namespace ks
