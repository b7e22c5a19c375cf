// What the connection code needs of directory connections before the
// directory protocol exists.
#include "feature/dircommon/directory.h"

#include "core/mainloop/connection.h"
#include "feature/dircommon/dir_connection_st.h"

#include <cstring>

#include "feature/dircommon/fp_pair.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

int connection_dir_process_inbuf(dir_connection_t *) { return 0; }
int connection_dir_finished_flushing(dir_connection_t *) { return 0; }
int connection_dir_finished_connecting(dir_connection_t *) { return 0; }

void connection_dir_about_to_close(dir_connection_t *) {}


// ---- placeholder: resource lists ----
namespace {

// Replaces each text item of ITEMS by its decoded digest of DIGEST_LEN_
// bytes; items that do not decode are freed and dropped.
void decode_split_items(smartlist_t *items, int flags) {
  const bool wide = flags & DIR_SPLIT_DIGEST256;
  const size_t out_len = wide ? DIGEST256_LEN : DIGEST_LEN;
  const bool hex = flags & DIR_SPLIT_HEX;
  const size_t text_len = hex ? out_len * 2 : (wide ? 43 : 27);
  int dropped = 0;
  for (int i = 0; i < smartlist_len(items);) {
    char *item = static_cast<char *>(smartlist_get(items, i));
    char *digest = static_cast<char *>(vek_malloc(out_len));
    const size_t n = strlen(item);
    const int got = n != text_len ? -1
                    : hex         ? base16_decode(digest, out_len, item, n)
                                  : base64_decode(digest, out_len, item, n);
    vek_free(item);
    if (got != static_cast<int>(out_len)) {
      vek_free(digest);
      smartlist_del_keeporder(items, i);
      ++dropped;
      continue;
    }
    smartlist_set(items, i++, digest);
  }
  if (dropped)
    log_info(LD_DIR, "Skipping %d undecodable digests.", dropped);
}

// Cuts a trailing ".z" from the last item of ITEMS; true when cut.
bool cut_compressed_suffix(smartlist_t *items) {
  if (!smartlist_len(items))
    return false;
  char *last = static_cast<char *>(smartlist_get(items, smartlist_len(items) - 1));
  const size_t n = strlen(last);
  if (n <= 2 || strcmp(last + n - 2, ".z"))
    return false;
  last[n - 2] = '\0';
  return true;
}

}  // namespace

int dir_split_resource_into_fingerprints(const char *resource,
                                         smartlist_t *fp_out,
                                         int *compressed_out, int flags) {
  vek_assert(fp_out);
  vek_assert(!((flags & DIR_SPLIT_HEX) && (flags & DIR_SPLIT_BASE64)));
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, resource,
                         (flags & DIR_SPLIT_BASE64) ? "-" : "+", 0, 0);
  const bool compressed = cut_compressed_suffix(items);
  if (compressed_out)
    *compressed_out = compressed;
  const bool decode = flags & (DIR_SPLIT_HEX | DIR_SPLIT_BASE64);
  if (decode)
    decode_split_items(items, flags);
  if (flags & DIR_SPLIT_SORT_UNIQUE) {
    if (!decode) {
      smartlist_sort_strings(items);
      smartlist_uniq_strings(items);
    } else if (flags & DIR_SPLIT_DIGEST256) {
      smartlist_sort_digests256(items);
      smartlist_uniq_digests256(items);
    } else {
      smartlist_sort_digests(items);
      smartlist_uniq_digests(items);
    }
  }
  smartlist_add_all(fp_out, items);
  smartlist_free(items);
  return 0;
}

int dir_split_resource_into_fingerprint_pairs(const char *resource,
                                              smartlist_t *pairs_out) {
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, resource, "+", 0, 0);
  cut_compressed_suffix(items);
  for (char *item : smartlist_items<char>(items)) {
    fp_pair_t pair;
    if (strlen(item) == 2 * DIGEST_LEN + 1 && item[DIGEST_LEN * 2] == '-' &&
        base16_decode(pair.first, DIGEST_LEN, item, 2 * DIGEST_LEN) ==
            DIGEST_LEN &&
        base16_decode(pair.second, DIGEST_LEN, item + 2 * DIGEST_LEN + 1,
                      2 * DIGEST_LEN) == DIGEST_LEN) {
      smartlist_add(pairs_out, vek_memdup(&pair, sizeof(pair)));
    } else {
      log_info(LD_DIR, "Skipping digest pair %s.", escaped(item));
    }
    vek_free(item);
  }
  smartlist_free(items);
  return 0;
}
// ---- end placeholder ----
