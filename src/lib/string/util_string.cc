// Memory searching, zero tests, in-place changes, predicates and
// comparisons over plain ASCII.
#include "lib/string/util_string.h"

#include <cstdint>
#include <cstring>

#include "lib/ctime/di_ops.h"
#include "lib/err/vekerr.h"
#include "lib/string/compat_ctype.h"

const void *vek_memmem(const void *haystack, size_t hlen, const void *needle,
                       size_t nlen) {
  // memmem finds an empty needle at the very start of HAYSTACK, a match that says nothing, so that
  // case stops here.
  raw_assert(nlen);
  if (nlen > hlen)
    return nullptr;
  return memmem(haystack, hlen, needle, nlen);
}

const void *vek_memstr(const void *haystack, size_t hlen,
                       const char *needle) {
  // strlen leaves out the terminator, so the match need not be followed by a NUL in HAYSTACK.
  return vek_memmem(haystack, hlen, needle, strlen(needle));
}

// Four 64-bit words per step; the tail is compared with a zero block.
int fast_mem_is_zero(const char *mem, size_t len) {
  static const char zero[32] = {0};
  while (len >= sizeof(zero)) {
    uint64_t w[4];
    // Copied rather than read through a cast pointer, since MEM may have any alignment.
    memcpy(w, mem, sizeof(w));
    if (w[0] | w[1] | w[2] | w[3])
      return 0;
    mem += sizeof(zero);
    len -= sizeof(zero);
  }
  // Fewer than 32 bytes remain, so ZERO covers them: a LEN of 70 takes two steps and leaves 6. A
  // LEN of 0 compares nothing and yields 1.
  return memcmp(mem, zero, len) == 0;
}

int vek_digest_is_zero(const char *digest) {
  return safe_mem_is_zero(digest, 20);
}

int vek_digest256_is_zero(const char *digest) {
  return safe_mem_is_zero(digest, 32);
}

void vek_strlower(char *s) {
  for (; *s; ++s)
    *s = vek_tolower(*s);
}

void vek_strupper(char *s) {
  for (; *s; ++s)
    *s = vek_toupper(*s);
}

void vek_strstrip(char *s, const char *strip) {
  // OUT never gets ahead of S, so writing in place cannot damage characters still to be read:
  // stripping "-" from "a-b-c" leaves "abc".
  char *out = s;
  for (; *s; ++s) {
    if (!strchr(strip, *s))
      *out++ = *s;
  }
  *out = '\0';
}

void vek_strreplacechar(char *s, char find, char replacement) {
  for (; *s; ++s) {
    if (*s == find)
      *s = replacement;
  }
}

namespace {

// An empty string has no byte to fail PRED and yields 1; callers that need a character must test
// for it themselves.
template <class Pred>
int all_bytes(const char *s, Pred pred) {
  for (; *s; ++s) {
    if (!pred(*s))
      return 0;
  }
  return 1;
}

// ASCII-only case-insensitive comparison of at most N bytes.
int ascii_strncasecmp(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Through unsigned char, so that bytes above 127 sort after ASCII, as in strcmp. Two NULs at
    // the same place end the loop with 0, so N may exceed both lengths.
    auto ca = static_cast<unsigned char>(vek_tolower(a[i]));
    auto cb = static_cast<unsigned char>(vek_tolower(b[i]));
    if (ca != cb || ca == 0)
      return ca - cb;
  }
  return 0;
}

}  // namespace

int vek_strisprint(const char *s) { return all_bytes(s, vek_isprint); }
int vek_strisnonupper(const char *s) {
  return all_bytes(s, [](char c) { return !vek_isupper(c); });
}
int vek_strisspace(const char *s) { return all_bytes(s, vek_isspace); }

int string_is_C_identifier(const char *s) {
  if (!*s || !(vek_isalpha(*s) || *s == '_'))
    return 0;
  // The first character has been judged above; for a one-letter name the rest is "", which
  // all_bytes accepts.
  return all_bytes(s + 1, [](char c) { return vek_isalnum(c) || c == '_'; });
}

int strcmp_opt(const char *s1, const char *s2) {
  if (!s1)
    return s2 ? -1 : 0;
  if (!s2)
    return 1;
  return strcmp(s1, s2);
}

int strcmpstart(const char *s1, const char *prefix) {
  return strncmp(s1, prefix, strlen(prefix));
}

int strcasecmpstart(const char *s1, const char *prefix) {
  return ascii_strncasecmp(s1, prefix, strlen(prefix));
}

int fast_memcmpstart(const void *mem, size_t memlen, const char *prefix) {
  size_t plen = strlen(prefix);
  // Tested first so that memcmp stays inside MEM, which needs no terminator.
  if (memlen < plen)
    return -1;
  return memcmp(mem, prefix, plen);
}

int strcmpend(const char *s1, const char *suffix) {
  size_t n1 = strlen(s1), n2 = strlen(suffix);
  // Without this case n1 - n2 would wrap below zero. The lengths differ, so the whole comparison
  // cannot give 0. Otherwise "abc.tmp" with ".tmp" is compared from offset 7 - 4 = 3.
  if (n2 > n1)
    return strcmp(s1, suffix);
  return strncmp(s1 + (n1 - n2), suffix, n2);
}

int strcasecmpend(const char *s1, const char *suffix) {
  size_t n1 = strlen(s1), n2 = strlen(suffix);
  // SIZE_MAX sets no limit in practice; the first difference, at S1's NUL at the latest, ends it.
  if (n2 > n1)
    return ascii_strncasecmp(s1, suffix, SIZE_MAX);
  return ascii_strncasecmp(s1 + (n1 - n2), suffix, n2);
}
