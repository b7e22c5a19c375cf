// What the connection code needs of directory connections before the
// directory protocol exists.
#include "feature/dircommon/directory.h"

#include "core/mainloop/connection.h"
#include "feature/dircommon/dir_connection_st.h"

int connection_dir_process_inbuf(dir_connection_t *) { return 0; }
int connection_dir_finished_flushing(dir_connection_t *) { return 0; }
int connection_dir_finished_connecting(dir_connection_t *) { return 0; }

int connection_dir_reached_eof(dir_connection_t *conn) {
  connection_mark_for_close(&conn->base_);
  return 0;
}

void connection_dir_about_to_close(dir_connection_t *) {}


// ---- placeholder: splitting a resource into digests ----
#include <cstring>

#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_split.h"

int dir_split_resource_into_fingerprints(const char *resource,
                                         smartlist_t *fp_out,
                                         int *compressed_out, int flags) {
  const bool hex = flags & DSR_HEX, b64 = flags & DSR_BASE64;
  vek_assert(!(hex && b64));
  vek_assert(fp_out);
  const size_t digest_len =
      (flags & DSR_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
  const size_t item_len =
      hex ? 2 * digest_len : (digest_len == DIGEST256_LEN ? 43 : 27);
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, resource, b64 ? "-" : "+", 0, 0);
  if (compressed_out)
    *compressed_out = 0;
  if (smartlist_len(items)) {
    auto *last = static_cast<char *>(smartlist_get(items, smartlist_len(items) - 1));
    const size_t n = strlen(last);
    if (n > 2 && !strcmp(last + n - 2, ".z")) {
      last[n - 2] = '\0';
      if (compressed_out)
        *compressed_out = 1;
    }
  }
  for (int i = 0; i < smartlist_len(items); ++i) {
    auto *item = static_cast<char *>(smartlist_get(items, i));
    if (!hex && !b64) {
      smartlist_add(fp_out, item);
      continue;
    }
    auto *digest = static_cast<char *>(vek_malloc(digest_len));
    const int got =
        strlen(item) != item_len ? -1
        : hex ? base16_decode(digest, digest_len, item, item_len)
              : base64_decode(digest, digest_len, item, item_len);
    vek_free(item);
    if (got == int(digest_len))
      smartlist_add(fp_out, digest);
    else
      vek_free(digest);
  }
  smartlist_free(items);
  return 0;
}
