// A configuration reload: the staged services become the service map. A
// service that keeps its identity key keeps its descriptors and running
// state; only its configuration is new. Ephemeral services carry over.
#include <cstring>

#include "feature/hs/hs_fw.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs/hs_service_map.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

int compare_clients(const void **a, const void **b) {
  return memcmp(
      static_cast<const hs_service_authorized_client_t *>(*a)->client_pk.public_key,
      static_cast<const hs_service_authorized_client_t *>(*b)->client_pk.public_key,
      CURVE25519_PUBKEY_LEN);
}

// True when both lists hold the same client keys in any order.
bool clients_are_equal(const hs_service_t *a, const hs_service_t *b) {
  const smartlist_t *ca = a->config.clients, *cb = b->config.clients;
  vek_assert(ca);
  vek_assert(cb);
  if (smartlist_len(ca) != smartlist_len(cb))
    return false;
  smartlist_t *sa = smartlist_new(), *sb = smartlist_new();
  smartlist_add_all(sa, ca);
  smartlist_add_all(sb, cb);
  smartlist_sort(sa, compare_clients);
  smartlist_sort(sb, compare_clients);
  bool equal = true;
  for (int i = 0; equal && i < smartlist_len(sa); ++i)
    equal = compare_clients(const_cast<const void **>(&sa->list[i]),
                            const_cast<const void **>(&sb->list[i])) == 0;
  smartlist_free(sa);
  smartlist_free(sb);
  return equal;
}

// The clients changed: both descriptors get new client entries and go
// out at the next step to every directory. Descriptors that could not be
// rebuilt must not be published with the old clients; without them the
// service builds both afresh.
void rebuild_client_entries(hs_service_t *service) {
  const time_t now = approx_time();
  for (hs_service_descriptor_t *desc :
       {service->desc_current, service->desc_next}) {
    if (!desc)
      continue;
    hs_desc_superencrypted_data_free_contents(&desc->desc->superencrypted_data);
    if (build_service_desc_superencrypted(service, desc) < 0) {
      service_descriptor_free(service->desc_current);
      service_descriptor_free(service->desc_next);
      return;
    }
    service_desc_schedule_upload(desc, now);
  }
}

// Moves the descriptors and running state of OLD to SERVICE.
void move_state(hs_service_t *old, hs_service_t *service) {
  for (auto slot : {&hs_service_t::desc_current, &hs_service_t::desc_next}) {
    if (BUG(service->*slot))
      service_descriptor_free(service->*slot);
    service->*slot = old->*slot;
    old->*slot = nullptr;
  }
  if (!clients_are_equal(old, service))
    rebuild_client_entries(service);
  hs_service_state_t *to = &service->state, *from = &old->state;
  to->launch_window_start = from->launch_window_start;
  to->launches_in_window = from->launches_in_window;
  to->next_rotation_time = from->next_rotation_time;
  replaycache_free(to->rend_cookie_replay_cache);
  to->rend_cookie_replay_cache = from->rend_cookie_replay_cache;
  from->rend_cookie_replay_cache = nullptr;
  if (from->fw_subcreds) {
    vek_free(to->fw_subcreds);
    to->fw_subcreds = from->fw_subcreds;
    to->fw_subcred_count = from->fw_subcred_count;
    from->fw_subcreds = nullptr;
    from->fw_subcred_count = 0;
  }
  // The old subcredentials belong to the old front-end file: an instance
  // made or changed by this reload must open INTRODUCE2 cells of its
  // masters now, not after its next descriptor build.
  hs_fw_refresh_keys(service);
}

void move_ephemeral_services(hs_service_map_t *from, hs_service_map_t *to) {
  hs_service_t **p = hs_service_ht::start(from);
  while (p) {
    hs_service_t *service = *p;
    if (!service->config.is_ephemeral) {
      p = hs_service_ht::next(from, p);
      continue;
    }
    p = hs_service_ht::next_rmv(from, p);
    if (register_service(to, service) < 0) {
      log_warn(LD_BUG, "Ephemeral service key is already being used. "
               "Skipping.");
      hs_service_free_(service);
    }
  }
}

void install_staged_service(hs_service_map_t *old_map,
                            hs_service_map_t *new_map, hs_service_t *service) {
  if (hs_service_t *old = find_service(old_map, &service->keys.identity_pk)) {
    move_state(old, service);
    remove_service(old_map, old);
    hs_service_free_(old);
  }
  if (register_service(new_map, service) < 0) {
    vek_assert_nonfatal_unreached();
    log_warn(LD_BUG, "Unable to register service with directory %s",
             service->config.directory_path
                 ? escaped(service->config.directory_path)
                 : "[EPHEMERAL]");
    hs_service_free_(service);
  }
}

}  // namespace

void register_all_services(void) {
  auto *new_map = vek_new_zero<hs_service_map_t>();
  hs_service_map_t *old_map = hs_service_global_map();
  vek_assert(old_map);
  move_ephemeral_services(old_map, new_map);
  smartlist_t *&staged = hs_service_staging_list();
  for (int i = 0; staged && i < smartlist_len(staged); ++i)
    install_staged_service(
        old_map, new_map, static_cast<hs_service_t *>(smartlist_get(staged, i)));
  smartlist_free(staged);
  staged = nullptr;
  // What is left in the old map did not survive the reload.
  for_each_service(old_map, close_service_circuits);
  hs_service_map_free(hs_service_swap_global_map(new_map));
  hs_service_map_has_changed();
}
