// The external sort: spilled runs and merge passes give the order of a stable in-memory sort.
#include "base/sorter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/testutil.hpp"

namespace ks {
namespace {

using record = std::pair<std::string, std::string>;

struct sorterFixture : ::testing::Test {
  test::tempDir d;
  int opened = 0;
  externalSorter::spillFn spill = [this]() -> std::pair<std::unique_ptr<file>, error> {
    int fd = ::open(d.path().c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) return {nullptr, error::sys("open tmpfile", errno)};
    opened++;
    return {std::make_unique<osFile>(fd, "spill"), error()};
  };

  std::vector<record> drain(externalSorter& s) {
    std::vector<record> got;
    error err = s.drain([&](std::string_view k, std::string_view v) {
      got.emplace_back(k, v);
      return true;
    });
    EXPECT_FALSE(err) << err.text();
    return got;
  }
};

TEST_F(sorterFixture, spilledAndMergedInPassesAsAStableSort) {
  // Few distinct keys, so that many records share one and their order shows; keys and values
  // of every length up to past the spill buffer, bytes of every value.
  std::mt19937 rnd(7);
  std::vector<record> in;
  for (int i = 0; i < 3000; i++) {
    std::string key(rnd() % 4, static_cast<char>('a' + rnd() % 3));
    if (rnd() % 10 == 0) key.push_back(static_cast<char>(rnd() % 256));
    std::string value = std::to_string(i);
    if (i % 500 == 0) value.append(70 << 10, '\0');
    in.emplace_back(key, value);
  }
  struct {
    size_t runBytes, fanIn;
    bool spills, passes;  // whether runs are spilled, and more of them than one merge takes
  } cases[] = {{size_t{1} << 30, 64, false, false},
               {64 << 10, 64, true, false},
               {2048, 3, true, true},
               {256, 2, true, true}};
  for (const auto& c : cases) {
    opened = 0;
    externalSorter s(c.runBytes, spill, c.fanIn);
    for (const auto& [k, v] : in) ASSERT_FALSE(s.add(k, v));
    std::vector<record> want = in;
    std::stable_sort(want.begin(), want.end(),
                     [](const record& a, const record& b) { return a.first < b.first; });
    EXPECT_TRUE(drain(s) == want) << c.runBytes << "/" << c.fanIn;
    EXPECT_EQ(opened > 0, c.spills) << c.runBytes;
    EXPECT_EQ(opened > static_cast<int>(c.fanIn), c.passes) << c.runBytes << ": " << opened;
    EXPECT_EQ(s.spilled(), opened);
  }
}

TEST_F(sorterFixture, stopsWhenAskedAndReportsASpillThatFails) {
  externalSorter s(1, spill, 2);
  for (const char* k : {"d", "c", "b", "a"}) ASSERT_FALSE(s.add(k, "v"));
  std::vector<std::string> seen;
  EXPECT_FALSE(s.drain([&](std::string_view k, std::string_view) {
    seen.emplace_back(k);
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  externalSorter broken(1, [] {
    return std::pair<std::unique_ptr<file>, error>{nullptr, error::sys("open /tmp", ENOSPC)};
  });
  error err = broken.add("a", "v");
  EXPECT_TRUE(is(err, ENOSPC));
  EXPECT_EQ(err.text(), "spill sorted run: open /tmp: no space left on device");
}

}  // namespace
}  // namespace ks
