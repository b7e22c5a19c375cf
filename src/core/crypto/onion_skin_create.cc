// The client's side of a circuit handshake: the onion skin sent in a
// CREATE or EXTEND, and the state kept until the reply arrives.
#include <cstring>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_fast.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_ntor_v3.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

int create_ntor(const extend_info_t *node, onion_handshake_state_t *state,
                uint8_t *onion_skin_out, size_t out_maxlen) {
  // The length is checked here because onion_skin_ntor_create writes its 84 bytes without being
  // told the buffer size.
  if (out_maxlen < NTOR_ONIONSKIN_LEN || !extend_info_supports_ntor(node))
    return -1;
  const auto *router_id =
      reinterpret_cast<const uint8_t *>(node->identity_digest);
  if (onion_skin_ntor_create(router_id, &node->curve25519_onion_key,
                             &state->u.ntor, onion_skin_out) < 0)
    return -1;
  return int(NTOR_ONIONSKIN_LEN);
}

int create_ntor3(const extend_info_t *node, onion_handshake_state_t *state,
                 uint8_t *onion_skin_out, size_t out_maxlen) {
  if (!extend_info_supports_ntor_v3(node)) {
    log_warn(LD_BUG, "Chose ntorv3 handshake, but no support at node");
    return -1;
  }
  // The v3 handshake names the relay by its Ed25519 identity, where create_ntor uses
  // identity_digest.
  if (fast_mem_is_zero(reinterpret_cast<const char *>(node->ed_identity.pubkey),
                       sizeof(node->ed_identity.pubkey))) {
    log_warn(LD_BUG, "Chose ntorv3 handshake, but no ed id");
    return -1;
  }
  uint8_t *msg = nullptr;
  size_t msg_len = 0;
  // Also fills circ_params in the handshake state, which the other handshake types leave zeroed.
  if (client_circ_negotiation_message(node, &msg, &msg_len,
                                      &state->circ_params) < 0) {
    log_warn(LD_BUG, "Could not create circuit negotiation msg");
    return -1;
  }
  uint8_t *skin = nullptr;
  size_t skin_len = 0;
  const int r = onion_skin_ntor3_create(
      node->ed_identity.pubkey, &node->curve25519_onion_key,
      NTOR3_CIRC_VERIFICATION.data(), NTOR3_CIRC_VERIFICATION.size(), msg,
      msg_len, &state->u.ntor3, &skin, &skin_len);
  // Released before r is tested, so both outcomes free it; the skin holds its own encrypted copy.
  vek_free(msg);
  if (r < 0) {
    log_warn(LD_BUG, "onion skin create failed");
    return -1;
  }
  // The size depends on the message, so it is known only now. A 10-byte message needs 138 bytes
  // and would be refused for a 130-byte buffer; the new skin and state are then freed, which also
  // nulls u.ntor3.
  IF_BUG_ONCE(skin_len > out_maxlen) {
    vek_free(skin);
    ntor3_handshake_state_free(state->u.ntor3);
    return -1;
  }
  memcpy(onion_skin_out, skin, skin_len);
  vek_free(skin);
  return int(skin_len);
}

}  // namespace

int onion_skin_create(int type, const extend_info_t *node,
                      onion_handshake_state_t *state_out,
                      uint8_t *onion_skin_out, size_t onion_skin_out_maxlen) {
  // Cleared for every type, so a reused state cannot carry parameters from an earlier handshake.
  memset(&state_out->circ_params, 0, sizeof(state_out->circ_params));
  int r = -1;
  switch (type) {
    case ONION_HANDSHAKE_TYPE_TAP:
      return -1;
    case ONION_HANDSHAKE_TYPE_FAST:
      // The length test comes first and short-circuits, so a buffer that is too small is not
      // written to. This handshake makes no use of node.
      if (onion_skin_out_maxlen < CREATE_FAST_LEN ||
          fast_onionskin_create(&state_out->u.fast, onion_skin_out) < 0)
        return -1;
      r = int(CREATE_FAST_LEN);
      break;
    case ONION_HANDSHAKE_TYPE_NTOR:
      r = create_ntor(node, state_out, onion_skin_out, onion_skin_out_maxlen);
      break;
    case ONION_HANDSHAKE_TYPE_NTOR_V3:
      r = create_ntor3(node, state_out, onion_skin_out, onion_skin_out_maxlen);
      break;
    default:
      log_warn(LD_BUG, "called with unknown handshake state type %d", type);
      vek_assert_nonfatal_once(false);
      return -1;
  }
  // The helpers return a byte count or -1. The tag records which member of u was filled and is set
  // only on success, so after a failure it keeps its earlier value and must not be relied on.
  if (r > 0) state_out->tag = uint16_t(type);
  return r;
}
