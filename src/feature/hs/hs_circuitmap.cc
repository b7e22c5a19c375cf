/*
 * Matches rendezvous cookies and introduction auth keys to circuits through one hash table, for
 * relays, services and clients. Registrations run through register_circuit, which keeps at most
 * one circuit per token and one token per circuit. Lookups run through get_circuit, which drops
 * circuits that are closing or have the wrong purpose, and then convert the result to the relay or
 * origin type. The table links the circuits themselves and uses the token each one owns as its
 * key, so a token must not change while its circuit is in the table. hs_circuitmap_init has to run
 * before registering, looking up or removing.
 */
#include "feature/hs/hs_circuitmap.h"

#include <cstring>
#include <initializer_list>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "ext/siphash/siphash.h"
#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Cookies arrive as bare pointers without a length, so callers must supply at least 20 readable
// bytes.
constexpr size_t kCookieLen = 20;

// Copies BYTES, so the caller's buffer may go away afterwards. The token belongs to the circuit it
// is put on, until hs_circuitmap_remove_circuit frees it.
hs_token_t *hs_token_new(hs_token_type_t type, size_t len,
                         const uint8_t *bytes) {
  vek_assert(bytes);
  auto *token = vek_new_zero<hs_token_t>();
  token->type = type;
  token->token_len = len;
  token->token = static_cast<uint8_t *>(vek_memdup(bytes, len));
  return token;
}

void hs_token_free(hs_token_t *&token) {
  if (!token)
    return;
  vek_free(token->token);
  vek_free(token);
}

// Hashes the bytes without the type. Equal bytes of two types share a hash value, and
// hs_circuits_have_same_token tells them apart.
uint32_t hs_circuit_hash_token(const circuit_t *circ) {
  vek_assert(circ->hs_token);
  return uint32_t(
      siphash24g(circ->hs_token->token, circ->hs_token->token_len));
}

bool hs_circuits_have_same_token(const circuit_t *a, const circuit_t *b) {
  if (BUG(!a->hs_token) || BUG(!b->hs_token))
    return false;
  const hs_token_t *ta = a->hs_token, *tb = b->hs_token;
  // The lengths are compared before the bytes, so memcmp does not run past the shorter token. The
  // type keeps, say, a client's and a relay's entry for the same cookie separate within one
  // process.
  return ta->type == tb->type && ta->token_len == tb->token_len &&
         !memcmp(ta->token, tb->token, ta->token_len);
}

using circuitmap_ht =
    ht_impl<circuit_t, &circuit_t::hs_circuitmap_link, hs_circuit_hash_token,
            hs_circuits_have_same_token>;

// The map; null outside hs_init .. hs_free_all.
ht_head<circuit_t> *the_hs_circuitmap = nullptr;

ht_head<circuit_t> *get_map(void) {
  vek_assert(the_hs_circuitmap);
  return the_hs_circuitmap;
}

// The circuit holding the token (TYPE, LEN, BYTES), or null. The probe
// borrows the bytes: a lookup allocates nothing.
circuit_t *find_by_token(hs_token_type_t type, size_t len,
                         const uint8_t *bytes) {
  ht_head<circuit_t> *map = get_map();
  static circuit_t probe;  // main thread only; only its token is read
  hs_token_t token = {type, len, const_cast<uint8_t *>(bytes)};
  // The token lives on this call's stack while the probe is static, so the pointer is cleared
  // again before returning; otherwise it would be left dangling. The const_cast above does no
  // harm, as hashing and comparing just read the bytes.
  probe.hs_token = &token;
  circuit_t *found = circuitmap_ht::find(map, &probe);
  probe.hs_token = nullptr;
  return found;
}

// The circuit holding the token when its purpose is one of PURPOSES (in
// that order) and it is not marked for close.
circuit_t *get_circuit(hs_token_type_t type, size_t len, const uint8_t *bytes,
                       std::initializer_list<uint8_t> purposes) {
  circuit_t *found = find_by_token(type, len, bytes);
  if (!found || found->marked_for_close)
    return nullptr;
  // A token leads to at most one circuit, so the list acts as a filter: the order of the purposes
  // does not change the result.
  for (uint8_t purpose : purposes) {
    if (found->purpose == purpose)
      return found;
  }
  return nullptr;
}

or_circuit_t *as_or_circuit(circuit_t *circ) {
  if (!circ)
    return nullptr;
  // The magic number is checked because the cast below cannot tell an origin circuit from a relay
  // one. The cast relies on base_ sitting at the start of or_circuit_t.
  vek_assert(circ->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<or_circuit_t *>(circ);
}

origin_circuit_t *as_origin_circuit(circuit_t *circ) {
  if (!circ)
    return nullptr;
  vek_assert(CIRCUIT_IS_ORIGIN(circ));
  return TO_ORIGIN_CIRCUIT(circ);
}

// Puts CIRC in the map under the token, with the newest registration winning. BYTES must not point
// into CIRC's present token, which is freed in the first step and read again afterwards.
void register_circuit(circuit_t *circ, hs_token_type_t type, size_t len,
                      const uint8_t *bytes) {
  vek_assert(bytes);
  vek_assert(circ);
  ht_head<circuit_t> *map = get_map();
  // This has to precede the search for an older holder. If CIRC is registered again under the
  // token it already has, the search would otherwise find CIRC itself and close it.
  if (circ->hs_token)
    hs_circuitmap_remove_circuit(circ);
  if (circuit_t *older = find_by_token(type, len, bytes)) {
    // Taken out before the new entry goes in, so that two circuits with equal tokens are not in
    // the table together. The older circuit is closed unless that is already under way.
    hs_circuitmap_remove_circuit(older);
    if (!older->marked_for_close)
      circuit_mark_for_close(older, END_CIRC_REASON_FINISHED);
  }
  // The token has to be in place before the insert, because the table hashes the circuit through
  // it.
  circ->hs_token = hs_token_new(type, len, bytes);
  circuitmap_ht::insert(map, circ);
}

}  // namespace

void hs_circuitmap_init(void) {
  vek_assert(!the_hs_circuitmap);
  the_hs_circuitmap = new ht_head<circuit_t>();
}

void hs_circuitmap_free_all(void) {
  // May be called without a map, and called twice. Afterwards hs_circuitmap_init can build a new
  // one.
  if (!the_hs_circuitmap)
    return;
  circuitmap_ht::HT_CLEAR(the_hs_circuitmap);
  delete the_hs_circuitmap;
  the_hs_circuitmap = nullptr;
}

// Does nothing for a null circuit or one without a token, so it can be called on circuits that
// were not registered. The map must exist even then, as get_map asserts it first.
void hs_circuitmap_remove_circuit(circuit_t *circ) {
  ht_head<circuit_t> *map = get_map();
  if (!circ || !circ->hs_token)
    return;
  // The table finds the entry by hashing the token, so the token is freed after the removal and
  // not before.
  if (!circuitmap_ht::remove(map, circ))
    log_warn(LD_BUG, "Could not find circuit (%u) in circuitmap.",
             circ->n_circ_id);
  hs_token_free(circ->hs_token);
}

// ---- Relay side ---------------------------------------------------------------

void hs_circuitmap_register_rend_circ_relay_side(or_circuit_t *circ,
                                                 const uint8_t *cookie) {
  vek_assert(circ);
  register_circuit(&circ->base_, HS_TOKEN_REND_RELAY_SIDE, kCookieLen, cookie);
}

// Matches while the circuit is still waiting for the other side. Once its purpose moves on, the
// cookie no longer finds it, even if the entry is still there.
or_circuit_t *hs_circuitmap_get_rend_circ_relay_side(const uint8_t *cookie) {
  vek_assert(cookie);
  return as_or_circuit(get_circuit(HS_TOKEN_REND_RELAY_SIDE, kCookieLen,
                                   cookie,
                                   {CIRCUIT_PURPOSE_REND_POINT_WAITING}));
}

void hs_circuitmap_register_intro_circ_v3_relay_side(
    or_circuit_t *circ, const ed25519_public_key_t *auth_key) {
  vek_assert(circ);
  vek_assert(auth_key);
  register_circuit(&circ->base_, HS_TOKEN_INTRO_V3_RELAY_SIDE,
                   ED25519_PUBKEY_LEN, auth_key->pubkey);
}

or_circuit_t *hs_circuitmap_get_intro_circ_v3_relay_side(
    const ed25519_public_key_t *auth_key) {
  vek_assert(auth_key);
  return as_or_circuit(get_circuit(HS_TOKEN_INTRO_V3_RELAY_SIDE,
                                   ED25519_PUBKEY_LEN, auth_key->pubkey,
                                   {CIRCUIT_PURPOSE_INTRO_POINT}));
}

// Walks the whole table, so the cost grows with all registered circuits. The caller frees the list
// but not the circuits in it. The purpose is tested as well as the token, since a circuit can
// change purpose and keep its entry.
smartlist_t *hs_circuitmap_get_all_intro_circ_relay_side(void) {
  ht_head<circuit_t> *map = get_map();
  smartlist_t *out = smartlist_new();
  for (circuit_t **it = circuitmap_ht::start(map); it;
       it = circuitmap_ht::next(map, it)) {
    circuit_t *circ = *it;
    if (circ->purpose == CIRCUIT_PURPOSE_INTRO_POINT &&
        circ->hs_token->type == HS_TOKEN_INTRO_V3_RELAY_SIDE)
      smartlist_add(out, circ);
  }
  return out;
}

// ---- Service side -------------------------------------------------------------

void hs_circuitmap_register_rend_circ_service_side(origin_circuit_t *circ,
                                                   const uint8_t *cookie) {
  vek_assert(circ);
  register_circuit(&circ->base_, HS_TOKEN_REND_SERVICE_SIDE, kCookieLen,
                   cookie);
}

// Covers the circuit both before and after the end-to-end hop is added, as
// hs_circuit_setup_e2e_rend_circ moves it from the first purpose to the second.
origin_circuit_t *hs_circuitmap_get_rend_circ_service_side(
    const uint8_t *cookie) {
  vek_assert(cookie);
  return as_origin_circuit(get_circuit(
      HS_TOKEN_REND_SERVICE_SIDE, kCookieLen, cookie,
      {CIRCUIT_PURPOSE_S_CONNECT_REND_POINT, CIRCUIT_PURPOSE_S_REND_ACTIVE}));
}

void hs_circuitmap_register_intro_circ_v3_service_side(
    origin_circuit_t *circ, const ed25519_public_key_t *auth_key) {
  vek_assert(circ);
  vek_assert(auth_key);
  register_circuit(&circ->base_, HS_TOKEN_INTRO_V3_SERVICE_SIDE,
                   ED25519_PUBKEY_LEN, auth_key->pubkey);
}

// Returns circuits still waiting for INTRO_ESTABLISHED too. A caller that needs an accepted one
// must check the purpose, as hs_circ_service_get_established_intro_circ does.
origin_circuit_t *hs_circuitmap_get_intro_circ_v3_service_side(
    const ed25519_public_key_t *auth_key) {
  vek_assert(auth_key);
  return as_origin_circuit(get_circuit(
      HS_TOKEN_INTRO_V3_SERVICE_SIDE, ED25519_PUBKEY_LEN, auth_key->pubkey,
      {CIRCUIT_PURPOSE_S_INTRO_OPEN, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO}));
}

// ---- Client side ----------------------------------------------------------------

void hs_circuitmap_register_rend_circ_client_side(origin_circuit_t *circ,
                                                  const uint8_t *cookie) {
  vek_assert(circ);
  // Registration is expected before the rendezvous point has confirmed the cookie. Another purpose
  // is reported, but the circuit is registered all the same.
  vek_assert_nonfatal(circ->base_.purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  register_circuit(&circ->base_, HS_TOKEN_REND_CLIENT_SIDE, kCookieLen,
                   cookie);
}

origin_circuit_t *hs_circuitmap_get_rend_circ_client_side(
    const uint8_t *cookie) {
  vek_assert(cookie);
  return as_origin_circuit(get_circuit(
      HS_TOKEN_REND_CLIENT_SIDE, kCookieLen, cookie,
      {CIRCUIT_PURPOSE_C_REND_READY, CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED,
       CIRCUIT_PURPOSE_C_REND_ACTIVE, CIRCUIT_PURPOSE_C_ESTABLISH_REND}));
}

// Differs from the lookup above by leaving out CIRCUIT_PURPOSE_C_ESTABLISH_REND, so a circuit
// whose rendezvous point has not yet confirmed the cookie gives null.
origin_circuit_t *hs_circuitmap_get_established_rend_circ_client_side(
    const uint8_t *cookie) {
  vek_assert(cookie);
  return as_origin_circuit(get_circuit(
      HS_TOKEN_REND_CLIENT_SIDE, kCookieLen, cookie,
      {CIRCUIT_PURPOSE_C_REND_READY, CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED,
       CIRCUIT_PURPOSE_C_REND_ACTIVE}));
}
