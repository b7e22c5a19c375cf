// Service objects, the service map and the staging list.
#include "feature/hs/hs_service.h"

#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/mainloop_periodic.h"
#include "ext/siphash/siphash.h"
#include "feature/hs/hs_config.h"
#include "feature/hs/hs_metrics.h"
#include "feature/hs/hs_service_map.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Null before hs_service_init and after hs_service_free_all; lookups and the service count treat
// that as having no services.
hs_service_map_t *hs_service_map = nullptr;
smartlist_t *hs_service_staging = nullptr;

// Frees the elements before the list that holds them. A null list is accepted, which lets optional
// lists be passed unchecked.
template <typename T, typename FreeFn>
void free_list_of(smartlist_t *&list, FreeFn free_fn) {
  if (!list)
    return;
  for (int i = 0; i < smartlist_len(list); ++i)
    free_fn(static_cast<T *>(smartlist_get(list, i)));
  smartlist_free(list);
}

// The struct is embedded in its service, so its contents are freed but not the struct. Zeroing
// comes last and leaves no stale pointers; it also erases the defaults set by hs_service_new.
void service_config_clear(hs_service_config_t *config) {
  vek_free(config->directory_path);
  free_list_of<hs_port_config_t>(config->ports, hs_port_config_free_);
  service_clients_free(config->clients);
  smartlist_free_all(config->fw_master_keys);
  memset(config, 0, sizeof(*config));
}

}  // namespace

// Keeps the low 32 bits of the 64-bit hash: 0x1122334455667788 becomes 0x55667788. The key must
// not change while the service is in a map, or lookups would search the wrong bucket.
uint32_t hs_service_hash(const hs_service_t *service) {
  return uint32_t(siphash24g(service->keys.identity_pk.pubkey,
                             sizeof(service->keys.identity_pk.pubkey)));
}

// Compares the same field that is hashed, so equal services always share a hash.
bool hs_service_ht_eq(const hs_service_t *a, const hs_service_t *b) {
  return ed25519_pubkey_eq(&a->keys.identity_pk, &b->keys.identity_pk);
}

hs_service_map_t *hs_service_global_map(void) { return hs_service_map; }

// Returns a reference so that the caller can replace the list pointer itself, not just its
// contents.
smartlist_t *&hs_service_staging_list(void) { return hs_service_staging; }

// The old map is handed back unfreed, and the periodic events are not rescanned here; both are
// left to the caller.
hs_service_map_t *hs_service_swap_global_map(hs_service_map_t *map) {
  hs_service_map_t *old = hs_service_map;
  hs_service_map = map;
  return old;
}

// On a duplicate identity key it returns -1 with the map untouched, and the caller still owns the
// service. The key has to be in place first, since it decides where the entry goes.
int register_service(hs_service_map_t *map, hs_service_t *service) {
  vek_assert(map);
  vek_assert(service);
  vek_assert(!ed25519_public_key_is_zero(&service->keys.identity_pk));
  if (hs_service_ht::find(map, service))
    return -1;
  hs_service_ht::insert(map, service);
  // Filling a map that is not installed, such as one being prepared, leaves the periodic events
  // alone.
  if (map == hs_service_map)
    hs_service_map_has_changed();
  hs_metrics_service_init(service);
  return 0;
}

// Unlinks without freeing, so the caller must free the service or place it elsewhere.
void remove_service(hs_service_map_t *map, hs_service_t *service) {
  vek_assert(map);
  vek_assert(service);
  if (BUG(ed25519_public_key_is_zero(&service->keys.identity_pk)))
    return;
  if (!hs_service_ht::remove(map, service))
    log_warn(LD_BUG,
             "Could not find service in the global map while removing "
             "service %s",
             escaped(service->config.directory_path));
  if (map == hs_service_map)
    hs_service_map_has_changed();
}

hs_service_t *find_service(hs_service_map_t *map,
                           const ed25519_public_key_t *pk) {
  if (!map)
    return nullptr;
  hs_service_t probe{};
  probe.keys.identity_pk = *pk;
  return hs_service_ht::find(map, &probe);
}

void hs_service_init(void) {
  vek_assert(!hs_service_map);
  vek_assert(!hs_service_staging);
  hs_service_map = vek_new_zero<hs_service_map_t>();
  hs_service_staging = smartlist_new();
}

void hs_service_map_free(hs_service_map_t *map) {
  if (!map)
    return;
  hs_service_t **p = hs_service_ht::start(map);
  while (p) {
    hs_service_t *service = *p;
    // Step on and unlink before freeing: the table's link lives inside the service, so the reverse
    // order would read freed memory.
    p = hs_service_ht::next_rmv(map, p);
    hs_service_free_(service);
  }
  hs_service_ht::HT_CLEAR(map);
  vek_free(map);
}

void hs_service_list_free(smartlist_t *list) {
  if (!list)
    return;
  for (int i = 0; i < smartlist_len(list); ++i)
    hs_service_free_(static_cast<hs_service_t *>(smartlist_get(list, i)));
  smartlist_free(list);
}

// The free functions receive copies of the pointers, so the globals are nulled here. Afterwards
// hs_service_init can run again without tripping its assertions.
void hs_service_free_all(void) {
  hs_service_map_free(hs_service_map);
  hs_service_map = nullptr;
  hs_service_list_free(hs_service_staging);
  hs_service_staging = nullptr;
  hs_config_free_all();
}

hs_service_t *hs_service_new(const or_options_t *options) {
  (void)options;
  // Zeroed memory leaves the descriptors, client list and metrics store null, so hs_service_free_
  // can take a service at any stage of its setup.
  auto *service = vek_new_zero<hs_service_t>();
  hs_service_config_t *c = &service->config;
  c->version = HS_VERSION_THREE;
  c->ports = smartlist_new();
  c->num_intro_points = HS_CONFIG_V3_MIN_INTRO_POINTS;
  c->intro_dos_rate = 25;
  c->intro_dos_burst = 200;
  c->pow_queue_rate = 250;
  c->pow_queue_burst = 2500;
  // Rendezvous cookies of accepted INTRODUCE2 cells, kept five minutes.
  service->state.rend_cookie_replay_cache = replaycache_new(300, 300);
  return service;
}

void hs_service_free_(hs_service_t *service) {
  if (!service)
    return;
  service_descriptor_free(service->desc_current);
  service_descriptor_free(service->desc_next);
  service_config_clear(&service->config);
  replaycache_free(service->state.rend_cookie_replay_cache);
  vek_free(service->state.fw_subcreds);
  hs_metrics_service_free(service);
  // A plain memset just before a free may be optimized away; memwipe makes sure the secret key is
  // overwritten.
  memwipe(&service->keys.identity_sk, 0, sizeof(service->keys.identity_sk));
  vek_free(service);
}

void service_authorized_client_free_(hs_service_authorized_client_t *client) {
  if (!client)
    return;
  memwipe(client, 0, sizeof(*client));
  vek_free(client);
}

void service_clients_free(smartlist_t *&clients) {
  free_list_of<hs_service_authorized_client_t>(clients,
                                               service_authorized_client_free_);
}

// Copies pointers, not services, and appends to whatever is already staged. From then on the
// staging list owns them, so the caller must not free the elements.
void hs_service_stage_services(const smartlist_t *service_list) {
  vek_assert(service_list);
  if (!hs_service_staging)
    hs_service_staging = smartlist_new();
  smartlist_add_all(hs_service_staging, service_list);
}

hs_service_t *hs_service_find(const ed25519_public_key_t *pk) {
  vek_assert(pk);
  return find_service(hs_service_map, pk);
}

unsigned hs_service_get_num_services(void) {
  return hs_service_map ? hs_service_map->hth_n_entries : 0;
}

void hs_service_map_has_changed(void) {
  rescan_periodic_events(get_options());
}

// The stores are borrowed from their services, so the list must not be used after one of those is
// freed. Services without a store are skipped, which can make it shorter than the service count.
smartlist_t *hs_service_get_metrics_stores(void) {
  smartlist_t *list = smartlist_new();
  for_each_service(hs_service_map, [&](hs_service_t *service) {
    if (service->metrics_store)
      smartlist_add(list, service->metrics_store);
  });
  return list;
}
