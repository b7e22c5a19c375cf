/*
 * Runs the circuit handshakes behind two dispatchers: the relay's turns an onion skin into a reply
 * and keys, the client's turns that reply into the same keys. The relay algorithm fixes how much
 * key material is needed, so key_room_ok sizes it before the keys are derived; under ntor v3 the
 * relay must first judge the client's extensions. The ntor handshakes derive keys and nonce as one
 * run of bytes in a wiped scratch buffer, which copy_keys splits after success. CREATE_FAST takes
 * its nonce from the reply instead.
 */
#include "core/crypto/onion_crypto.h"

#include <cstring>
#include <memory>

#include "core/crypto/onion_fast.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_ntor_v3.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/flow/congestion_control_common.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/extension.h"
#include "quenlet/subproto_request.h"

namespace {

// Owners that wipe what they free, so every early return cleans up.
struct wiped_buffer_t {
  // Callees fill both members through their addresses, and they must describe the same allocation,
  // because the destructor wipes len bytes before freeing. Hand the struct on by pointer, as
  // negotiate receives it: a copy would hold the same p and free it twice.
  uint8_t *p = nullptr;
  size_t len = 0;
  ~wiped_buffer_t() {
    if (p) memwipe(p, 0, len);
    vek_free(p);
  }
};
struct extension_deleter {
  void operator()(qnl_extension_t *e) const { qnl_extension_free_(e); }
};
using extension_ptr = std::unique_ptr<qnl_extension_t, extension_deleter>;
struct ntor3_server_state_deleter {
  void operator()(ntor3_server_handshake_state_t *s) const {
    ntor3_server_handshake_state_free_(s);
  }
};

// Scratch room for key material followed by the circuit nonce.
struct keys_tmp_t {
  // Sized for the longest case, 224 bytes of keys plus the 20-byte nonce, so that a handshake can
  // write both in one call.
  uint8_t bytes[ONION_KEYS_TMP_MAX];
  ~keys_tmp_t() { memwipe(bytes, 0, sizeof(bytes)); }
};

// Key material length for ALG, checked against the caller's room.
bool key_room_ok(int alg, size_t *keys_len_out, size_t *needed) {
  const size_t keys_out_needed = relay_crypto_key_material_len(alg);
  // On entry *keys_len_out is the room in the caller's key buffer. Too little room counts as a
  // programming error, so it is reported through BUG as well as refused.
  if (BUG(*keys_len_out < keys_out_needed)) return false;
  // The nonce shares the scratch buffer, so the keys alone may take at most 244 - 20 = 224 bytes.
  // A longer algorithm would make the handshakes write past keys_tmp_t.
  vek_assert(keys_out_needed + DIGEST_LEN <= ONION_KEYS_TMP_MAX);
  *needed = keys_out_needed;
  return true;
}

// Splits TMP (key material, then the nonce) into the caller's buffers.
void copy_keys(const keys_tmp_t &tmp, size_t key_len, uint8_t *keys_out,
               uint8_t *rend_nonce_out) {
  // With key_len 224, bytes 0 to 223 are keys and bytes 224 to 243 the nonce. KEY_LEN must be the
  // one key_room_ok approved, since nothing here checks the room in keys_out.
  memcpy(keys_out, tmp.bytes, key_len);
  memcpy(rend_nonce_out, tmp.bytes + key_len, DIGEST_LEN);
}

// Null stands for a message that does not parse, which both ntor v3 sides turn into a failed
// handshake. Whether a parsed message holds the wanted fields is left to the callers.
extension_ptr parse_extensions(const uint8_t *msg, size_t len) {
  qnl_extension_t *ext = nullptr;
  if (qnl_extension_parse(&ext, msg, len) < 0) return nullptr;
  return extension_ptr(ext);
}

// Applies the client's subprotocol requests to PARAMS: every pair must be
// ("Relay", CGO), each above the one before. False when one is not.
bool apply_subproto_requests(const qnl_extension_t *ext,
                             circuit_params_t *params) {
  const qnl_extension_field_t *field =
      qnl_extension_find(ext, NTOR3_EXT_FIELD_SUBPROTO);
  // No such field means no request, and PARAMS keeps the algorithm and cell format it came with.
  // Only the first field of this type is looked at.
  if (!field) return true;
  qnl_subproto_request_ext_t *req = nullptr;
  if (qnl_subproto_request_ext_parse(
          &req, qnl_extension_field_getconstarray_field(field),
          qnl_extension_field_getlen_field(field)) < 0)
    return false;
  bool ok = true;
  // Starts below every possible pair, since even (0, 0) packs to 0.
  int prev = -1;  // (protocol << 8 | version) of the previous pair
  for (size_t i = 0; ok && i < qnl_subproto_request_ext_getlen_reqs(req);
       ++i) {
    const qnl_subproto_request_t *r =
        qnl_subproto_request_ext_getconst_reqs(req, i);
    const uint8_t proto = qnl_subproto_request_get_protocol_id(r);
    const uint8_t version = qnl_subproto_request_get_proto_cap_number(r);
    // Packing both bytes into one number gives the ordering: (2, 6) becomes 2 * 256 + 6 = 518. A
    // repeated (2, 6) fails because 518 is not above 518, so with a single permitted pair any list
    // of two or more is refused.
    const int pair = proto << 8 | version;
    ok = pair > prev && proto == NTOR3_SUBPROTO_RELAY &&
         version == NTOR3_SUBPROTO_RELAY_CGO;
    prev = pair;
    if (ok) {
      // PARAMS may already be changed when a later pair fails, so its contents count only if the
      // result is true.
      params->crypto_alg = RELAY_CRYPTO_ALG_CGO_RELAY;
      params->cell_format = 1;
    }
  }
  // The loop stops through ok instead of returning, so that a refused list is freed here too.
  qnl_subproto_request_ext_free(req);
  return ok;
}

// What the relay agrees to for the client's request EXT, and its answer.
bool negotiate(const qnl_extension_t *ext, const circuit_params_t *ns_params,
               circuit_params_t *params, wiped_buffer_t *answer) {
  // A negative result fails the handshake. Otherwise congestion control is on only if the client
  // asked for it and this relay's own settings have it on.
  const int cc = congestion_control_parse_ext_request(ext);
  if (cc < 0) return false;
  params->cc_enabled = cc > 0 && ns_params->cc_enabled;
  // Must follow the cc_enabled assignment, which the format check below reads. A client that asks
  // for CGO while congestion control ends up off is refused, not given another format.
  if (!apply_subproto_requests(ext, params)) return false;
  // The tagged format only works under congestion control.
  if (params->cell_format != 0 && !params->cc_enabled) return false;
  // Built once PARAMS holds the agreed values. The buffer belongs to the caller's wiped_buffer_t,
  // which releases it on failure as well.
  if (congestion_control_build_ext_response(ns_params, params, &answer->p,
                                            &answer->len) < 0)
    return false;
  params->sendme_inc_cells = ns_params->sendme_inc_cells;
  return true;
}

int server_fast(const uint8_t *onion_skin, size_t onion_skin_len,
                uint8_t *reply_out, size_t reply_out_maxlen, uint8_t *keys_out,
                size_t *keys_len_in_out, uint8_t *rend_nonce_out) {
  if (onion_skin_len != CREATE_FAST_LEN || reply_out_maxlen < CREATED_FAST_LEN)
    return -1;
  size_t key_len = 0;
  if (!key_room_ok(RELAY_CRYPTO_ALG_VEK1, keys_len_in_out, &key_len))
    return -1;
  if (fast_server_handshake(onion_skin, reply_out, keys_out, key_len) < 0)
    return -1;
  // The nonce is bytes 20 to 39 of the reply, the part that fast_server_handshake derived, so this
  // path needs no scratch buffer.
  memcpy(rend_nonce_out, reply_out + DIGEST_LEN, DIGEST_LEN);
  *keys_len_in_out = key_len;
  return int(CREATED_FAST_LEN);
}

int server_ntor(const uint8_t *onion_skin, size_t onion_skin_len,
                const server_onion_keys_t *keys, uint8_t *reply_out,
                size_t reply_out_maxlen, uint8_t *keys_out,
                size_t *keys_len_in_out, uint8_t *rend_nonce_out) {
  // Longer skins are accepted. The handshake call below is given no length, so this check is what
  // guarantees it enough bytes to read.
  if (onion_skin_len < NTOR_ONIONSKIN_LEN || reply_out_maxlen < NTOR_REPLY_LEN)
    return -1;
  size_t key_len = 0;
  if (!key_room_ok(RELAY_CRYPTO_ALG_VEK1, keys_len_in_out, &key_len))
    return -1;
  keys_tmp_t tmp;
  if (onion_skin_ntor_server_handshake(
          onion_skin, keys->ntor_key_map, keys->dummy_keypair,
          keys->rsa_identity_digest, reply_out, tmp.bytes,
          key_len + DIGEST_LEN) < 0)
    return -1;
  copy_keys(tmp, key_len, keys_out, rend_nonce_out);
  *keys_len_in_out = key_len;
  return int(NTOR_REPLY_LEN);
}

// Works in two parts around the negotiation. Part 1 yields the client's message; part 2 needs the
// finished answer to build the reply. The key length has to wait as well, since a request for CGO
// changes params_out->crypto_alg.
int server_ntor3(const uint8_t *onion_skin, size_t onion_skin_len,
                 const server_onion_keys_t *keys,
                 const circuit_params_t *ns_params, uint8_t *reply_out,
                 size_t reply_out_maxlen, uint8_t *keys_out,
                 size_t *keys_len_in_out, uint8_t *rend_nonce_out,
                 circuit_params_t *params_out) {
  wiped_buffer_t client_msg;
  ntor3_server_handshake_state_t *raw_state = nullptr;
  if (onion_skin_ntor3_server_handshake_part1(
          keys->ntor_key_map, keys->dummy_keypair, keys->ed25519_identity,
          onion_skin, onion_skin_len, NTOR3_CIRC_VERIFICATION.data(),
          NTOR3_CIRC_VERIFICATION.size(), &client_msg.p, &client_msg.len,
          &raw_state) < 0)
    return -1;
  // Ownership is taken right after part 1 succeeds, so the failing returns below free the state
  // too.
  std::unique_ptr<ntor3_server_handshake_state_t, ntor3_server_state_deleter>
      state(raw_state);

  extension_ptr ext = parse_extensions(client_msg.p, client_msg.len);
  wiped_buffer_t answer;
  if (!ext || !negotiate(ext.get(), ns_params, params_out, &answer)) return -1;

  size_t key_len = 0;
  if (!key_room_ok(int(params_out->crypto_alg), keys_len_in_out, &key_len))
    return -1;
  keys_tmp_t tmp;
  wiped_buffer_t reply;
  if (onion_skin_ntor3_server_handshake_part2(
          state.get(), NTOR3_CIRC_VERIFICATION.data(),
          NTOR3_CIRC_VERIFICATION.size(), answer.p, answer.len, &reply.p,
          &reply.len, tmp.bytes, key_len + DIGEST_LEN) < 0)
    return -1;
  // Part 2 allocates the reply itself, so its length is known only now. Testing it before the
  // copies keeps reply_out within bounds and hands out no keys for a reply that cannot be sent.
  if (reply.len > reply_out_maxlen) return -1;
  memcpy(reply_out, reply.p, reply.len);
  copy_keys(tmp, key_len, keys_out, rend_nonce_out);
  *keys_len_in_out = key_len;
  return int(reply.len);
}

int client_fast(const onion_handshake_state_t *state, const uint8_t *reply,
                size_t reply_len, uint8_t *keys_out, size_t key_len,
                uint8_t *rend_nonce_out, const char **msg_out) {
  if (reply_len != CREATED_FAST_LEN) {
    if (msg_out) *msg_out = "TAP reply was not of the correct length.";
    return -1;
  }
  if (fast_client_handshake(state->u.fast, reply, keys_out, key_len,
                            msg_out) < 0)
    return -1;
  // These are the bytes fast_client_handshake has just compared with its own expansion, so both
  // ends hold the same nonce.
  memcpy(rend_nonce_out, reply + DIGEST_LEN, DIGEST_LEN);
  return 0;
}

int client_ntor(const onion_handshake_state_t *state, const uint8_t *reply,
                size_t reply_len, uint8_t *keys_out, size_t key_len,
                uint8_t *rend_nonce_out, const char **msg_out) {
  // A minimum, unlike the exact match in client_fast, and again the handshake call is not told the
  // length.
  if (reply_len < NTOR_REPLY_LEN) {
    if (msg_out) *msg_out = "ntor reply was not of the correct length.";
    return -1;
  }
  keys_tmp_t tmp;
  if (onion_skin_ntor_client_handshake(state->u.ntor, reply, tmp.bytes,
                                       key_len + DIGEST_LEN, msg_out) < 0)
    return -1;
  copy_keys(tmp, key_len, keys_out, rend_nonce_out);
  return 0;
}

// On entry params_out holds what the client asked for, and the relay's answer is applied over it.
// There is no msg_out here, so a failure leaves the caller's message pointer as it was.
int client_ntor3(const onion_handshake_state_t *state, const uint8_t *reply,
                 size_t reply_len, uint8_t *keys_out, size_t key_len,
                 uint8_t *rend_nonce_out, circuit_params_t *params_out) {
  keys_tmp_t tmp;
  wiped_buffer_t server_msg;
  if (onion_ntor3_client_handshake(
          state->u.ntor3, reply, reply_len, NTOR3_CIRC_VERIFICATION.data(),
          NTOR3_CIRC_VERIFICATION.size(), tmp.bytes, key_len + DIGEST_LEN,
          &server_msg.p, &server_msg.len) < 0)
    return -1;
  extension_ptr ext = parse_extensions(server_msg.p, server_msg.len);
  if (!ext) return -1;
  const int r = congestion_control_parse_ext_response(ext.get(), params_out);
  if (r < 0) return -1;
  // On only when the relay accepted and congestion control is on here.
  params_out->cc_enabled = r == 1 && congestion_control_enabled();
  // Copied last, so a reply whose extensions are refused leaves the caller's key and nonce buffers
  // unwritten.
  copy_keys(tmp, key_len, keys_out, rend_nonce_out);
  return 0;
}

void warn_unknown_type(int type) {
  log_warn(LD_BUG, "called with unknown handshake state type %d", type);
  // Nonfatal, so the callers go on to return -1.
  vek_assert_nonfatal_once(false);
}

}  // namespace

void ntor_key_map_free_(dimap_t *map) {
  dimap_free_(map, [](void *v) {
    // The map stores untyped pointers, so this cast is right only for maps whose values are all
    // curve25519_keypair_t.
    auto *kp = static_cast<curve25519_keypair_t *>(v);
    memwipe(kp, 0, sizeof(*kp));
    vek_free(kp);
  });
}

void server_onion_keys_free_(server_onion_keys_t *keys) {
  if (!keys) return;
  crypto_pk_free(keys->onion_key);
  crypto_pk_free(keys->prev_onion_key);
  ntor_key_map_free(keys->ntor_key_map);
  if (keys->dummy_keypair) {
    memwipe(keys->dummy_keypair, 0, sizeof(*keys->dummy_keypair));
    vek_free(keys->dummy_keypair);
  }
  // Comes after the members are released, because their pointers are read from this struct; wiping
  // it first would leak them.
  memwipe(keys, 0, sizeof(*keys));
  vek_free(keys);
}

int onion_skin_server_handshake(int type, const uint8_t *onion_skin,
                                size_t onion_skin_len,
                                const server_onion_keys_t *keys,
                                const circuit_params_t *ns_params,
                                uint8_t *reply_out, size_t reply_out_maxlen,
                                uint8_t *keys_out, size_t *keys_len_in_out,
                                uint8_t *rend_nonce_out,
                                circuit_params_t *params_out) {
  // Cleared before anything can fail, so no values of an earlier handshake survive. For
  // CREATE_FAST and ntor it stays zero: congestion control off and cell format 0.
  memset(params_out, 0, sizeof(*params_out));
  switch (type) {
    case ONION_HANDSHAKE_TYPE_TAP:
      return -1;
    case ONION_HANDSHAKE_TYPE_FAST:
      return server_fast(onion_skin, onion_skin_len, reply_out,
                         reply_out_maxlen, keys_out, keys_len_in_out,
                         rend_nonce_out);
    case ONION_HANDSHAKE_TYPE_NTOR:
      // A relay without handshake keys cannot answer, whatever it is sent.
      if (!keys) return -1;
      return server_ntor(onion_skin, onion_skin_len, keys, reply_out,
                         reply_out_maxlen, keys_out, keys_len_in_out,
                         rend_nonce_out);
    case ONION_HANDSHAKE_TYPE_NTOR_V3:
      if (!keys || !ns_params) return -1;
      return server_ntor3(onion_skin, onion_skin_len, keys, ns_params,
                          reply_out, reply_out_maxlen, keys_out,
                          keys_len_in_out, rend_nonce_out, params_out);
    default:
      warn_unknown_type(type);
      return -1;
  }
}

int onion_skin_client_handshake(int type,
                                const onion_handshake_state_t *state,
                                const uint8_t *reply, size_t reply_len,
                                uint8_t *keys_out, size_t *keys_len_in_out,
                                uint8_t *rend_nonce_out,
                                circuit_params_t *params_out,
                                const char **msg_out) {
  // The tag tells which union member is live. Going on with a different type would read the state
  // through the wrong pointer type.
  if (type != state->tag) return -1;
  *params_out = state->circ_params;
  // Filters the types first, so that the chain below can take whatever is neither FAST nor NTOR as
  // ntor v3. A new type has to be added in both places.
  switch (type) {
    case ONION_HANDSHAKE_TYPE_FAST:
    case ONION_HANDSHAKE_TYPE_NTOR:
    case ONION_HANDSHAKE_TYPE_NTOR_V3:
      break;
    case ONION_HANDSHAKE_TYPE_TAP:
      return -1;
    default:
      warn_unknown_type(type);
      return -1;
  }
  size_t key_len = 0;
  // The client sizes its keys by the algorithm it asked for, before reading the reply.
  // *keys_len_in_out then holds the new length even if the handshake fails.
  if (!key_room_ok(int(params_out->crypto_alg), keys_len_in_out, &key_len))
    return -1;
  *keys_len_in_out = key_len;
  if (type == ONION_HANDSHAKE_TYPE_FAST)
    return client_fast(state, reply, reply_len, keys_out, key_len,
                       rend_nonce_out, msg_out);
  if (type == ONION_HANDSHAKE_TYPE_NTOR)
    return client_ntor(state, reply, reply_len, keys_out, key_len,
                       rend_nonce_out, msg_out);
  return client_ntor3(state, reply, reply_len, keys_out, key_len,
                      rend_nonce_out, params_out);
}

void onion_handshake_state_release(onion_handshake_state_t *state) {
  switch (state->tag) {
    // TAP is type 0, so a zeroed state also lands here, with nothing to free.
    case ONION_HANDSHAKE_TYPE_TAP:
      break;
    case ONION_HANDSHAKE_TYPE_FAST:
      fast_handshake_state_free(state->u.fast);
      break;
    case ONION_HANDSHAKE_TYPE_NTOR:
      ntor_handshake_state_free(state->u.ntor);
      break;
    case ONION_HANDSHAKE_TYPE_NTOR_V3:
      ntor3_handshake_state_free(state->u.ntor3);
      break;
    default:
      log_warn(LD_BUG, "called with unknown handshake state type %d",
               state->tag);
      vek_assert_nonfatal_once(false);
      break;
  }
}

const qnl_extension_field_t *qnl_extension_find(const qnl_extension_t *ext,
                                                uint8_t field_type) {
  IF_BUG_ONCE(!ext) { return nullptr; }
  const size_t have = qnl_extension_getlen_fields(ext);
  // Runs to the extension's own count but reads only fields that are stored. With a count of 3 and
  // 2 stored fields, i = 2 gives null, which is reported as a bug and ends the search; a match
  // among the first two is returned before that.
  for (size_t i = 0; i < qnl_extension_get_num(ext); ++i) {
    const qnl_extension_field_t *field =
        i < have ? qnl_extension_getconst_fields(ext, i) : nullptr;
    IF_BUG_ONCE(field == nullptr) { return nullptr; }
    if (qnl_extension_field_get_field_type(field) == field_type) return field;
  }
  return nullptr;
}
