/*
 * Converts between raw bytes and hexadecimal or base32 text. The core routines check lengths
 * first, then zero the whole destination, then fill it from the front. That clearing supplies the
 * terminating NUL for the encoders, and it means source and destination must not overlap.
 * base16_string and hex_str merely give base16_encode its storage; hex_str's is static, the one
 * piece of mutable state here.
 */
#include "lib/encoding/binascii.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
constexpr char BASE32_CHARS[] = "abcdefghijklmnopqrstuvwxyz234567";

// The 5-bit value of a base32 character (either case), or -1.
int base32_decode_char(char c) {
  if (c >= 'a' && c <= 'z')
    return c - 'a';
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= '2' && c <= '7')
    return c - '2' + 26;
  return -1;
}

}  // namespace

void base16_encode(char *dest, size_t destlen, const void *src_,
                   size_t srclen) {
  vek_assert(srclen < SIZE_T_CEILING / 2 - 1);
  vek_assert(destlen >= srclen * 2 + 1);
  vek_assert(destlen < SIZE_T_CEILING);
  const auto *src = static_cast<const uint8_t *>(src_);
  memset(dest, 0, destlen);
  for (size_t i = 0; i < srclen; ++i) {
    dest[2 * i] = HEX_DIGITS[src[i] >> 4];
    dest[2 * i + 1] = HEX_DIGITS[src[i] & 0xf];
  }
}

std::string base16_string(const void *src, size_t srclen) {
  // The extra character is room for the NUL that base16_encode insists on; pop_back drops it
  // again.
  std::string hex(srclen * 2 + 1, '\0');
  base16_encode(hex.data(), hex.size(), src, srclen);
  hex.pop_back();
  return hex;
}

int base16_decode(void *dest_, size_t destlen, const char *src,
                  size_t srclen) {
  // Capping destlen at INT_MAX keeps the returned count within int.
  if ((srclen % 2) != 0 || destlen < srclen / 2 || destlen > INT_MAX)
    return -1;
  auto *dest = static_cast<uint8_t *>(dest_);
  memset(dest, 0, destlen);
  for (size_t i = 0; i < srclen / 2; ++i) {
    const int hi = vek_hex_digit_value(src[2 * i]);
    const int lo = vek_hex_digit_value(src[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return -1;
    dest[i] = uint8_t(hi << 4 | lo);
  }
  return int(srclen / 2);
}

const char *hex_str(const void *from, size_t fromlen) {
  // 65 is two digits for each of 32 bytes plus the NUL, hence the clamp below.
  static char buf[65];
  if (fromlen > 32)
    fromlen = 32;
  base16_encode(buf, sizeof(buf), from, fromlen);
  return buf;
}

size_t base32_encoded_size(size_t srclen) {
  vek_assert(srclen < SIZE_T_CEILING / 8);
  // Adding 4 rounds the division up, so a partial group gets its own character: 1 byte gives 12 /
  // 5 = 2 characters, plus the NUL makes 3.
  const size_t enclen = (srclen * 8 + 4) / 5 + 1;
  vek_assert(enclen < INT_MAX && enclen > srclen);
  return enclen;
}

void base32_encode(char *dest, size_t destlen, const void *src_,
                   size_t srclen) {
  vek_assert(base32_encoded_size(srclen) <= destlen);
  vek_assert(destlen < SIZE_T_CEILING);
  const auto *src = static_cast<const uint8_t *>(src_);
  memset(dest, 0, destlen);
  const size_t nbits = srclen * 8;
  size_t i = 0;
  for (size_t bit = 0; bit < nbits; bit += 5) {
    // The 16 bits starting at this group's byte hold all 5 of its bits.
    const size_t idx = bit / 8;
    // For the last byte the low half stays zero, which pads the final group. A lone 0xFF at bit 5
    // gives 0xFF00 >> 6 = 0x3FC, masked to 28, the character "4".
    unsigned v = unsigned(src[idx]) << 8;
    if (idx + 1 < srclen)
      v |= src[idx + 1];
    v = (v >> (11 - bit % 8)) & 0x1f;
    dest[i++] = BASE32_CHARS[v];
  }
}

int base32_decode(void *dest_, size_t destlen, const char *src,
                  size_t srclen) {
  vek_assert(srclen < SIZE_T_CEILING / 5);
  vek_assert((srclen * 5) / 8 <= destlen);
  vek_assert(destlen < SIZE_T_CEILING);
  auto *dest = static_cast<uint8_t *>(dest_);
  memset(dest, 0, destlen);

  // Checking everything up front lets the loop below use values unchecked, and also rejects a bad
  // trailing character that loop would never reach.
  for (size_t j = 0; j < srclen; ++j) {
    if (base32_decode_char(src[j]) < 0) {
      log_warn(LD_GENERAL, "illegal character in base32 encoded string");
      return -1;
    }
  }
  const size_t nbytes = (srclen * 5) / 8;
  uint32_t acc = 0;
  int acc_bits = 0;
  size_t out = 0;
  for (size_t j = 0; j < srclen && out < nbytes; ++j) {
    // Only the low acc_bits bits are still pending, so older ones may fall off the top. "74" gives
    // 31, then 31 * 32 + 28 = 1020 with 10 bits; 1020 >> 2 is the byte 255.
    acc = (acc << 5) | uint32_t(base32_decode_char(src[j]));
    acc_bits += 5;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      dest[out++] = uint8_t(acc >> acc_bits);
    }
  }
  return int(nbytes);
}
