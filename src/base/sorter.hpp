// Sorting more (key, value) records than memory should hold: sorted runs of bounded size are
// spilled to files nobody else sees and merged back in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace ks {

class externalSorter {
 public:
  // Opens an empty file to read and write that no other process can reach (an anonymous one).
  using spillFn = std::function<std::pair<std::unique_ptr<file>, error>()>;
  using recordFn = std::function<bool(std::string_view key, std::string_view value)>;

  // Records are held until they take about `runBytes`, then sorted and spilled; at most `fanIn`
  // spilled runs are merged at once (more are merged in passes first), each through its own
  // 64 KiB buffer.
  externalSorter(size_t runBytes, spillFn spill, size_t fanIn = 64);

  error add(std::string key, std::string value);
  // Every record added, in byte order of the keys; records with one key in the order they were
  // added. `fn` returning false ends it. Once only.
  error drain(const recordFn& fn);

  // Runs spilled so far, the merge passes' own included.
  int64_t spilled() const { return spilled_; }

 private:
  error spillMemory();
  // Merges the runs [from, to) of runs_ in order, into `fn`.
  error merge(size_t from, size_t to, const recordFn& fn);

  size_t runBytes_, fanIn_;
  spillFn spill_;
  std::vector<std::pair<std::string, std::string>> mem_;
  size_t memBytes_ = 0;
  std::vector<std::unique_ptr<file>> runs_;  // in the order their records were added
  int64_t spilled_ = 0;
};

}  // namespace ks
