// Hex helpers for the published test vectors of the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypt_test {

// Does no checking: a character outside 0-9, a-f and A-F gives a meaningless value, and an odd
// last digit is dropped, so "4fa" gives the single byte 4f.
inline std::vector<uint8_t> unhex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    return uint8_t(c - 'A' + 10);
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// Digits are lowercase, so expected strings must be lowercase as well.
inline std::string hex(const void *data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  const auto *p = static_cast<const uint8_t *>(data);
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// For containers of one-byte elements, since size() is taken as the byte count.
template <typename C>
inline std::string hex(const C &c) {
  return hex(c.data(), c.size());
}

// The pointer lasts only as long as v is neither changed nor destroyed, and the bytes have no
// terminator.
inline const char *cstr(const std::vector<uint8_t> &v) {
  return reinterpret_cast<const char *>(v.data());
}

}  // namespace crypt_test
