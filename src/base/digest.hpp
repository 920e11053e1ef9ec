// SHA-256 and MD5 through OpenSSL's EVP interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ks {

// Streaming SHA-256; `hex()` ends it and gives 64 lowercase hex digits.
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string hex();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

std::string sha256Hex(std::string_view data);
std::array<uint8_t, 32> sha256Bytes(std::string_view data);
std::array<uint8_t, 16> md5(std::string_view data);
std::string hexEncode(const uint8_t* data, size_t n);

// The SHA-256 of empty content.
inline constexpr std::string_view emptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace ks
