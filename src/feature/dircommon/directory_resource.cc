// Splitting the resource part of a directory URL ("A+B+C.z") into digest
// lists. The text comes from peers: every item is checked for length and
// encoding before it is kept.
#include <cstring>

#include "feature/dircommon/directory.h"
#include "feature/dircommon/fp_pair.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_split.h"

namespace {

constexpr size_t HEX_DIGEST_LEN = 2 * DIGEST_LEN;
// Unpadded lengths at 6 bits a character: 20 bytes are 160 bits and need 27 characters, 32 bytes
// are 256 bits and need 43.
constexpr size_t BASE64_DIGEST_LEN = 27;
constexpr size_t BASE64_DIGEST256_LEN = 43;
// "ID-KEY": two hexadecimal digests and a dash.
constexpr size_t FP_PAIR_TEXT_LEN = 2 * HEX_DIGEST_LEN + 1;

// Cuts a ".z" off the last item of ITEMS (when longer than the suffix);
// true when there was one.
bool cut_compression_suffix(smartlist_t *items) {
  if (!smartlist_len(items)) return false;
  auto *last =
      static_cast<char *>(smartlist_get(items, smartlist_len(items) - 1));
  const size_t len = strlen(last);
  // An item that is just ".z" is kept as it is, since cutting it would leave an empty name. For
  // "ab.z" the length is 4 and the terminator goes to index 2, leaving "ab".
  if (len <= 2 || strcmp(last + len - 2, ".z") != 0) return false;
  last[len - 2] = '\0';
  return true;
}

// Frees the strings and empties the list; the list itself remains for the caller to free.
void free_items(smartlist_t *items) {
  for (auto *item : smartlist_items<char>(items)) vek_free(item);
  smartlist_clear(items);
}

// The list passes pointers to its elements, hence the extra dereference. Comparing all 40 bytes
// orders by first digest, then by second, and returns 0 only for identical pairs, which the
// duplicate removal needs.
int compare_fp_pairs(const void **a, const void **b) {
  return memcmp(*a, *b, sizeof(fp_pair_t));
}

// Replaces each text item of ITEMS by its decoded digest of DIGEST_LEN
// bytes, dropping those that are not TEXT_LEN long or do not decode.
void decode_digests(smartlist_t *items, bool base64, size_t digest_len) {
  const size_t text_len =
      base64 ? (digest_len == DIGEST256_LEN ? BASE64_DIGEST256_LEN
                                            : BASE64_DIGEST_LEN)
             : 2 * digest_len;
  int bad_length = 0, bad_encoding = 0;
  // Survivors go to a second list so that the one being walked is not changed under the loop.
  smartlist_t *kept = smartlist_new();
  for (auto *item : smartlist_items<char>(items)) {
    const size_t len = strlen(item);
    // Checking the text length first also bounds the decoded size to digest_len, so the buffer
    // below is large enough for both digest sizes.
    if (len != text_len) {
      ++bad_length;
      vek_free(item);
      continue;
    }
    char decoded[DIGEST256_LEN + 1];
    const int n = base64 ? base64_decode(decoded, sizeof(decoded), item, len)
                         : base16_decode(decoded, sizeof(decoded), item, len);
    vek_free(item);
    // A decoding error and a result of the wrong size are both caught by this one comparison.
    if (n != int(digest_len)) {
      ++bad_encoding;
      continue;
    }
    smartlist_add(kept, vek_memdup(decoded, digest_len));
  }
  // Every string in the list has been freed by now, so these pointers must go before the digests
  // are added.
  smartlist_clear(items);
  smartlist_add_all(items, kept);
  // Frees only the list; the digests now belong to items.
  smartlist_free(kept);
  if (bad_length || bad_encoding)
    log_info(LD_DIR,
             "Skipping %d digests with non-standard length and %d "
             "non-decodable digests.",
             bad_length, bad_encoding);
}

}  // namespace

int dir_split_resource_into_fingerprints(const char *resource,
                                         smartlist_t *fp_out,
                                         int *compressed_out, int flags) {
  const bool hex = flags & DSR_HEX;
  const bool base64 = flags & DSR_BASE64;
  const bool digest256 = flags & DSR_DIGEST256;
  const bool sort_uniq = flags & DSR_SORT_UNIQ;
  // The two encodings exclude each other because they use different separators: "+" is itself a
  // base64 character, so base64 items are joined by "-".
  vek_assert(!(hex && base64));
  vek_assert(fp_out);

  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, resource, base64 ? "-" : "+", 0, 0);
  // Must come before decoding: a last item of 40 hexadecimal digits plus ".z" is 42 long and would
  // be dropped for its length.
  const bool compressed = cut_compression_suffix(items);
  if (compressed_out) *compressed_out = compressed;

  if (hex || base64) {
    const size_t digest_len = digest256 ? DIGEST256_LEN : DIGEST_LEN;
    decode_digests(items, base64, digest_len);
    // Only this call's items are sorted and made unique; entries already in fp_out are neither
    // moved nor compared. Sorting comes first because duplicates are found among neighbours.
    if (sort_uniq) {
      if (digest256) {
        smartlist_sort_digests256(items);
        smartlist_uniq_digests256(items);
      } else {
        smartlist_sort_digests(items);
        smartlist_uniq_digests(items);
      }
    }
  } else if (sort_uniq) {
    smartlist_sort_strings(items);
    smartlist_uniq_strings(items);
  }
  smartlist_add_all(fp_out, items);
  smartlist_free(items);
  return 0;
}

int dir_split_resource_into_fingerprint_pairs(const char *resource,
                                              smartlist_t *pairs_out) {
  smartlist_t *items = smartlist_new();
  smartlist_t *pairs = smartlist_new();
  smartlist_split_string(items, resource, "+", 0, 0);
  cut_compression_suffix(items);

  for (auto *item : smartlist_items<char>(items)) {
    // The expected length is 40 + 1 + 40 = 81, which also makes the fixed offsets used below
    // valid.
    if (strlen(item) != FP_PAIR_TEXT_LEN) {
      log_info(LD_DIR, "Skipping digest pair %s with non-standard length.",
               escaped(item));
      continue;
    }
    if (item[HEX_DIGEST_LEN] != '-') {
      log_info(LD_DIR, "Skipping digest pair %s with missing dash.",
               escaped(item));
      continue;
    }
    fp_pair_t pair;
    // Characters 0 to 39 give the first digest and 41 to 80 the second; a failure in either half
    // drops the whole pair.
    if (base16_decode(pair.first, DIGEST_LEN, item, HEX_DIGEST_LEN) !=
            int(DIGEST_LEN) ||
        base16_decode(pair.second, DIGEST_LEN, item + HEX_DIGEST_LEN + 1,
                      HEX_DIGEST_LEN) != int(DIGEST_LEN)) {
      log_info(LD_DIR, "Skipping non-decodable digest pair %s",
               escaped(item));
      continue;
    }
    smartlist_add(pairs, vek_memdup(&pair, sizeof(pair)));
  }
  // The loop frees no item, not even a skipped one, so all of them are released here together.
  free_items(items);
  smartlist_free(items);

  smartlist_sort(pairs, compare_fp_pairs);
  // Duplicates are freed as they are removed; the remaining pairs pass to pairs_out.
  smartlist_uniq(pairs, compare_fp_pairs, vek_free_);
  smartlist_add_all(pairs_out, pairs);
  smartlist_free(pairs);
  return 0;
}
