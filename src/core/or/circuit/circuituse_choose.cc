// Which origin circuit may carry a waiting stream, and which of those is
// best.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/policy/policies.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/hs/hs_ident.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// With must_be_open set, the two widened cases fall through to the exact match at the end. The
// rendezvous case is a numeric range, so it depends on the order of the purpose constants: a new
// value placed between the two ends would be accepted for waiting rendezvous streams as well.
bool purpose_matches(uint8_t circ_purpose, uint8_t wanted, int must_be_open) {
  // While a rendezvous or introduction is in progress, the circuits on
  // their way to the wanted state count too.
  if (wanted == CIRCUIT_PURPOSE_C_REND_ACTIVE && !must_be_open)
    return circ_purpose >= CIRCUIT_PURPOSE_C_ESTABLISH_REND &&
           circ_purpose <= CIRCUIT_PURPOSE_C_REND_ACTIVE;
  if (wanted == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT && !must_be_open)
    return circ_purpose == CIRCUIT_PURPOSE_C_INTRODUCING ||
           circ_purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT;
  return circ_purpose == wanted;
}

// Purposes whose circuits are closed to new streams once dirty too long.
bool purpose_expires_by_dirtiness(uint8_t purpose) {
  // The caller passes the purpose the stream wants, not the circuit's own. A circuit still at
  // CIRCUIT_PURPOSE_C_ESTABLISH_REND is therefore held to the dirtiness limit when the stream
  // wants CIRCUIT_PURPOSE_C_REND_ACTIVE, while a stream wanting
  // CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT is not limited this way.
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_REND_ACTIVE:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
    case CIRCUIT_PURPOSE_HS_VANGUARDS:
    case CIRCUIT_PURPOSE_CONFLUX_LINKED:
      return true;
    default:
      return false;
  }
}

// Purposes whose streams leave the network at the circuit's exit.
bool purpose_exits(uint8_t purpose) {
  // This also picks the check used by circuit_is_acceptable(): true leads to exit_accepts(), false
  // to same_onion_service(). CIRCUIT_PURPOSE_HS_VANGUARDS is not listed, so it is matched by
  // onion-service identity.
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
    case CIRCUIT_PURPOSE_CONFLUX_UNLINKED:
    case CIRCUIT_PURPOSE_CONFLUX_LINKED:
      return true;
    default:
      return false;
  }
}

// A one-hop stream names its relay "$HEX"; the circuit must lead there.
bool onehop_reaches_named_relay(const origin_circuit_t *circ,
                                const entry_connection_t *conn) {
  // Every one-hop stream that gets this far must carry a relay name; exit_accepts() calls here
  // only once want_onehop is known to be set.
  vek_assert(conn->chosen_exit_name);
  const extend_info_t *chosen = circ->build_state->chosen_exit;
  if (!chosen)
    return true;
  const char *name = conn->chosen_exit_name;
  if (name[0] == '$')
    ++name;
  char digest[DIGEST_LEN];
  // The length is checked before decoding, so a nickname, a shortened digest or a digest with
  // trailing text is refused instead of being partly matched.
  if (strlen(name) != HEX_DIGEST_LEN ||
      base16_decode(digest, DIGEST_LEN, name, HEX_DIGEST_LEN) != DIGEST_LEN)
    return false;
  if (memcmp(digest, chosen->identity_digest, DIGEST_LEN))
    return false;
  // A relay known only by its address (a bridge without identity).
  if (fast_mem_is_zero(digest, DIGEST_LEN)) {
    vek_addr_t addr;
    // The digest cannot tell such relays apart, so the requested address and port decide. An
    // address that does not parse refuses the circuit.
    if (vek_addr_parse(&addr, conn->socks_request->address) < 0 ||
        !extend_info_has_orport(chosen, &addr, conn->socks_request->port))
      return false;
  }
  return true;
}

// One-hop circuits and one-hop streams must go together: either one paired with a multi-hop
// partner is refused. After that come the circuit's own prepended policy and then the exit node's
// rules.
bool exit_accepts(const origin_circuit_t *circ,
                  const entry_connection_t *conn) {
  cpath_build_state_t *plan = circ->build_state;
  const node_t *exit = build_state_get_exit_node(plan);
  // A missing node rules out a multi-hop circuit, but a one-hop circuit may lead to a relay
  // without a node entry, since it is matched by digest below.
  if (!exit && !plan->onehop_tunnel) {
    log_debug(LD_CIRC, "Not considering circuit with unknown router.");
    return false;
  }
  if (plan->onehop_tunnel) {
    if (!conn->want_onehop) {
      log_debug(LD_CIRC, "Skipping one-hop circuit.");
      return false;
    }
    if (!onehop_reaches_named_relay(circ, conn))
      return false;
  } else if (conn->want_onehop) {
    return false;
  }
  if (circ->prepend_policy) {
    vek_addr_t addr;
    // Only a literal address can be tested against this policy. A host name skips the test and is
    // left to connection_ap_can_use_exit(), and any result other than POLICY_REJECTED lets the
    // circuit go on.
    if (vek_addr_parse(&addr, conn->socks_request->address) >= 0 &&
        compare_vek_addr_to_addr_policy(&addr, conn->socks_request->port,
                                        circ->prepend_policy) ==
            POLICY_REJECTED)
      return false;
  }
  // Only a one-hop circuit can arrive here without an exit node, and its relay has already been
  // matched.
  return !exit || connection_ap_can_use_exit(conn, exit);
}

bool same_onion_service(const origin_circuit_t *circ,
                        const entry_connection_t *conn) {
  const hs_ident_edge_conn_t *stream_ident = conn->edge_.hs_ident;
  const hs_ident_circuit_t *circ_ident = circ->hs_ident;
  // If either identity is missing, both must be: a plain stream never shares a circuit tied to an
  // onion service, nor the reverse.
  if (!stream_ident || !circ_ident)
    return !stream_ident && !circ_ident;
  return ed25519_pubkey_eq(&stream_ident->identity_pk,
                           &circ_ident->identity_pk);
}

bool timeout_relaxed(const origin_circuit_t *circ) {
  return circ->build_measurement_flags & CBT_FLAG_TIMEOUT_RELAXED;
}

// The isolation rule: the circuit that would mix fewer kinds of streams
// by taking CONN wins; one that never had a stream never wins.
bool better_by_isolation(const entry_connection_t *conn,
                         origin_circuit_t *best, origin_circuit_t *cand) {
  const int cand_bits =
      connection_edge_update_circuit_isolation(conn, cand, 1);
  // The candidate is tested first, so when both results are negative the current best stays.
  if (cand_bits < 0)
    return false;
  const int best_bits =
      connection_edge_update_circuit_isolation(conn, best, 1);
  if (best_bits < 0)
    return true;
  // Kinds already mixed on either circuit cost nothing for both. With already at 0b0011, cand_bits
  // 0b0110 leaves one new bit and best_bits 0b1100 leaves two, so the candidate wins by 1 < 2. A
  // tie keeps best.
  const unsigned already = best->iso_fields_mixed | cand->iso_fields_mixed;
  const int cand_new = __builtin_popcount(unsigned(cand_bits) & ~already);
  const int best_new = __builtin_popcount(unsigned(best_bits) & ~already);
  return cand_new < best_new;
}

// Whether CAND should replace BEST for a stream wanting PURPOSE.
bool circuit_is_better(const entry_connection_t *conn, origin_circuit_t *best,
                       origin_circuit_t *cand, uint8_t purpose) {
  // This comes before every other preference: a circuit that needed a relaxed timeout loses to one
  // that did not, even if it is dirty and the other is clean.
  if (timeout_relaxed(best) != timeout_relaxed(cand))
    return timeout_relaxed(best);
  const circuit_t &b = best->base_;
  const circuit_t &c = cand->base_;
  switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
    case CIRCUIT_PURPOSE_C_HSDIR_FETCH:
    case CIRCUIT_PURPOSE_S_HSDIR_UPLOAD:
      // Prefer dirty circuits (fewer circuits in use), the more recently
      // dirtied or the newer, and exit circuits over internal ones.
      if (b.dirty_since) {
        if (c.dirty_since && c.dirty_since > b.dirty_since)
          return true;
      } else if (c.dirty_since ||
                 timercmp(&c.build_began_at, &b.build_began_at, >) ||
                 best->build_state->is_internal) {
        return true;
      }
      // Failing to win on dirtiness is not yet a loss. If best was dirtied at 200 and the
      // candidate at 100, or never, the isolation rule still decides between them.
      break;
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_REND_ACTIVE:
      // Closer to the wanted state.
      if (c.purpose > b.purpose)
        return true;
      return false;
    default:
      break;
  }
  return better_by_isolation(conn, best, cand);
}

}  // namespace

// Every check here is a veto; ranking is left to circuit_is_better(). The build state must be
// known to exist before exit_accepts() runs, because that function uses it without a test.
bool circuit_is_acceptable(const origin_circuit_t *circ,
                           const entry_connection_t *conn, int must_be_open,
                           uint8_t purpose, int need_uptime, int need_internal,
                           time_t now) {
  vek_assert(circ);
  vek_assert(conn);
  vek_assert(conn->socks_request);
  const circuit_t &base = circ->base_;
  if (must_be_open && (base.state != CIRCUIT_STATE_OPEN || !base.n_chan))
    return false;
  if (base.marked_for_close)
    return false;
  if (!purpose_matches(base.purpose, purpose, must_be_open))
    return false;
  // A dirty_since of zero means never used and passes. With MaxCircuitDirtiness at 600, a circuit
  // dirtied at 1000 is still accepted at 1599 and refused from 1600 on.
  if (purpose_expires_by_dirtiness(purpose) && base.dirty_since &&
      base.dirty_since + get_options()->MaxCircuitDirtiness <= now)
    return false;
  if (circ->unusable_for_new_streams)
    return false;
  const cpath_build_state_t *plan = circ->build_state;
  if (!plan)
    return false;
  if (need_uptime && !plan->need_uptime)
    return false;
  // Unlike uptime, where a better circuit than asked for is fine, this must match both ways: an
  // internal circuit is refused for a stream that did not ask for one.
  if (bool(need_internal) != bool(plan->is_internal))
    return false;
  if (purpose_exits(purpose)) {
    if (!exit_accepts(circ, conn))
      return false;
  } else if (!same_onion_service(circ, conn)) {
    return false;
  }
  return connection_edge_compatible_with_circuit(conn, circ);
}

origin_circuit_t *circuit_get_best(const entry_connection_t *conn,
                                   int must_be_open, uint8_t purpose,
                                   int need_uptime, int need_internal) {
  vek_assert(purpose == CIRCUIT_PURPOSE_C_GENERAL ||
             purpose == CIRCUIT_PURPOSE_HS_VANGUARDS ||
             purpose == CIRCUIT_PURPOSE_C_HSDIR_FETCH ||
             purpose == CIRCUIT_PURPOSE_S_HSDIR_UPLOAD ||
             purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
             purpose == CIRCUIT_PURPOSE_C_REND_ACTIVE);
  const time_t now = approx_time();
  if (purpose == CIRCUIT_PURPOSE_C_GENERAL) {
    // A linked conflux circuit wins outright, without being compared with the circuits in the
    // list; must_be_open and need_uptime are not passed to this choice.
    if (origin_circuit_t *linked =
            conflux_get_circ_for_conn(conn, now, need_internal))
      return linked;
  }
  origin_circuit_t *best = nullptr;
  for (circuit_t *base : smartlist_items<circuit_t>(circuit_get_global_list())) {
    if (!CIRCUIT_IS_ORIGIN(base))
      continue;
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(base);
    if (!circuit_is_acceptable(circ, conn, must_be_open, purpose, need_uptime,
                               need_internal, now))
      continue;
    // One pass with a running best: the first acceptable circuit is taken as it is, and later ones
    // must beat it. The result still belongs to the global list, and is null when nothing fits.
    if (!best || circuit_is_better(conn, best, circ, purpose))
      best = circ;
  }
  return best;
}
