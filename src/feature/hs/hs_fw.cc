/*
 * Works out which subcredentials an instance accepts, from its configured master keys and its own
 * two descriptors. The result is one flat array in the service's state, replaced whole on each
 * refresh. It depends on the time period, so it goes stale unless a refresh follows a change of
 * period, keys or descriptors.
 */
#include "feature/hs/hs_fw.h"

#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

bool hs_fw_service_is_instance(const hs_service_t *service) {
  if (BUG(!service))
    return false;
  const smartlist_t *keys = service->config.fw_master_keys;
  return keys && smartlist_len(keys) > 0;
}

void hs_fw_refresh_keys(hs_service_t *service) {
  vek_assert(service);
  if (!hs_fw_service_is_instance(service) || !service->desc_current ||
      !service->desc_next)
    return;
  const smartlist_t *keys = service->config.fw_master_keys;
  const size_t n_keys = size_t(smartlist_len(keys));
  // Three periods for each master key plus the two own descriptors: with 2 keys, 3 * 2 + 2 = 8
  // entries, of which the loops fill 0 to 5 and the descriptors 6 and 7.
  const size_t count = 3 * n_keys + 2;
  auto *subcreds = static_cast<hs_subcredential_t *>(
      vek_calloc(count, sizeof(hs_subcredential_t)));
  const uint64_t tp = hs_get_time_period_num(0);
  const uint64_t periods[] = {tp, tp - 1, tp + 1};
  size_t n = 0;
  for (uint64_t period : periods) {
    for (size_t i = 0; i < n_keys; ++i) {
      const auto *key = static_cast<const ed25519_public_key_t *>(
          smartlist_get(keys, int(i)));
      ed25519_public_key_t blinded;
      hs_build_blinded_pubkey(key, nullptr, 0, period, &blinded);
      hs_get_subcredential(key, &blinded, &subcreds[n++]);
    }
  }
  for (const hs_service_descriptor_t *d :
       {service->desc_current, service->desc_next})
    hs_get_subcredential(&service->keys.identity_pk, &d->blinded_kp.pubkey,
                         &subcreds[n++]);
  log_info(LD_REND, "Refreshing %u fanweave keys (TP #%d).", unsigned(count),
           int(tp));
  // The old array goes only once the new one is full; pointer and count must change together.
  vek_free(service->state.fw_subcreds);
  service->state.fw_subcreds = subcreds;
  service->state.fw_subcred_count = count;
}
