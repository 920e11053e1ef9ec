/*
 * Tests that pathSet counts exact byte strings, including a name of over 30,000 bytes, keeps a
 * duplicate insert once, rejects near misses, and empties on clear.
 */
#include "base/pathset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ks {
namespace {

TEST(pathSet, KeepsPathsApartWithoutKeepingThem) {
  pathSet s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.count("/a"), 0u);
  const std::string longPath = "/home/u/" + std::string(30000, 'x') + "/sc_1.lock";
  s.insert("/a");
  s.insert(longPath);
  s.insert("/a");
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.count("/a"), 1u);
  EXPECT_EQ(s.count(longPath), 1u);
  // std::string("/a\0", 3) keeps the NUL, so it differs from "/a" only by that final byte.
  for (const std::string& other : {std::string("/a/"), std::string("/A"), std::string(""),
                                   longPath.substr(1), longPath + "x", std::string("/a\0", 3)})
    EXPECT_EQ(s.count(other), 0u) << other.size();
  // Two sets salt differently and still agree on membership.
  pathSet t{"/a", "/b"};
  EXPECT_EQ(t.count("/b"), 1u);
  EXPECT_EQ(t.count(longPath), 0u);
  s.clear();
  EXPECT_EQ(s.count("/a"), 0u);
}

}  // namespace
}  // namespace ks
