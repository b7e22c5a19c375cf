// Random host names and random choice and shuffling of pointer lists.
#include <cstring>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

constexpr int kMaxDnsLabelSize = 63;
// Enough base32 for the longest label: 40 random bytes, 64 characters.
constexpr size_t kMaxEncodedLen = 65;

}  // namespace

char *crypto_random_hostname(int min_rand_len, int max_rand_len,
                             const char *prefix, const char *suffix) {
  vek_assert(prefix);
  vek_assert(suffix);
  if (max_rand_len > kMaxDnsLabelSize) max_rand_len = kMaxDnsLabelSize;
  if (min_rand_len > max_rand_len) min_rand_len = max_rand_len;
  const size_t randlen = size_t(crypto_rand_int_range(
      unsigned(min_rand_len), unsigned(max_rand_len) + 1));

  // Whole 5-byte groups, so the base32 text has no padding bits in front
  // of the characters we keep.
  size_t nbytes = (randlen * 5 + 7) / 8;
  if (nbytes % 5) nbytes += 5 - nbytes % 5;
  char encoded[kMaxEncodedLen];
  vek_assert(base32_encoded_size(nbytes) <= sizeof(encoded));
  char *rand_bytes = static_cast<char *>(vek_malloc(nbytes));
  crypto_rand(rand_bytes, nbytes);
  base32_encode(encoded, sizeof(encoded), rand_bytes, nbytes);
  vek_free(rand_bytes);

  const size_t prefixlen = strlen(prefix), suffixlen = strlen(suffix);
  char *result =
      static_cast<char *>(vek_malloc(prefixlen + randlen + suffixlen + 1));
  memcpy(result, prefix, prefixlen);
  memcpy(result + prefixlen, encoded, randlen);
  memcpy(result + prefixlen + randlen, suffix, suffixlen + 1);
  return result;
}

void *smartlist_choose(const smartlist_t *sl) {
  const int len = smartlist_len(sl);
  if (len == 0) return nullptr;
  return smartlist_get(sl, crypto_rand_int(unsigned(len)));
}

void smartlist_shuffle(smartlist_t *sl) {
  for (int i = smartlist_len(sl); i >= 2; --i) {
    const int j = crypto_rand_int(unsigned(i));
    if (j == i - 1) continue;
    void *tmp = smartlist_get(sl, i - 1);
    smartlist_set(sl, i - 1, smartlist_get(sl, j));
    smartlist_set(sl, j, tmp);
  }
}
