#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr char BASE64_CHARS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int BASE64_LINE_LEN = 64;

// Decoding classes beside the values 0..63.
constexpr int8_t B64_BAD = -1;   // not part of base64 text
constexpr int8_t B64_SKIP = -2;  // whitespace between characters
constexpr int8_t B64_PAD = -3;   // "=": the data ends here

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  t.fill(B64_BAD);
  for (int8_t v = 0; v < 64; ++v)
    t[uint8_t(BASE64_CHARS[v])] = v;
  for (char c : {' ', '\t', '\n', '\v', '\r'})
    t[uint8_t(c)] = B64_SKIP;
  t[uint8_t('=')] = B64_PAD;
  return t;
}
constexpr std::array<int8_t, 256> BASE64_DECODE_TABLE = make_decode_table();

// Writes encoded characters, breaking lines after every 64th when asked.
class base64_writer {
 public:
  base64_writer(char *dest, bool multiline)
      : dest_(dest), multiline_(multiline) {}
  void put(char c) {
    dest_[pos_++] = c;
    if (multiline_ && ++col_ == BASE64_LINE_LEN) {
      dest_[pos_++] = '\n';
      col_ = 0;
    }
  }
  void put_group(uint32_t n, int nchars) {
    for (int i = 0; i < 4; ++i)
      put(i < nchars ? BASE64_CHARS[(n >> (18 - 6 * i)) & 0x3f] : '=');
  }
  // Ends the last line and the text; returns the characters written.
  size_t finish() {
    if (multiline_ && col_ != 0)
      dest_[pos_++] = '\n';
    dest_[pos_] = '\0';
    return pos_;
  }

 private:
  char *dest_;
  bool multiline_;
  size_t pos_ = 0;
  int col_ = 0;
};

}  // namespace

size_t base64_encode_size(size_t srclen, int flags) {
  vek_assert(srclen < INT_MAX);
  const size_t ngroups = (srclen + 2) / 3;
  vek_assert(ngroups < INT_MAX / 4);
  size_t enclen = ngroups * 4;
  if (flags & BASE64_ENCODE_MULTILINE)
    enclen += (enclen + BASE64_LINE_LEN - 1) / BASE64_LINE_LEN;
  vek_assert(enclen < INT_MAX && (enclen == 0 || enclen > srclen));
  return enclen;
}

size_t base64_decode_maxsize(size_t srclen) {
  vek_assert(srclen < INT_MAX / 3);
  return (srclen * 3 + 3) / 4;
}

int base64_encode(char *dest, size_t destlen, const void *src_, size_t srclen,
                  int flags) {
  if (!src_ || !dest)
    return -1;
  const size_t enclen = base64_encode_size(srclen, flags);
  if (enclen > INT_MAX || destlen > SIZE_T_CEILING || destlen <= enclen)
    return -1;
  const auto *src = static_cast<const uint8_t *>(src_);
  memset(dest, 0, destlen);

  base64_writer w(dest, (flags & BASE64_ENCODE_MULTILINE) != 0);
  size_t i = 0;
  for (; i + 3 <= srclen; i += 3)
    w.put_group(uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2],
                4);
  if (srclen - i == 1)
    w.put_group(uint32_t(src[i]) << 16, 2);
  else if (srclen - i == 2)
    w.put_group(uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8, 3);
  const size_t written = w.finish();
  vek_assert(written == enclen);
  return int(enclen);
}

int base64_encode_nopad(char *dest, size_t destlen, const void *src,
                        size_t srclen) {
  const int n = base64_encode(dest, destlen, src, srclen, 0);
  if (n <= 0)
    return n;
  char *out = dest;
  for (const char *in = dest; *in; ++in) {
    if (*in != '=' && *in != '\n')
      *out++ = *in;
  }
  *out = '\0';
  return int(out - dest);
}

int base64_decode(void *dest_, size_t destlen, const char *src,
                  size_t srclen) {
  if (destlen > INT_MAX)
    return -1;
  auto *dest = static_cast<uint8_t *>(dest_);
  if (destlen > 0)  // DEST may be null when there is no room at all
    memset(dest, 0, destlen);

  uint32_t n = 0;
  int n_idx = 0;
  size_t di = 0;
  size_t i = 0;
  // Whole groups of four plain characters, as the loop below would read
  // them, but a group at a time: digests and keys come by the thousand in
  // directory documents. The loop takes over at the first group holding
  // anything else (whitespace, padding, a bad byte) or lacking room.
  for (; srclen - i >= 4 && destlen - di >= 3; i += 4) {
    const int8_t a = BASE64_DECODE_TABLE[uint8_t(src[i])],
                 b = BASE64_DECODE_TABLE[uint8_t(src[i + 1])],
                 c = BASE64_DECODE_TABLE[uint8_t(src[i + 2])],
                 d = BASE64_DECODE_TABLE[uint8_t(src[i + 3])];
    if ((a | b | c | d) < 0)
      break;
    const uint32_t group = uint32_t(a) << 18 | uint32_t(b) << 12 |
                           uint32_t(c) << 6 | uint32_t(d);
    dest[di++] = uint8_t(group >> 16);
    dest[di++] = uint8_t(group >> 8);
    dest[di++] = uint8_t(group);
  }
  for (; i < srclen; ++i) {
    const int8_t v = BASE64_DECODE_TABLE[uint8_t(src[i])];
    if (v == B64_SKIP)
      continue;
    if (v == B64_PAD)
      break;
    if (v == B64_BAD)
      return -1;
    n = n << 6 | uint32_t(v);
    if (++n_idx == 4) {
      if (destlen - di < 3)
        return -1;
      dest[di++] = uint8_t(n >> 16);
      dest[di++] = uint8_t(n >> 8);
      dest[di++] = uint8_t(n);
      n = 0;
      n_idx = 0;
    }
  }
  // A partial group of k characters carries k-1 whole bytes; its low bits
  // are dropped unchecked.
  if (n_idx == 1)
    return -1;
  if (n_idx > 1) {
    const int nbytes = n_idx - 1;
    if (destlen - di < size_t(nbytes))
      return -1;
    n <<= 6 * (4 - n_idx);
    for (int k = 0; k < nbytes; ++k)
      dest[di++] = uint8_t(n >> (16 - 8 * k));
  }
  return int(di);
}
