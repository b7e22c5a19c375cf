/*
 * Routes each per-layer operation on a relay cell body to the scheme that the state was keyed
 * with, chosen by the kind field that relay_crypto_init sets. vek1 calls go straight to the
 * embedded record; CGO calls pick the state for the cell's direction and pass the command byte
 * along. An operation that originates or recognises a cell leaves that cell's tag in the state,
 * where relay_crypto_get_sendme_tag finds it until the next such cell, in either direction,
 * replaces it. Init must come first, since the operations choose the union member by kind.
 */
#include "core/crypto/relay_crypto.h"

#include <cstdint>
#include <cstring>

#include "core/crypto/relay_cell_body.h"
#include "lib/err/util_bug.h"

namespace {

constexpr int kCgoAesBits = 128;

int cgo_pair_init(relay_crypto_t *crypto, bool relay_side,
                  const uint8_t *key_data, size_t key_data_len) {
  const size_t single_cgo_len = cgo_key_material_len(kCgoAesBits);
  // The first half of the material keys fwd and the second half back. With 128-bit AES each half
  // is 2 * 16 + 48 = 80 bytes, so 160 are required. cgo_crypt_new is only told the half length and
  // could not notice a short buffer.
  if (BUG(key_data_len != single_cgo_len * 2)) return -1;
  const int mode = relay_side ? CGO_MODE_RELAY_FORWARD : CGO_MODE_CLIENT_FORWARD;
  crypto->c.cgo.fwd = cgo_crypt_new(cgo_mode_t(mode), kCgoAesBits, key_data,
                                    single_cgo_len);
  // mode + 1 relies on cgo_mode_t numbering each backward mode right after its forward one: 0
  // becomes 1 for the client, 2 becomes 3 for a relay.
  crypto->c.cgo.back = cgo_crypt_new(cgo_mode_t(mode + 1), kCgoAesBits,
                                     key_data + single_cgo_len, single_cgo_len);
  return 0;
}

// Copies the tag, because the pointer from a CGO call leads into the body or the direction state,
// where a later layer or cell overwrites it.
void keep_tag(relay_crypto_t *crypto, const uint8_t *tag) {
  memcpy(crypto->c.cgo.last_tag, tag, CGO_TAG_LEN);
}

}  // namespace

size_t relay_crypto_key_material_len(int alg) {
  switch (alg) {
    case RELAY_CRYPTO_ALG_VEK1:
      return vek1_key_material_len(false);
    case RELAY_CRYPTO_ALG_VEK1_HS_CLIENT:
    case RELAY_CRYPTO_ALG_VEK1_HS_SERVICE:
      return vek1_key_material_len(true);
    case RELAY_CRYPTO_ALG_CGO_CLIENT:
    case RELAY_CRYPTO_ALG_CGO_RELAY:
      return cgo_key_material_len(kCgoAesBits) * 2;
    default:
      return SIZE_MAX;
  }
}

int relay_crypto_init(int alg, relay_crypto_t *crypto, const uint8_t *key_data,
                      size_t key_data_len) {
  switch (alg) {
    case RELAY_CRYPTO_ALG_VEK1:
    case RELAY_CRYPTO_ALG_VEK1_HS_CLIENT:
    case RELAY_CRYPTO_ALG_VEK1_HS_SERVICE:
      // Set before keying, so that relay_crypto_clear takes the right branch even after a failure.
      crypto->kind = RCK_VEK1;
      // Nothing is zeroed on this path: vek1_crypt_init asserts that the four object pointers are
      // null, so the record must arrive without objects.
      return vek1_crypt_init(&crypto->c.vek1, key_data, key_data_len,
                             alg == RELAY_CRYPTO_ALG_VEK1_HS_SERVICE,
                             alg != RELAY_CRYPTO_ALG_VEK1);
    case RELAY_CRYPTO_ALG_CGO_CLIENT:
    case RELAY_CRYPTO_ALG_CGO_RELAY:
      crypto->kind = RCK_CGO;
      // Leaves fwd and back null if cgo_pair_init refuses the length. Pointers already there are
      // overwritten, not freed, so a keyed state needs relay_crypto_clear first.
      memset(&crypto->c.cgo, 0, sizeof(crypto->c.cgo));
      return cgo_pair_init(crypto, alg == RELAY_CRYPTO_ALG_CGO_RELAY, key_data,
                           key_data_len);
    default:
      vek_assert_unreached();
  }
}

void relay_crypto_clear(relay_crypto_t *crypto) {
  switch (crypto->kind) {
    case RCK_VEK1:
      vek1_crypt_clear(&crypto->c.vek1);
      break;
    case RCK_CGO:
      // cgo_crypt_free nulls the pointer it is given, so a second clear finds nothing to free.
      cgo_crypt_free(crypto->c.cgo.fwd);
      cgo_crypt_free(crypto->c.cgo.back);
      break;
  }
}

void relay_crypto_assert_ok(const relay_crypto_t *crypto) {
  if (crypto->kind == RCK_VEK1) vek1_crypt_assert_ok(&crypto->c.vek1);
}

const uint8_t *relay_crypto_get_sendme_tag(relay_crypto_t *crypto,
                                           size_t *len_out) {
  *len_out = relay_crypto_sendme_tag_len(crypto);
  return crypto->kind == RCK_VEK1 ? crypto->c.vek1.sendme_digest
                                  : crypto->c.cgo.last_tag;
}

size_t relay_crypto_sendme_tag_len(const relay_crypto_t *crypto) {
  switch (crypto->kind) {
    case RCK_VEK1:
      return DIGEST_LEN;
    case RCK_CGO:
      return CGO_TAG_LEN;
  }
  vek_assert_unreached();
}

bool relay_crypt_relay_forward(relay_crypto_t *crypto, uint8_t command,
                               uint8_t *body) {
  switch (crypto->kind) {
    case RCK_VEK1:
      return vek1_crypt_relay_forward(&crypto->c.vek1, body);
    case RCK_CGO: {
      const uint8_t *tag = nullptr;
      cgo_crypt_relay_forward(crypto->c.cgo.fwd, command, body, &tag);
      // The cell is not for this relay; last_tag keeps the tag of the last cell that was
      // originated or recognised.
      if (!tag) return false;
      keep_tag(crypto, tag);
      return true;
    }
  }
  vek_assert_unreached();
}

void relay_crypt_relay_backward(relay_crypto_t *crypto, uint8_t command,
                                uint8_t *body) {
  if (crypto->kind == RCK_VEK1)
    vek1_crypt_relay_backward(&crypto->c.vek1, body);
  else
    cgo_crypt_relay_backward(crypto->c.cgo.back, command, body);
}

int relay_crypt_relay_originate(relay_crypto_t *crypto, uint8_t command,
                                uint8_t *body) {
  switch (crypto->kind) {
    case RCK_VEK1:
      vek1_crypt_relay_originate(&crypto->c.vek1, body);
      return 0;
    case RCK_CGO: {
      const uint8_t *tag = nullptr;
      cgo_crypt_relay_originate(crypto->c.cgo.back, command, body, &tag);
      vek_assert(tag);
      keep_tag(crypto, tag);
      return 0;
    }
  }
  // Reached only if kind holds neither enum value. The body is still plaintext here, so it is
  // zeroed in case a caller ignores the -1 and sends it.
  IF_BUG_ONCE(true) { memset(body, 0, RELAY_CELL_BODY_LEN); }
  return -1;
}

void relay_crypt_client_originate(relay_crypto_t *crypto, uint8_t command,
                                  uint8_t *body) {
  if (crypto->kind == RCK_VEK1) {
    vek1_crypt_client_originate(&crypto->c.vek1, body);
    return;
  }
  // This tag points into the body, and the layers that relay_crypt_client_forward adds next change
  // those bytes, so it is copied before returning.
  const uint8_t *tag = nullptr;
  cgo_crypt_client_originate(crypto->c.cgo.fwd, command, body, &tag);
  vek_assert(tag);
  keep_tag(crypto, tag);
}

void relay_crypt_client_forward(relay_crypto_t *crypto, uint8_t command,
                                uint8_t *body) {
  if (crypto->kind == RCK_VEK1)
    vek1_crypt_client_forward(&crypto->c.vek1, body);
  else
    cgo_crypt_client_forward(crypto->c.cgo.fwd, command, body);
}

bool relay_crypt_client_backward(relay_crypto_t *crypto, uint8_t command,
                                 uint8_t *body) {
  switch (crypto->kind) {
    case RCK_VEK1:
      return vek1_crypt_client_backward(&crypto->c.vek1, body);
    case RCK_CGO: {
      const uint8_t *tag = nullptr;
      cgo_crypt_client_backward(crypto->c.cgo.back, command, body, &tag);
      // The layer stays off the body in this case too, so the caller can go on to peel the next
      // hop's layer.
      if (!tag) return false;
      keep_tag(crypto, tag);
      return true;
    }
  }
  vek_assert_unreached();
}
