#include "feature/hs/shared_random_srv.h"

#include <cstring>

#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/parse_int.h"

sr_srv_t *sr_parse_srv(const smartlist_t *args) {
  if (smartlist_len(args) < 2)
    return nullptr;
  int ok = 0;
  const uint64_t reveals = vek_parse_uint64(
      static_cast<const char *>(smartlist_get(args, 0)), 10, 0, UINT64_MAX,
      &ok, nullptr);
  if (!ok)
    return nullptr;
  const auto *b64 = static_cast<const char *>(smartlist_get(args, 1));
  if (strlen(b64) != size_t(SR_SRV_VALUE_BASE64_LEN))
    return nullptr;
  uint8_t value[SR_SRV_VALUE_LEN + 2];
  if (base64_decode(value, sizeof(value), b64, strlen(b64)) !=
      SR_SRV_VALUE_LEN)
    return nullptr;
  auto *srv = static_cast<sr_srv_t *>(vek_malloc_zero(sizeof(sr_srv_t)));
  srv->num_reveals = reveals;
  memcpy(srv->value, value, SR_SRV_VALUE_LEN);
  return srv;
}

void sr_srv_free_(sr_srv_t *srv) { vek_free(srv); }
