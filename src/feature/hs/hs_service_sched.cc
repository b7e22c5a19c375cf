// The once-a-second step that keeps every hosted service reachable:
// housekeeping, descriptor rotation, building, introduction points and
// their circuits, uploads; and the reactions to new directory
// information and consensus parameters.
#include <limits>

#include "core/mainloop/mainloop.h"
#include "core/or/flow/congestion_control_common.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs/hs_service_map.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/encoding/time_fmt.h"

namespace {

bool consider_republishing = false;

const networkstatus_t *live_consensus(time_t now) {
  return networkstatus_get_reasonably_live_consensus(
      now, usable_consensus_flavor());
}

// Rotation falls at the end of the current shared-random protocol run: a run that started at
// 1000000 and lasts 86400 seconds gives 1086400. Zero in this field means that no time was set
// yet.
void set_rotation_time(hs_service_t *service) {
  service->state.next_rotation_time =
      sr_state_get_start_time_of_current_protocol_run() +
      sr_state_get_protocol_run_duration();
  char when[ISO_TIME_LEN + 1];
  format_local_iso_time(when, service->state.next_rotation_time);
  log_info(LD_REND, "Next descriptor rotation time set to %s for %s", when,
           service->onion_address);
}

void drop_expired_failed_relays(hs_service_descriptor_t *desc, time_t now) {
  if (!desc)
    return;
  digestmap_t *map = desc->intro_points.failed_id;
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it);) {
    const char *id;
    void *val;
    digestmap_iter_get(it, &id, &val);
    if (*static_cast<time_t *>(val) + HS_SERVICE_FAILED_INTRO_EXCLUSION <= now) {
      // The timestamp is freed by hand before its entry leaves the map; next_rmv returns the
      // following entry, which keeps the walk valid across the removal.
      vek_free(val);
      it = digestmap_iter_next_rmv(map, it);
    } else {
      it = digestmap_iter_next(map, it);
    }
  }
}

void housekeeping(hs_service_t *service, time_t now) {
  // This must come before rotate_descriptors: with zero left in place any consensus would look
  // late enough, and a service without descriptors would be sent into rotation.
  if (service->state.next_rotation_time == 0)
    set_rotation_time(service);
  cleanup_intro_points(service, now);
  drop_expired_failed_relays(service->desc_current, now);
  drop_expired_failed_relays(service->desc_next, now);
}

void rotate_descriptors(hs_service_t *service, time_t now) {
  const networkstatus_t *ns = live_consensus(now);
  // The valid-after time of the consensus decides, not the local clock: with rotation due at
  // 1086400, a consensus valid after 1086399 leaves the descriptors alone and one at 1086400
  // rotates them. Without a reasonably live consensus nothing rotates.
  if (!ns || ns->valid_after < service->state.next_rotation_time)
    return;
  if (!service->desc_current || !service->desc_next) {
    vek_assert_nonfatal_unreached();
    log_warn(LD_BUG, "Service descriptor is NULL (%p/%p). Next rotation "
             "time is %ld (now: %ld). Valid after time from consensus is %ld",
             static_cast<void *>(service->desc_current),
             static_cast<void *>(service->desc_next),
             long(service->state.next_rotation_time), long(now),
             long(ns->valid_after));
    return;
  }
  log_info(LD_REND, "Time to rotate our descriptors (%p / %p) for %s",
           static_cast<void *>(service->desc_current),
           static_cast<void *>(service->desc_next), service->onion_address);
  // The circuits are closed while the old descriptor still exists, because it is what identifies
  // them. The next descriptor then becomes current, and clearing desc_next leaves it one owner and
  // an empty slot that build_descriptors tries to fill later in the same step.
  close_intro_circuits_of_desc(service->desc_current);
  service_descriptor_free(service->desc_current);
  service->desc_current = service->desc_next;
  service->desc_next = nullptr;
  set_rotation_time(service);
}

void build_descriptors(hs_service_t *service, time_t now) {
  if (!service->desc_current && !service->desc_next) {
    // Between the start of a time period and the next shared-random value
    // clients still look the service up under the previous period.
    const bool early = hs_in_period_between_tp_and_srv(nullptr, now);
    // With the clock in period 100, the early case builds periods 99 and 100, the other case 100
    // and 101.
    const uint64_t current = early ? hs_get_previous_time_period_num(0)
                                   : hs_get_time_period_num(0);
    const uint64_t next = early ? hs_get_time_period_num(0)
                                : hs_get_next_time_period_num(0);
    build_service_descriptor(service, current, &service->desc_current);
    // The next descriptor is tried only once the current one exists, so a failed build here cannot
    // leave next without current, the state that the BUG check below reports.
    if (service->desc_current)
      build_service_descriptor(service, next, &service->desc_next);
    if (service->desc_current && service->desc_next)
      log_info(LD_REND, "Hidden service %s has just started. Both "
               "descriptors built. Now scheduled for upload.",
               service->onion_address);
    return;
  }
  if (BUG(!service->desc_current))
    return;
  if (!service->desc_next) {
    build_service_descriptor(service, hs_get_next_time_period_num(0),
                             &service->desc_next);
    if (service->desc_next)
      log_info(LD_REND, "Hidden service %s next descriptor successfully "
               "built. Now scheduled for upload.", service->onion_address);
  }
}

template <typename Fn>
void for_each_desc(hs_service_t *service, Fn fn) {
  if (service->desc_current)
    fn(service->desc_current);
  if (service->desc_next)
    fn(service->desc_next);
}

}  // namespace

bool &hs_service_republish_flag(void) { return consider_republishing; }

// Each pass finishes for all services before the following one starts. Rotation precedes building
// because it empties the slot that building refills. Introduction points are updated before
// circuits are launched to them, and uploads come last because they wait for established circuits.
void hs_service_run_scheduled_events(time_t now) {
  hs_service_map_t *map = hs_service_global_map();
  for_each_service(map, [&](hs_service_t *s) { housekeeping(s, now); });
  for_each_service(map, [&](hs_service_t *s) { rotate_descriptors(s, now); });
  for_each_service(map, [&](hs_service_t *s) { build_descriptors(s, now); });
  for_each_service(map, [&](hs_service_t *s) {
    for_each_desc(s, [&](hs_service_descriptor_t *d) {
      update_service_descriptor_intro_points(s, d, now);
    });
  });
  // Only the launching of circuits is held back here; the upload pass below still runs and applies
  // its own checks.
  if (router_have_consensus_path() != CONSENSUS_PATH_UNKNOWN &&
      have_completed_a_circuit()) {
    for_each_service(map, [&](hs_service_t *s) {
      if (can_service_launch_intro_circuit(s, now))
        launch_intro_point_circuits(s);
    });
  }
  for_each_service(map, [&](hs_service_t *s) {
    for_each_desc(s, [&](hs_service_descriptor_t *d) {
      service_desc_upload_event(s, d, now);
    });
  });
  // Cleared only after the whole upload pass, so that each descriptor's republish check sees the
  // same value.
  consider_republishing = false;
}

void hs_service_dir_info_changed(void) {
  if (hs_service_get_num_services() == 0)
    return;
  // The limit covers the log line only; the flag is set on every call that finds a service.
  static ratelim_t note_limit = ratelim_init(1800);
  log_fn_ratelim(&note_limit, LOG_INFO, LD_REND,
                 "New dirinfo arrived: consider reuploading descriptor");
  consider_republishing = true;
}

void hs_service_new_consensus_params(const networkstatus_t *ns) {
  vek_assert(ns);
  for_each_service(hs_service_global_map(), [&](hs_service_t *service) {
    bool changed = false;
    for_each_desc(service, [&](hs_service_descriptor_t *d) {
      if (!d->desc || d->desc->encrypted_data.sendme_inc == cc_sendme_inc)
        return;
      // The new increment goes into the descriptor now: otherwise every
      // later consensus would clear the points again and clients would
      // keep using the stale value.
      d->desc->encrypted_data.sendme_inc = cc_sendme_inc;
      changed = true;
    });
    // One cleanup per service, after both descriptors were compared and updated. Passing the
    // largest time_t as the current time makes expiry times look long past, so the points go
    // regardless of their age.
    if (changed)
      cleanup_intro_points(service, std::numeric_limits<time_t>::max());
  });
}
