/*
 * Implements the hashing helpers on OpenSSL's EVP calls. sha256 keeps its EVP context behind a
 * private impl, so the header needs no OpenSSL types. The constructor allocates and initialises
 * the context, update feeds bytes, and hex finalises the digest and encodes it. The one-shot
 * helpers hash a whole buffer with EVP_Digest.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace ks {

struct sha256::impl {
  EVP_MD_CTX* ctx = nullptr;
};

sha256::sha256() : p_(std::make_unique<impl>()) {
  p_->ctx = EVP_MD_CTX_new();
  if (p_->ctx == nullptr || EVP_DigestInit_ex(p_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256: cannot initialise the digest");
}

sha256::~sha256() {
  EVP_MD_CTX_free(p_->ctx);
}

void sha256::update(const void* data, size_t n) {
  // Zero-length updates are skipped and never reach OpenSSL.
  if (n > 0) EVP_DigestUpdate(p_->ctx, data, n);
}

std::string sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(p_->ctx, out, &len);
  return hexEncode(out, len);
}

std::string sha256Hex(std::string_view data) {
  sha256 h;
  h.update(data);
  return h.hex();
}

std::array<uint8_t, 32> sha256Bytes(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 16> md5(std::string_view data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The high nibble comes first: the byte 0xab gives "ab", so n bytes give 2n digits.
std::string hexEncode(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace ks
