/*
 * Tests the path helpers and modeText by tables and single examples. cleanPath collapses repeated
 * slashes, drops "." elements and resolves ".." by text, staying at the root for absolute paths.
 * By the cases, isCanonicalPath wants absolute text that such cleaning would leave unchanged.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

#include "base/mode.hpp"

namespace ks {
namespace {

TEST(Path, Clean) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"", "."},          {"/", "/"},
      {"//", "/"},        {"/a/", "/a"},
      {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},  {"/..", "/"},
      {"/../a", "/a"},    {"a/../..", ".."},
      {"./a", "a"},       {"a/b/../../c", "c"},
      {"/tmp/.", "/tmp"}, {"/x/y/../../..", "/"},
  };
  // "/.." gives "/" because the root has no parent. Relative "a/../.." keeps one ".." because
  // nothing is left to cancel it, and empty input gives ".".
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Canonical: the text is what the kernel walks, so cleaning it could not move it elsewhere.
TEST(Path, Canonical) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"/", true},       {"/a", true},         {"/a/b.php", true}, {"/a/.b", true},
      {"/a/..b", true},  {"/a/b\n== x", true}, {"", false},        {"a/b", false},
      {"./a", false},    {"//", false},        {"/a/", false},     {"/a//b", false},
      {"/a/./b", false}, {"/a/.", false},      {"/a/../b", false}, {"/a/l/../../x", false},
      {"/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCanonicalPath(c.in), c.want) << c.in;
}

TEST(Path, Parts) {
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "/b/"), "/a/b");
  // joinPath cleans its result, so "../b" climbs out of "/a".
  EXPECT_EQ(joinPath("/a", "../b"), "/b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(extension("/x/a.b.php"), ".php");
  EXPECT_EQ(extension("/x.d/file"), "");
  // A name that starts with a dot is its own whole extension.
  EXPECT_EQ(extension("/x/.htaccess"), ".htaccess");
  EXPECT_EQ(relPath("/a", "/a/b/c"), "b/c");
  // relPath gives empty text for a path outside the base, even one sharing a text prefix ("/ab"
  // against "/a"). It gives "." for the base itself.
  EXPECT_EQ(relPath("/a", "/ab"), "");
  EXPECT_EQ(relPath("/a", "/a"), ".");
  EXPECT_EQ(absPath("/x/../y"), "/y");
  // A relative path resolves against the working directory, which absPath(".") returns.
  EXPECT_EQ(absPath("a/./b"), joinPath(*absPath("."), "a/b"));
}

TEST(ModeText, TypeAndSpecialLetters) {
  struct {
    mode_t mode;
    const char* text;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG, "----------"},
      {S_IFREG | S_ISGID | 0750, "grwxr-x---"},
  };
  // A leading letter names the type, and setuid or setgid shows as u or g in its place. A
  // character device and a sticky directory take two leading letters, so those texts are eleven
  // characters long.
  for (const auto& c : cases) EXPECT_EQ(modeText(c.mode), c.text);
}

}  // namespace
}  // namespace ks
