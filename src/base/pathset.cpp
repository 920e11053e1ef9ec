/*
 * Remembers paths only as 16-byte salted SHA-256 digests, so membership is tested by rehashing the
 * queried path with the same salt.
 */
#include "base/pathset.hpp"

#include <cstring>
#include <random>

#include "base/digest.hpp"

namespace ks {

pathSet::pathSet() {
  std::random_device rd;
  // The salt is fresh for each set, so keys from one set mean nothing in another.
  for (size_t i = 0; i < salt_.size(); i += 4) {
    const uint32_t v = rd();
    std::memcpy(salt_.data() + i, &v, 4);
  }
}

pathSet::pathSet(std::initializer_list<std::string> paths) : pathSet() {
  for (const std::string& p : paths) insert(p);
}

pathSet::key pathSet::keyOf(std::string_view path) const {
  std::string input(reinterpret_cast<const char*>(salt_.data()), salt_.size());
  input.append(path);
  const std::array<uint8_t, 32> d = sha256Bytes(input);
  key k;
  std::memcpy(&k.hi, d.data(), 8);
  std::memcpy(&k.lo, d.data() + 8, 8);
  return k;
}

void pathSet::insert(std::string_view path) {
  keys_.insert(keyOf(path));
}

size_t pathSet::count(std::string_view path) const {
  // Skips hashing when the set is empty.
  if (keys_.empty()) return 0;
  return keys_.count(keyOf(path));
}

}  // namespace ks
