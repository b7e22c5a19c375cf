/*
 * Adds and removes vek1 layers and tells cells for this node from cells passing through. originate
 * and recognize are two halves of one exchange: the sender hashes the body with a zero digest
 * field, writes four digest bytes there and encrypts; the receiver decrypts, zeroes the field and
 * repeats the hash. The public operations only choose the forward or backward objects. The cipher
 * advances with each cell in its direction but the digest only with cells originated or
 * recognised, so both ends must handle the same cells in the same order.
 */
#include "core/crypto/relay_crypto_vek1.h"

#include <cstring>
#include <utility>

#include "core/crypto/relay_cell_body.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

size_t vek1_key_material_len(bool is_hs_v3) {
  return is_hs_v3 ? HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN : CPATH_KEY_MATERIAL_LEN;
}

namespace {

crypto_digest_t *seeded_digest(bool is_hs_v3, const uint8_t *seed,
                               size_t len) {
  crypto_digest_t *d = is_hs_v3 ? crypto_digest256_new(DIGEST_SHA3_256)
                                : crypto_digest_new();
  // The seed goes in before any cell, so digest values depend on secret key material and not just
  // on the bodies.
  crypto_digest_add_bytes(d, reinterpret_cast<const char *>(seed), len);
  return d;
}

// Serves for both encrypting and decrypting, as counter mode XORs the same key stream either way.
// Each call uses up 509 bytes of it, so a skipped or repeated call would garble the later cells of
// that direction.
void crypt_body(crypto_cipher_t *cipher, uint8_t *body) {
  crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(body),
                              RELAY_CELL_BODY_LEN);
}

void originate(crypto_digest_t *digest, crypto_cipher_t *cipher,
               uint8_t *sendme_digest, uint8_t *body) {
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(body),
                          RELAY_CELL_BODY_LEN);
  // All 20 bytes are kept as the tag, though only the first 4 travel in the cell. With SHA3-256
  // they are the first 20 of 32.
  crypto_digest_get_digest(digest, reinterpret_cast<char *>(sendme_digest),
                           DIGEST_LEN);
  memcpy(body + RELAY_BODY_DIGEST_OFFSET, sendme_digest,
         RELAY_BODY_DIGEST_LEN);
  crypt_body(cipher, body);
}

// Removes a layer, then checks the recognized field and the digest; the
// digest is only checkpointed when the recognized field is zero, which is
// rare for cells that merely pass through.
bool recognize(crypto_digest_t *digest, crypto_cipher_t *cipher,
               uint8_t *sendme_digest, uint8_t *body) {
  // Runs before any test, so that the key stream also advances for cells that pass through.
  crypt_body(cipher, body);
  // Under further layers these two bytes look random, so both are zero in about one of 65536
  // passing cells; the digest decides those cases.
  if (body[RELAY_BODY_RECOGNIZED_OFFSET] != 0 ||
      body[RELAY_BODY_RECOGNIZED_OFFSET + 1] != 0)
    return false;

  crypto_digest_checkpoint_t saved_state;
  uint8_t saved_field[RELAY_BODY_DIGEST_LEN];
  uint8_t computed[DIGEST_LEN];
  // The running digest may count only cells for this node, and whether this is one is known only
  // after hashing it, so the state is saved first.
  crypto_digest_checkpoint(&saved_state, digest);
  memcpy(saved_field, body + RELAY_BODY_DIGEST_OFFSET, RELAY_BODY_DIGEST_LEN);
  memset(body + RELAY_BODY_DIGEST_OFFSET, 0, RELAY_BODY_DIGEST_LEN);
  crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(body),
                          RELAY_CELL_BODY_LEN);
  crypto_digest_get_digest(digest, reinterpret_cast<char *>(computed),
                           DIGEST_LEN);

  const bool match = vek_memeq(computed, saved_field, RELAY_BODY_DIGEST_LEN);
  // On a match the digest keeps this body, and the digest field stays zero in the body handed
  // back.
  if (match) {
    memcpy(sendme_digest, computed, DIGEST_LEN);
  } else {
    // Not for this node after all: the digest forgets the cell, and the four bytes go back because
    // the next layer can only be removed from the unaltered body.
    crypto_digest_restore(digest, &saved_state);
    memcpy(body + RELAY_BODY_DIGEST_OFFSET, saved_field,
           RELAY_BODY_DIGEST_LEN);
  }
  memwipe(&saved_state, 0, sizeof(saved_state));
  memwipe(computed, 0, sizeof(computed));
  return match;
}

}  // namespace

int vek1_crypt_init(vek1_crypt_t *crypto, const uint8_t *key_data,
                    size_t key_data_len, bool reverse, bool is_hs_v3) {
  vek_assert(crypto);
  vek_assert(key_data);
  // Objects already present would be overwritten below and leak.
  vek_assert(!(crypto->f_crypto || crypto->b_crypto || crypto->f_digest ||
               crypto->b_digest));
  if (is_hs_v3) {
    if (BUG(key_data_len != HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN)) return -1;
  } else {
    if (BUG(key_data_len != CPATH_KEY_MATERIAL_LEN)) return -1;
  }
  const size_t digest_len = is_hs_v3 ? DIGEST256_LEN : DIGEST_LEN;
  const size_t key_len = is_hs_v3 ? CIPHER256_KEY_LEN : CIPHER_KEY_LEN;
  const int bits = int(key_len * 8);
  const uint8_t *p = key_data;

  // Seeds lie at offsets 0 and 20 and keys at 40 and 56, ending at 72; for the onion-service hop
  // the offsets are 0, 32, 64 and 96, ending at 128.
  crypto->f_digest = seeded_digest(is_hs_v3, p, digest_len);
  p += digest_len;
  crypto->b_digest = seeded_digest(is_hs_v3, p, digest_len);
  p += digest_len;
  crypto->f_crypto =
      crypto_cipher_new_with_bits(reinterpret_cast<const char *>(p), bits);
  if (!crypto->f_crypto) {
    log_warn(LD_BUG, "Forward cipher initialization failed.");
    // Releases the digests made so far, so the caller has nothing to free after -1.
    vek1_crypt_clear(crypto);
    return -1;
  }
  p += key_len;
  crypto->b_crypto =
      crypto_cipher_new_with_bits(reinterpret_cast<const char *>(p), bits);
  if (!crypto->b_crypto) {
    log_warn(LD_BUG, "Backward cipher initialization failed.");
    vek1_crypt_clear(crypto);
    return -1;
  }
  // Both ends cut the same key data in the same order. Swapping at the service makes its forward
  // objects match the client's backward ones, so each end recognises what the other originates.
  if (reverse) {
    std::swap(crypto->f_digest, crypto->b_digest);
    std::swap(crypto->f_crypto, crypto->b_crypto);
  }
  return 0;
}

void vek1_crypt_clear(vek1_crypt_t *crypto) {
  if (BUG(!crypto)) return;
  crypto_cipher_free(crypto->f_crypto);
  crypto_cipher_free(crypto->b_crypto);
  crypto_digest_free(crypto->f_digest);
  crypto_digest_free(crypto->b_digest);
  memwipe(crypto->sendme_digest, 0, sizeof(crypto->sendme_digest));
}

void vek1_crypt_assert_ok(const vek1_crypt_t *crypto) {
  vek_assert(crypto->f_crypto);
  vek_assert(crypto->b_crypto);
  vek_assert(crypto->f_digest);
  vek_assert(crypto->b_digest);
}

void vek1_crypt_client_originate(vek1_crypt_t *crypto, uint8_t *body) {
  originate(crypto->f_digest, crypto->f_crypto, crypto->sendme_digest, body);
}

void vek1_crypt_relay_originate(vek1_crypt_t *crypto, uint8_t *body) {
  originate(crypto->b_digest, crypto->b_crypto, crypto->sendme_digest, body);
}

// Leaves the digest alone: the cell is for a later hop, and this hop will not count it either.
void vek1_crypt_client_forward(vek1_crypt_t *crypto, uint8_t *body) {
  crypt_body(crypto->f_crypto, body);
}

void vek1_crypt_relay_backward(vek1_crypt_t *crypto, uint8_t *body) {
  crypt_body(crypto->b_crypto, body);
}

bool vek1_crypt_relay_forward(vek1_crypt_t *crypto, uint8_t *body) {
  return recognize(crypto->f_digest, crypto->f_crypto, crypto->sendme_digest,
                   body);
}

// Meant to be called hop by hop: after false, this layer is off and the body is ready for the next
// hop's state.
bool vek1_crypt_client_backward(vek1_crypt_t *crypto, uint8_t *body) {
  return recognize(crypto->b_digest, crypto->b_crypto, crypto->sendme_digest,
                   body);
}
