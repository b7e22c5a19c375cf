// When each onion-service directory was last asked for each key, so that
// a client does not ask one directory again for the same descriptor
// within the requery period.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/hs/hs_common.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Key: the base32 of the directory's RSA identity, then the request key.
// Value: an allocated time_t.
strmap_t *last_hid_serv_requests = nullptr;

constexpr size_t kDirIdBase32Len = 32;

strmap_t *get_last_hid_serv_requests(void) {
  if (!last_hid_serv_requests)
    last_hid_serv_requests = strmap_new();
  return last_hid_serv_requests;
}

// Walks the table, removing (and freeing the value of) each entry for
// which DROP(key, time) holds.
template <typename Drop>
void drop_entries(Drop drop) {
  strmap_t *map = get_last_hid_serv_requests();
  for (strmap_iter_t *it = strmap_iter_init(map); !strmap_iter_done(it);) {
    const char *key = nullptr;
    void *val = nullptr;
    strmap_iter_get(it, &key, &val);
    if (drop(key, *static_cast<time_t *>(val))) {
      vek_free(val);
      it = strmap_iter_next_rmv(map, it);
    } else {
      it = strmap_iter_next(map, it);
    }
  }
}

}  // namespace

time_t hs_hsdir_requery_period(const or_options_t *options) {
  vek_assert(options);
  return options->TestingVekNetwork ? 5 : 15 * 60;
}

time_t hs_lookup_last_hid_serv_request(const routerstatus_t *hs_dir,
                                       const char *req_key_str, time_t now,
                                       int set) {
  vek_assert(hs_dir);
  vek_assert(req_key_str);
  char dir_id[kDirIdBase32Len + 1];
  base32_encode(dir_id, sizeof(dir_id), hs_dir->identity_digest, DIGEST_LEN);
  const std::string key = std::string(dir_id) + req_key_str;
  strmap_t *map = get_last_hid_serv_requests();
  if (set) {
    auto *when = static_cast<time_t *>(vek_malloc(sizeof(time_t)));
    *when = now;
    vek_free_(strmap_set(map, key.c_str(), when));
    return now;
  }
  const auto *when = static_cast<const time_t *>(strmap_get(map, key.c_str()));
  return when ? *when : 0;
}

void hs_clean_last_hid_serv_requests(time_t now) {
  const time_t cutoff = now - hs_hsdir_requery_period(get_options());
  drop_entries([cutoff](const char *, time_t when) { return when < cutoff; });
}

void hs_purge_hid_serv_from_last_hid_serv_requests(const char *req_key_str) {
  vek_assert(req_key_str);
  const size_t req_len = strlen(req_key_str);
  drop_entries([=](const char *key, time_t) {
    return strlen(key) >= kDirIdBase32Len + req_len &&
           !strncmp(key + kDirIdBase32Len, req_key_str, req_len);
  });
}

void hs_purge_last_hid_serv_requests(void) {
  log_info(LD_REND, "Purging client last-HS-desc-request-time table");
  strmap_free(last_hid_serv_requests, vek_free_);
}
