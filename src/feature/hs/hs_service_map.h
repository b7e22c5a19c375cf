// Internals shared by the service files: the service map type, the global
// map and staging list, and the map operations. Main thread only.
#pragma once

#include "feature/hs/hs_service.h"
#include "lib/container/ht.h"

uint32_t hs_service_hash(const hs_service_t *service);
bool hs_service_ht_eq(const hs_service_t *a, const hs_service_t *b);
using hs_service_ht = ht_impl<hs_service_t, &hs_service_t::hs_service_node,
                              hs_service_hash, hs_service_ht_eq>;
using hs_service_map_t = ht_head<hs_service_t>;

// The global map (null outside init .. free_all) and the staging list
// (hs_service_t, owned; null after a reload until the next staging).
hs_service_map_t *hs_service_global_map(void);
smartlist_t *&hs_service_staging_list(void);
// Makes MAP (owned; may be null) the global map and returns the old one.
hs_service_map_t *hs_service_swap_global_map(hs_service_map_t *map);

// Adds SERVICE (non-zero identity key) to MAP: 0, or -1 when its key is
// taken. Registering in the global map announces the change.
int register_service(hs_service_map_t *map, hs_service_t *service);
// Takes SERVICE out of MAP (a missing one is warned about).
void remove_service(hs_service_map_t *map, hs_service_t *service);
hs_service_t *find_service(hs_service_map_t *map,
                           const ed25519_public_key_t *pk);

// Frees MAP (null ignored) with every service in it.
void hs_service_map_free(hs_service_map_t *map);
// Frees every service of LIST (hs_service_t) and the list; null ignored.
void hs_service_list_free(smartlist_t *list);

// Frees every client of CLIENTS (hs_service_authorized_client_t) and the
// list; null ignored.
void service_clients_free(smartlist_t *&clients);

// Calls FN(service) for every service of MAP (may be null); FN must not
// change MAP.
template <typename Fn>
void for_each_service(hs_service_map_t *map, Fn fn) {
  if (!map)
    return;
  for (hs_service_t **p = hs_service_ht::start(map); p;
       p = hs_service_ht::next(map, p))
    fn(*p);
}

// Installs the staged services as the new global map (a reload).
void register_all_services(void);
