/*
 * Runs the ntor handshake on both ends. The client's create step makes a state and an onion skin,
 * the relay turns the skin into a reply and keys, and the client uses its saved state to check
 * that reply and reach the same keys. Both ends pass their two X25519 results through derive,
 * whose arguments must have the same roles on each side for AUTH and the keys to agree. The
 * functions that take an ephemeral secret do the work; their counterparts generate one, call them
 * and wipe it.
 */
#include "core/crypto/onion_ntor.h"

#include <cstring>

#include "core/crypto/byte_writer.h"
#include "core/crypto/onion_labels.h"
#include "lib/crypt_ops/crypto_hkdf.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr size_t kNtorKeyLen = CURVE25519_PUBKEY_LEN;
constexpr size_t kSecretInputLen =
    2 * kNtorKeyLen + DIGEST_LEN + 3 * kNtorKeyLen + NTOR_PROTOID.size();
constexpr size_t kNtorAuthInputLen = DIGEST256_LEN + DIGEST_LEN +
                                     3 * kNtorKeyLen + NTOR_PROTOID.size() +
                                     NTOR_SERVER.size();
// With 32-byte keys and a 20-byte digest the first sum is 64 + 20 + 96 = 180, plus 24 for
// NTOR_PROTOID; the second is 32 + 20 + 96 + 24 = 172, plus 6 for NTOR_SERVER. A label of another
// length stops the build here.
static_assert(kSecretInputLen == 204 && kNtorAuthInputLen == 178);

// What both ends compute from the two shared secrets and the public values.
struct ntor_derived_t {
  // Contains both shared secrets, and derive leaves it filled, so the caller of derive wipes the
  // whole struct.
  uint8_t secret_input[kSecretInputLen];
  uint8_t auth[DIGEST256_LEN];
};

// EXP1 | EXP2 | ID | B | X | Y | PROTOID, then
// AUTH = HMAC(T_MAC, HMAC(T_VERIFY, secret_input) | ID | B | Y | X |
// PROTOID | SERVER), and the key material.
void derive(const uint8_t *exp1, const uint8_t *exp2, const uint8_t *id,
            const uint8_t *b, const uint8_t *x, const uint8_t *y,
            ntor_derived_t *out, uint8_t *keys_out, size_t keys_len) {
  byte_writer_t w{out->secret_input, out->secret_input + kSecretInputLen};
  w.push(exp1, kNtorKeyLen);
  w.push(exp2, kNtorKeyLen);
  w.push(id, DIGEST_LEN);
  w.push(b, kNtorKeyLen);
  w.push(x, kNtorKeyLen);
  w.push(y, kNtorKeyLen);
  w.push(NTOR_PROTOID);
  vek_assert(w.full());

  uint8_t verify[DIGEST256_LEN];
  uint8_t auth_input[kNtorAuthInputLen];
  crypto_hmac_sha256(reinterpret_cast<char *>(verify),
                     reinterpret_cast<const char *>(NTOR_T_VERIFY.data()),
                     NTOR_T_VERIFY.size(),
                     reinterpret_cast<const char *>(out->secret_input),
                     kSecretInputLen);
  // Y comes before X here, the reverse of secret_input. Both orders are part of the protocol, so
  // changing either breaks agreement with peers.
  byte_writer_t a{auth_input, auth_input + kNtorAuthInputLen};
  a.push(verify, sizeof(verify));
  a.push(id, DIGEST_LEN);
  a.push(b, kNtorKeyLen);
  a.push(y, kNtorKeyLen);
  a.push(x, kNtorKeyLen);
  a.push(NTOR_PROTOID);
  a.push(NTOR_SERVER);
  vek_assert(a.full());
  crypto_hmac_sha256(
      reinterpret_cast<char *>(out->auth),
      reinterpret_cast<const char *>(NTOR_T_MAC.data()), NTOR_T_MAC.size(),
      reinterpret_cast<const char *>(auth_input), kNtorAuthInputLen);
  // secret_input is the input key, NTOR_T_KEY the salt and NTOR_M_EXPAND the info. RFC 5869 limits
  // keys_len to 255 * 32 = 8160 bytes.
  crypto_expand_key_material_rfc5869_sha256(
      out->secret_input, kSecretInputLen, NTOR_T_KEY.data(), NTOR_T_KEY.size(),
      NTOR_M_EXPAND.data(), NTOR_M_EXPAND.size(), keys_out, keys_len);
  memwipe(verify, 0, sizeof(verify));
  memwipe(auth_input, 0, sizeof(auth_input));
}

}  // namespace

int onion_skin_ntor_create(const uint8_t *router_id,
                           const curve25519_public_key_t *router_key,
                           ntor_handshake_state_t **state_out,
                           uint8_t *onion_skin_out) {
  curve25519_secret_key_t x;
  if (BUG(curve25519_secret_key_generate(&x, 0) < 0)) return -1;
  const int r = onion_skin_ntor_create_nokeygen(router_id, router_key, &x,
                                                state_out, onion_skin_out);
  memwipe(&x, 0, sizeof(x));
  return r;
}

int onion_skin_ntor_create_nokeygen(const uint8_t *router_id,
                                    const curve25519_public_key_t *router_key,
                                    const curve25519_secret_key_t *x,
                                    ntor_handshake_state_t **state_out,
                                    uint8_t *onion_skin_out) {
  auto *st = vek_new_zero<ntor_handshake_state_t>();
  memcpy(st->router_id, router_id, DIGEST_LEN);
  st->pubkey_B = *router_key;
  st->seckey_x = *x;
  curve25519_public_key_generate(&st->pubkey_X, &st->seckey_x);

  // onion_skin_out must have room for 20 + 32 + 32 = 84 bytes, as no length is passed in.
  byte_writer_t w{onion_skin_out, onion_skin_out + NTOR_ONIONSKIN_LEN};
  w.push(st->router_id, DIGEST_LEN);
  w.push(st->pubkey_B.public_key, kNtorKeyLen);
  w.push(st->pubkey_X.public_key, kNtorKeyLen);
  *state_out = st;
  return 0;
}

int onion_skin_ntor_server_handshake(const uint8_t *onion_skin,
                                     const dimap_t *key_map,
                                     const curve25519_keypair_t *dummy_keypair,
                                     const uint8_t *my_node_id,
                                     uint8_t *reply_out, uint8_t *keys_out,
                                     size_t keys_len) {
  curve25519_secret_key_t y;
  if (BUG(curve25519_secret_key_generate(&y, 0) < 0)) return -1;
  const int r = onion_skin_ntor_server_handshake_nokeygen(
      onion_skin, key_map, dummy_keypair, my_node_id, &y, reply_out, keys_out,
      keys_len);
  memwipe(&y, 0, sizeof(y));
  return r;
}

int onion_skin_ntor_server_handshake_nokeygen(
    const uint8_t *onion_skin, const dimap_t *key_map,
    const curve25519_keypair_t *dummy_keypair, const uint8_t *my_node_id,
    const curve25519_secret_key_t *y, uint8_t *reply_out, uint8_t *keys_out,
    size_t keys_len) {
  const uint8_t *id = onion_skin;
  const uint8_t *b = onion_skin + DIGEST_LEN;
  curve25519_public_key_t x_pub;
  memcpy(x_pub.public_key, b + kNtorKeyLen, kNtorKeyLen);

  // A skin meant for another relay ends here, before any curve work and with the outputs
  // untouched.
  if (vek_memneq(id, my_node_id, DIGEST_LEN)) return -1;
  const auto *keypair = static_cast<const curve25519_keypair_t *>(
      dimap_search(key_map, b, const_cast<curve25519_keypair_t *>(
                                   dummy_keypair)));
  if (!keypair) return -1;

  curve25519_public_key_t y_pub;
  uint8_t exp_xy[kNtorKeyLen];
  uint8_t exp_xb[kNtorKeyLen];
  ntor_derived_t d;
  curve25519_public_key_generate(&y_pub, y);
  curve25519_handshake(exp_xy, y, &x_pub);
  curve25519_handshake(exp_xb, &keypair->seckey, &x_pub);
  // A low-order X gives an all-zero X25519 result whatever the secret is, so such a secret proves
  // nothing. The single | evaluates both checks, and the result is acted on only at the return.
  const bool bad = safe_mem_is_zero(exp_xy, kNtorKeyLen) |
                   safe_mem_is_zero(exp_xb, kNtorKeyLen);
  // Uses the selected pair's B, not the one in the skin. With the dummy pair, AUTH covers a B the
  // client did not choose, so the client's comparison fails.
  derive(exp_xy, exp_xb, id, keypair->pubkey.public_key, x_pub.public_key,
         y_pub.public_key, &d, keys_out, keys_len);
  memcpy(reply_out, y_pub.public_key, kNtorKeyLen);
  memcpy(reply_out + kNtorKeyLen, d.auth, DIGEST256_LEN);

  memwipe(exp_xy, 0, sizeof(exp_xy));
  memwipe(exp_xb, 0, sizeof(exp_xb));
  memwipe(&d, 0, sizeof(d));
  return bad ? -1 : 0;
}

int onion_skin_ntor_client_handshake(const ntor_handshake_state_t *state,
                                     const uint8_t *reply, uint8_t *keys_out,
                                     size_t keys_len, const char **msg_out) {
  curve25519_public_key_t y_pub;
  memcpy(y_pub.public_key, reply, kNtorKeyLen);
  const uint8_t *auth = reply + kNtorKeyLen;

  uint8_t exp_yx[kNtorKeyLen];
  uint8_t exp_bx[kNtorKeyLen];
  ntor_derived_t d;
  // These equal the relay's two secrets, since x times Y is y times X and x times B is b times X.
  // The product with Y must stay first to match the relay's EXP1.
  curve25519_handshake(exp_yx, &state->seckey_x, &y_pub);
  curve25519_handshake(exp_bx, &state->seckey_x, &state->pubkey_B);
  const int bad1 = safe_mem_is_zero(exp_yx, kNtorKeyLen);
  const int bad2 = safe_mem_is_zero(exp_bx, kNtorKeyLen);
  // Fills keys_out before AUTH is compared, so its content counts only when the function returns
  // 0.
  derive(exp_yx, exp_bx, state->router_id, state->pubkey_B.public_key,
         state->pubkey_X.public_key, y_pub.public_key, &d, keys_out, keys_len);
  const int good = vek_memeq(d.auth, auth, DIGEST256_LEN);
  memwipe(exp_yx, 0, sizeof(exp_yx));
  memwipe(exp_bx, 0, sizeof(exp_bx));
  memwipe(&d, 0, sizeof(d));

  // Bit 0 marks a zero EXP1, bit 1 a zero EXP2 and bit 2 an AUTH mismatch. A zero EXP1 with a
  // mismatch gives 1 + 4 = 5: both branches below run, and the second replaces the null message
  // with the zero-output text, so their order matters. On success msg_out is not written.
  const int bad = bad1 | (bad2 << 1) | ((!good) << 2);
  if (bad & 4) {
    if (msg_out) *msg_out = nullptr;
    log_info(LD_PROTOCOL, "Invalid result from curve25519 handshake: %d", bad);
  }
  if (bad & 3) {
    if (msg_out) *msg_out = "Zero output from curve25519 handshake";
    log_warn(LD_PROTOCOL, "Zero output from curve25519 handshake");
  }
  return bad ? -1 : 0;
}

void ntor_handshake_state_free_(ntor_handshake_state_t *state) {
  if (!state) return;
  memwipe(state, 0, sizeof(*state));
  vek_free(state);
}
