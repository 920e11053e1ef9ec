// A set of paths that keeps 16 bytes a path instead of the path: a run acts on each path once,
// and one owner's tens of thousands of 30 KB paths must not cost root gigabytes to remember.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ks {

class pathSet {
 public:
  pathSet();
  pathSet(std::initializer_list<std::string> paths);

  void insert(std::string_view path);
  size_t count(std::string_view path) const;
  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }
  void clear() { keys_.clear(); }

 private:
  // The first 16 bytes of SHA-256 over a salt of this set and the path: no two paths can be
  // made to share a key, and an owner cannot aim names at one bucket of the table.
  struct key {
    uint64_t hi = 0, lo = 0;
    bool operator==(const key& o) const { return hi == o.hi && lo == o.lo; }
  };
  struct keyHash {
    size_t operator()(const key& k) const { return static_cast<size_t>(k.lo); }
  };
  key keyOf(std::string_view path) const;

  std::array<uint8_t, 16> salt_{};
  std::unordered_set<key, keyHash> keys_;
};

}  // namespace ks
