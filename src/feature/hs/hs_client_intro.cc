// The client's introduction points: which are usable after their recorded
// failures, a random choice among them (ExcludeNodes respected), the
// matching of an intro circuit to its point, and re-extension of a
// refused intro circuit to another point.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_client_internal.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/vekcert.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "quenlet/ed25519_cert.h"

namespace {

// This key identifies an introduction point throughout the file: failure records are looked up by
// it, and circuits carry a copy of it in their ident.
const ed25519_public_key_t *client_ip_auth_key(const hs_desc_intro_point_t *ip) {
  return &ip->auth_key_cert->signed_key;
}

// The base64 text of KEY, for logs.
struct client_key_text_t {
  char b64[ED25519_BASE64_LEN + 1];
};
// Returned by value so that a log call can use the text of a temporary, which lives until the end
// of that full expression.
client_key_text_t client_key_text(const ed25519_public_key_t *key) {
  client_key_text_t t;
  ed25519_public_to_base64(t.b64, key);
  return t;
}

// The result may point into buf, so it is good only as long as the caller's buffer is. Taking the
// array by reference makes the compiler check its size.
const char *client_service_text(const ed25519_public_key_t *service_pk,
                                char (&buf)[HS_SERVICE_ADDR_BUFLEN]) {
  hs_build_address(service_pk, HS_VERSION_THREE, buf);
  return safe_str_client_opts(nullptr, buf);
}

// Extend info of a random usable intro point of SERVICE_PK's cached
// descriptor whose relay is not yet a hop of the ring AVOID (null: none);
// one in ExcludeNodes only as the last resort without StrictNodes. Null,
// quietly and with *ONLY_ON_PATH set, when every usable point is on AVOID.
extend_info_t *client_get_random_intro(const ed25519_public_key_t *service_pk,
                                       const crypt_path_t *avoid,
                                       bool *only_on_path) {
  *only_on_path = false;
  char addr[HS_SERVICE_ADDR_BUFLEN];
  const hs_descriptor_t *desc = hs_cache_lookup_as_client(service_pk);
  const char *why = nullptr;
  if (!desc)
    why = "is missing (assuming v3 onion address)";
  else if (!hs_client_any_intro_points_usable(service_pk, desc))
    why = "doesn't have any usable intro points";
  if (why) {
    log_info(LD_REND, "Unable to randomly select an introduction point for "
                      "service %s because descriptor %s. We can't connect.",
             client_service_text(service_pk, addr), why);
    return nullptr;
  }

  const or_options_t *options = get_options();
  smartlist_t *left = smartlist_new();
  // Copies the pointers, so that the draws below can delete from left without changing the cached
  // descriptor, which still owns the points.
  smartlist_add_all(left, desc->encrypted_data.intro_points);
  extend_info_t *fallback = nullptr;
  extend_info_t *chosen = nullptr;
  int on_path = 0;
  while (!chosen && smartlist_len(left) > 0) {
    // Draws without replacement: with three points the index comes from 0 to 2, then 0 to 1, then
    // 0. Each round removes one entry, so the loop ends even if no point will do.
    const int idx = crypto_rand_int(unsigned(smartlist_len(left)));
    const auto *ip =
        static_cast<const hs_desc_intro_point_t *>(smartlist_get(left, idx));
    smartlist_del(left, idx);
    if (!hs_client_intro_point_is_usable(service_pk, ip))
      continue;
    extend_info_t *ei =
        hs_get_extend_info_from_lspecs(ip->link_specifiers, &ip->onion_key, 0);
    if (!ei) {
      log_info(LD_REND, "Unable to select introduction point with auth key %s "
                        "for service %s, because we could not extend to it.",
               client_key_text(client_ip_auth_key(ip)).b64,
               client_service_text(service_pk, addr));
      continue;
    }
    // A relay never comes twice into one circuit.
    if (cpath_has_relay(avoid, ei->identity_digest)) {
      extend_info_free(ei);
      // Counted so that the end of the function can tell points barred only by this circuit's path
      // from points that failed otherwise.
      ++on_path;
      continue;
    }
    if (routerset_contains_extendinfo(options->ExcludeNodes, ei)) {
      // At most one excluded relay is held at a time; a later one replaces it, and the earlier
      // extend info has to be freed here or it would leak.
      extend_info_free(fallback);
      fallback = ei;
      continue;
    }
    chosen = ei;
  }
  smartlist_free(left);
  if (chosen) {
    extend_info_free(fallback);
    return chosen;
  }
  // An excluded relay in hand takes precedence over the path case: with two points on the path and
  // one excluded, the flag stays false and the StrictNodes rule decides. With one on the path and
  // two that gave no extend info, the flag is set.
  if (!fallback && on_path > 0) {
    *only_on_path = true;
    return nullptr;
  }
  if (options->StrictNodes) {
    log_warn(LD_REND, "Every introduction point for service %s is in the "
                      "ExcludeNodes set and StrictNodes is set. We can't "
                      "connect.",
             client_service_text(service_pk, addr));
    extend_info_free(fallback);
    return nullptr;
  }
  log_fn(get_protocol_warning_severity_level(), LD_REND,
         "Every introduction point for service %s is unusable or we can't "
         "extend to it. We can't connect.",
         client_service_text(service_pk, addr));
  // Null when no point yielded an extend info; otherwise the excluded relay, now owned by the
  // caller.
  return fallback;
}

// Whether the first legacy-identity link specifier of IP names DIGEST.
bool client_ip_first_legacy_id_is(const hs_desc_intro_point_t *ip,
                                  const char *digest) {
  for (const link_specifier_t *ls :
       smartlist_items<const link_specifier_t>(ip->link_specifiers)) {
    if (link_specifier_get_ls_type(ls) != LS_LEGACY_ID)
      continue;
    // The first legacy identity settles the answer, even if a later one would match. Both sides
    // are raw digests of DIGEST_LEN bytes, not text, so a string comparison would stop at a zero
    // byte.
    return memcmp(link_specifier_getconstarray_un_legacy_id(ls), digest,
                  DIGEST_LEN) == 0;
  }
  return false;
}

}  // namespace

// A point without a failure record is usable. An error or a timeout rules it out at once, whereas
// unreachability does so only when the count reaches MAX_INTRO_POINT_REACHABILITY_FAILURES. The
// order of the tests affects only the logged reason.
bool hs_client_intro_point_is_usable(const ed25519_public_key_t *service_pk,
                                     const hs_desc_intro_point_t *ip) {
  const ed25519_public_key_t *auth_key = client_ip_auth_key(ip);
  const hs_cache_intro_state_t *state =
      hs_cache_client_intro_state_find(service_pk, auth_key);
  if (!state)
    return true;
  const char *why = nullptr;
  if (state->error)
    why = "had an error";
  else if (state->timed_out)
    why = "timed out";
  else if (state->unreachable_count >= MAX_INTRO_POINT_REACHABILITY_FAILURES)
    why = "unreachable";
  if (!why)
    return true;
  log_info(LD_REND, "Intro point with auth key %s %s. Not usable",
           client_key_text(auth_key).b64, why);
  return false;
}

// Stops at the first usable point; an empty list gives 0, the same as a list whose points have all
// failed.
int hs_client_any_intro_points_usable(const ed25519_public_key_t *service_pk,
                                      const hs_descriptor_t *desc) {
  vek_assert(service_pk);
  vek_assert(desc);
  for (const hs_desc_intro_point_t *ip :
       smartlist_items<const hs_desc_intro_point_t>(
           desc->encrypted_data.intro_points)) {
    if (hs_client_intro_point_is_usable(service_pk, ip))
      return 1;
  }
  return 0;
}

extend_info_t *hs_client_get_random_intro_from_edge(
    const edge_connection_t *conn) {
  vek_assert(conn);
  if (BUG(!conn->hs_ident))
    return nullptr;
  bool only_on_path = false;
  // There is no circuit yet whose hops must be avoided, so the path is null and the flag is
  // ignored. The caller owns the extend info it gets.
  return client_get_random_intro(&conn->hs_ident->identity_pk, nullptr,
                                 &only_on_path);
}

// Finds the descriptor's point whose relay is the circuit's chosen exit and records its
// authentication key in the ident. A return of -1 means the circuit has already been marked for
// close, so the caller must not go on using it.
int hs_client_setup_intro_circ_auth_key(origin_circuit_t *circ) {
  vek_assert(circ);
  vek_assert(circ->hs_ident);
  const hs_descriptor_t *desc =
      hs_cache_lookup_as_client(&circ->hs_ident->identity_pk);
  const extend_info_t *exit =
      circ->build_state ? circ->build_state->chosen_exit : nullptr;
  if (desc && exit) {
    for (const hs_desc_intro_point_t *ip :
         smartlist_items<const hs_desc_intro_point_t>(
             desc->encrypted_data.intro_points)) {
      if (client_ip_first_legacy_id_is(ip, exit->identity_digest)) {
        // Copied by value, so the ident stays valid when the cached descriptor is replaced or
        // dropped.
        circ->hs_ident->intro_auth_pk = *client_ip_auth_key(ip);
        return 0;
      }
    }
  }
  if (desc)
    log_info(LD_REND, "Could not match opened intro circuit with intro point.");
  // Reached as well when the descriptor has left the cache or the circuit has no chosen exit:
  // without a key the circuit can't serve as an intro circuit.
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
  return -1;
}

// Moves the circuit on to another introduction point. Zero doesn't promise a live circuit: it also
// covers the two cases where this one is closed with reason FINISHED. A negative result means that
// no point was left or that the extension or key lookup failed.
int hs_client_reextend_intro_circuit(origin_circuit_t *circ) {
  vek_assert(circ);
  vek_assert(circ->hs_ident);
  bool only_on_path = false;
  extend_info_t *ei = client_get_random_intro(&circ->hs_ident->identity_pk,
                                              circ->cpath, &only_on_path);
  // Tested before the null check, since ei is null here too; otherwise this case would be reported
  // as having no points left and return -1. There is nothing to free.
  if (only_on_path) {
    // The points left are hops of this very circuit: a new circuit is
    // built for the waiting streams instead.
    log_info(LD_REND, "Closing intro circ %u: every usable introduction "
                      "point left is already one of its hops.",
             unsigned(circ->global_identifier));
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    return 0;
  }
  if (!ei) {
    log_warn(LD_REND, "No usable introduction points left. Closing.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
    return -1;
  }
  // Extending a circuit takes a RELAY_EARLY cell, and a circuit has a limited supply of them, so
  // with none left it can't reach the new point.
  if (circ->relay_early_left == 0) {
    log_info(LD_REND, "Closing intro circ %u (out of RELAY_EARLY cells).",
             unsigned(circ->global_identifier));
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    extend_info_free(ei);
    return 0;
  }
  log_info(LD_REND, "Re-extending circ %u, this time to %s.",
           unsigned(circ->global_identifier),
           safe_str_client_opts(nullptr, extend_info_describe(ei)));
  int result = circuit_extend_to_new_exit(circ, ei);
  if (result == 0) {
    circ->base_.dirty_since = approx_time();
    // Until this lookup the ident still names the point that refused. It relies on the extension
    // having made the new relay the chosen exit, so it must come after it.
    result = hs_client_setup_intro_circ_auth_key(circ);
  }
  extend_info_free(ei);
  return result;
}

// Closes the intro circuits whose recorded authentication key belongs to a point of desc. The
// match is on that key and not on the relay, so a circuit to the same relay for another point is
// kept.
void hs_client_close_intro_circuits_from_desc(const hs_descriptor_t *desc) {
  vek_assert(desc);
  origin_circuit_t *circ = nullptr;
  // The circuit just handled is also the cursor for the next lookup, so the loop depends on
  // marking to leave it in place rather than free it.
  while ((circ = circuit_get_next_intro_circ(circ, true))) {
    if (!circ->hs_ident)
      continue;
    for (const hs_desc_intro_point_t *ip :
         smartlist_items<const hs_desc_intro_point_t>(
             desc->encrypted_data.intro_points)) {
      if (ed25519_pubkey_eq(&circ->hs_ident->intro_auth_pk,
                            client_ip_auth_key(ip))) {
        circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
        // One match is enough; going on could mark the same circuit twice if the key were listed
        // again.
        break;
      }
    }
  }
}
