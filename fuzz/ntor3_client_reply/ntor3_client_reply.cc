// Fuzzes a client completing an ntor v3 handshake with a relay's reply (the
// body of CREATED2 or EXTENDED2): the first input byte picks what the
// client asked for (0 nothing, 1 congestion control, 2 congestion control
// and CGO), the rest is the reply. The client's secret and the relay's keys
// are fixed, so seeds made for them reach the relay's encrypted message and
// its congestion-control answer. Checks that what comes out is consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/onion_ntor_v3.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/flow/congestion_control_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// The handshake the seeds answer: client secret 0x60, 0x61, ..., relay
// identity of 0x22 bytes and ntor key with secret 0x40, 0x41, ...; the
// client message is one empty field of type 1 (the congestion-control
// request), sent whatever the first byte says.
const ntor3_handshake_state_t *client_state() {
  static ntor3_handshake_state_t *state = [] {
    init_logging(1);
    set_main_thread();
    curve25519_init();
    curve25519_secret_key_t x, b;
    curve25519_public_key_t b_pub;
    for (size_t i = 0; i < 32; ++i) {
      x.secret_key[i] = uint8_t(0x60 + i);
      b.secret_key[i] = uint8_t(0x40 + i);
    }
    curve25519_public_key_generate(&b_pub, &b);
    uint8_t id[32];
    memset(id, 0x22, sizeof(id));
    const uint8_t message[] = {1, 1, 0};
    ntor3_handshake_state_t *st = nullptr;
    uint8_t *skin = nullptr;
    size_t skin_len = 0;
    if (onion_skin_ntor3_create_nokeygen(
            &x, id, &b_pub, NTOR3_CIRC_VERIFICATION.data(),
            NTOR3_CIRC_VERIFICATION.size(), message, sizeof(message), &st,
            &skin, &skin_len) < 0)
      abort();
    vek_free(skin);
    return st;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  onion_handshake_state_t st{};
  st.tag = ONION_HANDSHAKE_TYPE_NTOR_V3;
  st.u.ntor3 = const_cast<ntor3_handshake_state_t *>(client_state());
  if (size < 1) return 0;
  const int asked = data[0] % 3;
  st.circ_params.cc_requested = st.circ_params.cc_enabled = asked > 0;
  if (asked == 2) {
    st.circ_params.crypto_alg = RELAY_CRYPTO_ALG_CGO_CLIENT;
    st.circ_params.cell_format = 1;
  }
  uint8_t keys[224], nonce[20];
  size_t keys_len = sizeof(keys);
  circuit_params_t params;
  const char *msg = nullptr;
  const int r = onion_skin_client_handshake(
      ONION_HANDSHAKE_TYPE_NTOR_V3, &st, data + 1, size - 1, keys, &keys_len,
      nonce, &params, &msg);
  if (r < 0) return 0;
  check(keys_len == relay_crypto_key_material_len(int(params.crypto_alg)));
  check(params.cc_enabled == (asked > 0));
  check(!params.cc_enabled ||
        congestion_control_validate_sendme_increment(params.sendme_inc_cells));
  return 0;
}
