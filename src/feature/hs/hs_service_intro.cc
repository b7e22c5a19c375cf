// A service's introduction points: picking relays for them, removing the
// used-up, expired, vanished and given-up ones, the launch budget and the
// launch of their circuits; and closing a service's circuits.
#include <cinttypes>
#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/nodelist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "quenlet/ed25519_cert.h"

namespace {

// Keeps each descriptor of a service supplied with introduction points. Points are picked on
// relays not already used or recently given up, stored in the descriptor's map under their
// authentication key, and given circuits by the launch step. The cleanup step takes out those that
// are used up, expired, gone from the directory or launched too often, and the next pick fills the
// gap and schedules an upload. The map owns its points until one is taken out, and a point's
// circuit is looked up through the point, so it has to be closed before the point is freed.
int32_t intro_num_extra(void) {
  return networkstatus_get_param(nullptr, "hs_intro_num_extra", 2, 0, 128);
}

// The RSA identity (20 bytes) in IP's link specifiers, or null.
const uint8_t *intro_point_legacy_id(const hs_service_intro_point_t *ip) {
  // Link specifiers may be missing, in which case there is no identity to return; callers handle
  // null.
  if (!ip->base.link_specifiers)
    return nullptr;
  for (const link_specifier_t *ls :
       smartlist_items<const link_specifier_t>(ip->base.link_specifiers)) {
    if (link_specifier_get_ls_type(ls) == LS_LEGACY_ID)
      return link_specifier_getconstarray_un_legacy_id(ls);
  }
  return nullptr;
}

// A random value in [MIN, MAX) of the consensus parameters MIN_NAME and
// MAX_NAME; false (bug report) when the maximum is below the minimum.
bool draw_between_params(const char *min_name, int32_t min_default,
                         const char *max_name, int32_t max_default,
                         uint64_t *out) {
  const int32_t lo =
      networkstatus_get_param(nullptr, min_name, min_default, 0, INT32_MAX);
  const int32_t hi =
      networkstatus_get_param(nullptr, max_name, max_default, 0, INT32_MAX);
  // Consensus parameters are set independently, so their order is checked. Equal bounds are fine
  // and give that value itself, as the half-open range would be empty.
  if (BUG(hi < lo))
    return false;
  *out = hi == lo ? uint64_t(lo) : crypto_rand_uint64_range(lo, hi);
  return true;
}

// A single onion service first looks for a relay it can connect to directly and, failing that,
// settles for the same choice as other services. Null means that no relay fits outside EXCLUDE and
// the configured ExcludeNodes.
const node_t *choose_intro_node(const hs_service_t *service,
                                const smartlist_t *exclude) {
  const int flags = CRN_NEED_UPTIME | CRN_NEED_DESC | CRN_NO_MIDDLE_ONLY;
  const routerset_t *exclude_set = get_options()->ExcludeNodes;
  if (service->config.is_single_onion) {
    if (const node_t *node = router_choose_random_node(
            exclude, exclude_set, flags | CRN_DIRECT_CONN | CRN_PREF_ADDR))
      return node;
    log_info(LD_REND, "Unable to find an intro point that we can connect to "
             "directly, falling back to a 3-hop path.");
  }
  return router_choose_random_node(exclude, exclude_set, flags);
}

// HELD is the number of points before the pick. It must be below the configured number, as the
// caller has checked, or the unsigned subtraction in the log line would wrap.
void schedule_upload_after_pick(hs_service_t *service,
                                hs_service_descriptor_t *desc, unsigned n,
                                unsigned held, time_t now) {
  log_info(LD_REND, "Service %s just picked %u intro points and wanted %u "
           "for %s descriptor. It currently has %d intro points. Launching "
           "ESTABLISH_INTRO circuit shortly.", service->onion_address, n,
           service->config.num_intro_points - held,
           service_desc_kind(service, desc), int(held));
  service_desc_schedule_upload(desc, now);
}

// Does nothing when the point has no circuit or it is already marked, so a point may be passed in
// more than once.
void close_intro_circuit_of(const hs_service_intro_point_t *ip) {
  origin_circuit_t *circ = hs_circ_service_get_intro_circ(ip);
  if (circ && !circ->base_.marked_for_close)
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
}

// Why IP goes at NOW, for the log line, or null when it stays.
const char *intro_point_removal_reason(const hs_service_intro_point_t *ip,
                                       time_t now) {
  // Either limit ends the point: introductions counted on the point itself or entries in its
  // replay cache. Reaching the expiry second already counts as expired.
  if (ip->introduce2_count >= ip->introduce2_max ||
      uint64_t(replay_cache_count(ip->replay_cache)) >= ip->introduce2_max ||
      now >= ip->expires_at)
    return " has expired";
  if (!service_intro_point_node(ip))
    return " fell off the consensus";
  // Using up the launches is not enough: after the fourth launch the point stays as long as that
  // circuit exists. The empty string is still a reason to remove it, one that adds no words to the
  // log line.
  if (ip->circuit_retries >= HS_SERVICE_MAX_INTRO_CIRCUIT_LAUNCHES &&
      !hs_circ_service_get_intro_circ(ip))
    return "";
  return nullptr;
}

// Records the time under the relay's RSA identity, where pick_needed_intro_points finds it and
// passes the relay over.
void note_failed_relay(hs_service_descriptor_t *desc,
                       const hs_service_intro_point_t *ip) {
  const uint8_t *id = intro_point_legacy_id(ip);
  if (!id)
    return;
  auto *when = vek_new_zero<time_t>();
  *when = approx_time();
  void *older = digestmap_set(desc->intro_points.failed_id,
                              reinterpret_cast<const char *>(id), when);
  // The map hands back the stamp it replaced when the same relay failed before, and nothing else
  // would free it.
  vek_free(older);
}

}  // namespace

// Looked up anew on each call, so null also means that the relay has left the directory since the
// point was picked.
const node_t *service_intro_point_node(const hs_service_intro_point_t *ip) {
  const uint8_t *id = intro_point_legacy_id(ip);
  if (BUG(!id))
    return nullptr;
  return node_get_by_id(reinterpret_cast<const char *>(id));
}

// Fills a zeroed point step by step; a failure at a later step frees what the earlier ones made.
// The random introduction limit and lifetime make points wear out at different times: by default
// at 16384 up to 32767 introductions and after 18 to 24 hours.
hs_service_intro_point_t *service_intro_point_new(const node_t *node) {
  vek_assert(node);
  auto *ip = vek_new_zero<hs_service_intro_point_t>();
  if (ed25519_keypair_generate(&ip->auth_key_kp, 0) < 0 ||
      !draw_between_params("hs_intro_min_introduce2", 16384,
                           "hs_intro_max_introduce2", 32768,
                           &ip->introduce2_max))
    goto fail;
  {
    // The inner block ends the scope of this variable, so the later jumps to the failure label do
    // not cross its initialization.
    uint64_t lifetime = 0;
    if (!draw_between_params("hs_intro_min_lifetime", 18 * 3600,
                             "hs_intro_max_lifetime", 24 * 3600, &lifetime))
      goto fail;
    ip->expires_at = approx_time() + time_t(lifetime);
  }
  ip->replay_cache = replaycache_new(0, 0);
  ip->base.link_specifiers = node_get_link_specifier_smartlist(node, false);
  if (curve25519_keypair_generate(&ip->enc_key_kp, 0) < 0)
    goto fail;
  // A relay without ed25519 introduction support needs an RSA key instead. legacy_only later makes
  // desc_intro_point_from publish that key as well.
  if (!node_supports_ed25519_hs_intro(node)) {
    ip->legacy_only = 1;
    ip->legacy_key = crypto_pk_new();
    if (crypto_pk_generate_key(ip->legacy_key) < 0 ||
        crypto_pk_get_digest(ip->legacy_key, reinterpret_cast<char *>(
                                                  ip->legacy_key_digest)) < 0)
      goto fail;
  }
  ip->supports_dos_extension = node_supports_establish_intro_dos_extension(node);
  // Without an onion key in the directory the field stays zero and the point is still used.
  if (const curve25519_public_key_t *onion = node_get_curve25519_onion_key(node))
    ip->onion_key = *onion;
  log_info(LD_REND, "Picked intro point: %s", node_describe(node));
  return ip;
fail:
  service_intro_point_free(ip);
  return nullptr;
}

// Picks until the number is reached or no relay is left, and adds the new points to the map. Only
// relays of this descriptor are excluded, so the service's other descriptor may share a relay with
// it.
unsigned pick_needed_intro_points(hs_service_t *service,
                                  hs_service_descriptor_t *desc) {
  const int held = digest256map_size(desc->intro_points.map);
  int needed = int(service->config.num_intro_points) - held;
  if (BUG(needed < 0))
    return 0;
  // Extras are added only for an empty map: with 3 configured and 2 extra, 5 are picked. With 1
  // point held, only the 2 missing ones are.
  if (held == 0)
    needed += intro_num_extra();
  smartlist_t *exclude = smartlist_new();
  for_each_intro_point(desc, [&](const hs_service_intro_point_t *ip) {
    if (const node_t *node = service_intro_point_node(ip))
      smartlist_add(exclude, const_cast<node_t *>(node));
  });
  for (digestmap_iter_t *it = digestmap_iter_init(desc->intro_points.failed_id);
       !digestmap_iter_done(it);
       it = digestmap_iter_next(desc->intro_points.failed_id, it)) {
    const char *id;
    void *when;
    digestmap_iter_get(it, &id, &when);
    // A given-up relay that is no longer in the directory cannot be chosen anyway, so it is
    // skipped.
    if (const node_t *node = node_get_by_id(id))
      smartlist_add(exclude, const_cast<node_t *>(node));
  }
  int picked = 0;
  for (; picked < needed; ++picked) {
    const node_t *node = choose_intro_node(service, exclude);
    hs_service_intro_point_t *ip = node ? service_intro_point_new(node)
                                        : nullptr;
    if (!ip) {
      log_info(LD_REND, "Unable to find a suitable node to be an "
               "introduction point for service %s.", service->onion_address);
      break;
    }
    // Added at once so that the next round cannot pick the same relay again.
    smartlist_add(exclude, const_cast<node_t *>(node));
    ip->blinded_pk = desc->blinded_kp.pubkey;
    hs_service_intro_point_t *old = static_cast<hs_service_intro_point_t *>(
        digest256map_set(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey,
                         ip));
    // A fresh key should never meet an equal one; if it does, the new point stays and the replaced
    // one is freed here.
    if (BUG(old))
      service_intro_point_free(old);
  }
  if (picked == needed)
    desc->missing_intro_points = 0;
  // Frees only the list; the nodes belong to the directory information.
  smartlist_free(exclude);
  return unsigned(picked);
}

// Works in two passes: points first leave both maps and collect in REMOVED, which then owns them,
// and only afterwards are their circuits closed and the points freed.
void cleanup_intro_points(hs_service_t *service, time_t now) {
  smartlist_t *removed = smartlist_new();
  for (hs_service_descriptor_t *desc :
       {service->desc_current, service->desc_next}) {
    take_intro_points_if(
        desc,
        [&](const hs_service_intro_point_t *ip) {
          const char *why = intro_point_removal_reason(ip, now);
          if (!why)
            return false;
          // Starts as an empty string, so a point without an RSA identity can still be logged.
          char id_hex[HEX_DIGEST_LEN + 1] = "";
          if (const uint8_t *id = intro_point_legacy_id(ip))
            base16_encode(id_hex, sizeof(id_hex),
                          reinterpret_cast<const char *>(id), DIGEST_LEN);
          log_info(LD_REND, "Intro point $%s%s (retried: %u times). "
                   "Removing it.", id_hex, why, ip->circuit_retries);
          return true;
        },
        [&](hs_service_intro_point_t *ip) {
          // Only a point that used up its launches counts against its relay; one that merely
          // expired leaves the relay open to be picked again.
          if (ip->circuit_retries >= HS_SERVICE_MAX_INTRO_CIRCUIT_LAUNCHES)
            note_failed_relay(desc, ip);
          smartlist_add(removed, ip);
        });
  }
  // Closed only now: closing may reach back into the maps.
  for (hs_service_intro_point_t *ip :
       smartlist_items<hs_service_intro_point_t>(removed)) {
    // The circuit is found through the point, so this must come before the free.
    close_intro_circuit_of(ip);
    service_intro_point_free_(ip);
  }
  smartlist_free(removed);
}

void service_desc_schedule_upload(hs_service_descriptor_t *desc, time_t now) {
  desc->next_upload_time = now;
  if (BUG(!desc->previous_hsdirs))
    return;
  // The list holds strings it owns, and clearing it does not free them.
  for (char *s : smartlist_items<char>(desc->previous_hsdirs))
    vek_free(s);
  smartlist_clear(desc->previous_hsdirs);
}

// Does nothing when the descriptor has enough points. Otherwise it picks, and an upload is
// scheduled only when at least one new point was found.
void update_service_descriptor_intro_points(hs_service_t *service,
                                            hs_service_descriptor_t *desc,
                                            time_t now) {
  vek_assert(desc->desc);
  // Read before the pick, which enlarges the map; read afterwards, the sum below would count new
  // points twice.
  const unsigned held = unsigned(digest256map_size(desc->intro_points.map));
  if (held >= service->config.num_intro_points)
    return;
  const unsigned n = pick_needed_intro_points(service, desc);
  if (n > 0)
    schedule_upload_after_pick(service, desc, n, held, now);
  // Extras do not count as missing: with 3 configured, 1 held and 1 picked, 2 is below 3 and the
  // flag is set.
  if (held + n < service->config.num_intro_points)
    desc->missing_intro_points = 1;
}

// Reads the launch count and resets it when a window has passed, but does not add to it.
bool can_service_launch_intro_circuit(hs_service_t *service, time_t now) {
  hs_service_state_t *state = &service->state;
  // The window includes its last second: one that started at 1000 still holds at 1300 and is
  // replaced at 1301.
  if (state->launch_window_start + HS_SERVICE_LAUNCH_WINDOW < now) {
    state->launch_window_start = now;
    state->launches_in_window = 0;
    return true;
  }
  vek_assert(service->config.num_intro_points <=
             unsigned(HS_CONFIG_V3_MAX_INTRO_POINTS));
  const unsigned n_desc =
      unsigned(service->desc_current != nullptr) + (service->desc_next != nullptr);
  // With 3 points, 4 launches each and 2 extra, one descriptor gets 14 and two get 28. A service
  // without descriptors has a budget of 0.
  const unsigned budget =
      (HS_SERVICE_MAX_INTRO_CIRCUIT_LAUNCHES * service->config.num_intro_points +
       unsigned(intro_num_extra())) *
      n_desc;
  if (state->launches_in_window <= budget)
    return true;
  // Static, so all services share this one limiter for the message.
  static ratelim_t limit = ratelim_init(HS_SERVICE_LAUNCH_WINDOW);
  log_fn_ratelim(&limit, LOG_INFO, LD_REND,
                 "Hidden service %s exceeded its circuit launch limit of %u "
                 "per %d seconds. It launched %u circuits in the last %ld "
                 "seconds. Will retry in %ld seconds.",
                 service->onion_address, budget, int(HS_SERVICE_LAUNCH_WINDOW),
                 state->launches_in_window,
                 long(now - state->launch_window_start),
                 long(state->launch_window_start - now +
                      HS_SERVICE_LAUNCH_WINDOW));
  return false;
}

// The launch happens inside the predicate: a false result keeps the point in the map, and a true
// one hands it to the second function, which frees it. That happens when the relay is gone or
// cannot be extended to.
void launch_intro_point_circuits(hs_service_t *service) {
  for (hs_service_descriptor_t *desc :
       {service->desc_current, service->desc_next}) {
    bool direct = service->config.is_single_onion;
    take_intro_points_if(
        desc,
        [&](hs_service_intro_point_t *ip) {
          if (hs_circ_service_get_intro_circ(ip))
            return false;
          const node_t *node = service_intro_point_node(ip);
          extend_info_t *ei =
              node ? extend_info_from_node(node, direct, false) : nullptr;
          // A single onion service that cannot reach the relay directly falls back to a path of
          // several hops instead of losing the point.
          if (!ei && direct && node) {
            direct = false;
            ei = extend_info_from_node(node, false, false);
          }
          if (!ei)
            return true;  // picked again at the next step
          // Counted before the launch, so a launch that fails at once also uses up one of the four
          // attempts. Such a point stays in the map for another try.
          ++ip->circuit_retries;
          if (hs_circ_launch_intro_point(service, ip, ei, direct) < 0)
            log_info(LD_REND, "Unable to launch intro circuit to node %s for "
                     "service %s.", node_describe(node),
                     service->onion_address);
          extend_info_free(ei);
          return false;
        },
        [](hs_service_intro_point_t *ip) { service_intro_point_free_(ip); });
  }
}

// The points stay in the map; only their circuits are marked for closing.
void close_intro_circuits_of_desc(const hs_service_descriptor_t *desc) {
  for_each_intro_point(desc, close_intro_circuit_of);
}

// Introduction circuits are found through the points of both descriptors, rendezvous circuits by
// comparing the identity key on each one, since the points do not lead to them.
void close_service_circuits(const hs_service_t *service) {
  if (BUG(service->config.version < HS_VERSION_THREE))
    return;
  close_intro_circuits_of_desc(service->desc_current);
  close_intro_circuits_of_desc(service->desc_next);
  for (origin_circuit_t *circ = circuit_get_next_service_rp_circ(nullptr); circ;
       circ = circuit_get_next_service_rp_circ(circ)) {
    // The null check comes first because the key comparison reads through hs_ident. Circuits
    // already marked are passed over so that they are not marked twice.
    if (!circ->hs_ident || circ->base_.marked_for_close ||
        !ed25519_pubkey_eq(&circ->hs_ident->identity_pk,
                           &service->keys.identity_pk))
      continue;
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
  }
}
