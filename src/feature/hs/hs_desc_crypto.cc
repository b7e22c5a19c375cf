// Layer cryptography of descriptors: key, IV and MAC derivation,
// AES-256-CTR with a SHA3-256 MAC, the zero fill of the superencrypted
// plaintext, and the client-authorization entries that carry the
// descriptor cookie.
#include <cstring>

#include "feature/hs/hs_desc_internal.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

constexpr size_t kKeyLen = 32, kIvLen = 16, kMacKeyLen = 32;
// 32 + 16 + 32 = 80 bytes, cut up by offset: the cipher key at 0, the IV at 32 and the MAC key at
// 48. Both layer functions rely on this order.
constexpr size_t kKeysLen = kKeyLen + kIvLen + kMacKeyLen;

// Fills from the last byte backwards, giving big-endian order whatever the host uses: 258 ends in
// the bytes 01 02 after six zeros.
void put_be64(uint8_t *out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8)
    out[i] = uint8_t(v & 0xff);
}

// Key | IV | MAC key of one layer for SALT (80 bytes into KEYS_OUT).
void build_secret_key_iv_mac(const hs_descriptor_t *desc, hs_desc_layer layer,
                             const uint8_t *cookie, const uint8_t *salt,
                             uint8_t *keys_out) {
  // Sized for the longest case, with a cookie; off counts what is really filled, and only that
  // much is hashed.
  uint8_t input[ED25519_PUBKEY_LEN + HS_DESC_DESCRIPTOR_COOKIE_LEN +
                sizeof(hs_subcredential_t) + 8];
  size_t off = 0;
  memcpy(input, desc->plaintext_data.blinded_pubkey.pubkey,
         ED25519_PUBKEY_LEN);
  off += ED25519_PUBKEY_LEN;
  // The cookie counts only for the encrypted layer and is ignored for the superencrypted one. When
  // it is null its place is left out, not filled with zeros, so the following parts move up.
  if (layer == hs_desc_layer::encrypted && cookie) {
    memcpy(input + off, cookie, HS_DESC_DESCRIPTOR_COOKIE_LEN);
    off += HS_DESC_DESCRIPTOR_COOKIE_LEN;
  }
  memcpy(input + off, desc->subcredential.subcred,
         sizeof(desc->subcredential.subcred));
  off += sizeof(desc->subcredential.subcred);
  // With the revision counter in the input, each revision gets other keys. The blinded key,
  // subcredential and counter must therefore be set in desc before either layer function is
  // called.
  put_be64(input + off, desc->plaintext_data.revision_counter);
  off += 8;
  // The label is what keeps the two layers apart: without a cookie, the rest of the input is built
  // the same way for both.
  const char *label = layer == hs_desc_layer::superencrypted
                          ? kHsDescSuperencLabel
                          : kHsDescEncLabel;
  crypto_xof_t *xof = crypto_xof_new();
  // The order of input, salt and label is part of the format; changing it yields keys the other
  // side cannot derive. The label goes in without its terminating NUL.
  crypto_xof_add_bytes(xof, input, off);
  crypto_xof_add_bytes(xof, salt, HS_DESC_ENCRYPTED_SALT_LEN);
  crypto_xof_add_bytes(xof, reinterpret_cast<const uint8_t *>(label),
                       strlen(label));
  crypto_xof_squeeze_bytes(xof, keys_out, kKeysLen);
  crypto_xof_free(xof);
  memwipe(input, 0, sizeof(input));
}

// SHA3-256(be64(32) | MAC key | be64(16) | salt | ciphertext).
void build_mac(const uint8_t *mac_key, const uint8_t *salt,
               const uint8_t *ct, size_t ct_len, uint8_t *mac_out) {
  // Holds only the part from be64(16) onwards. The MAC key and its length are put in front by
  // crypto_mac_sha3_256, so adding them here would count them twice.
  std::string msg(8 + HS_DESC_ENCRYPTED_SALT_LEN + ct_len, '\0');
  auto *m = reinterpret_cast<uint8_t *>(msg.data());
  put_be64(m, HS_DESC_ENCRYPTED_SALT_LEN);
  memcpy(m + 8, salt, HS_DESC_ENCRYPTED_SALT_LEN);
  if (ct_len)
    memcpy(m + 8 + HS_DESC_ENCRYPTED_SALT_LEN, ct, ct_len);
  crypto_mac_sha3_256(mac_out, DIGEST256_MAC_LEN, mac_key, kMacKeyLen, m,
                      msg.size());
}

// Counter mode XORs a key stream into the buffer, so the same call both encrypts and decrypts, in
// place and without changing the length.
void aes256_ctr(const uint8_t *key, const uint8_t *iv, uint8_t *buf,
                size_t len) {
  if (!len)
    return;
  crypto_cipher_t *cipher = crypto_cipher_new_with_iv_and_bits(key, iv, 256);
  crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(buf), len);
  crypto_cipher_free(cipher);
}

// Client id (8) | cookie key (32) from SHAKE256(subcredential | SEED).
void build_client_keys(const hs_subcredential_t *subcred, const uint8_t *seed,
                       uint8_t *out) {
  // Used by the service when it builds an entry and by the client when it looks for its own; both
  // must feed the same bytes in the same order to get the same id and key.
  crypto_xof_t *xof = crypto_xof_new();
  crypto_xof_add_bytes(xof, subcred->subcred, sizeof(subcred->subcred));
  crypto_xof_add_bytes(xof, seed, CURVE25519_OUTPUT_LEN);
  crypto_xof_squeeze_bytes(xof, out,
                           HS_DESC_CLIENT_ID_LEN + HS_DESC_COOKIE_KEY_LEN);
  crypto_xof_free(xof);
}

}  // namespace

size_t hs_desc_padded_plaintext_length(size_t len) {
  const size_t m = HS_DESC_SUPERENC_PLAINTEXT_PAD_MULTIPLE;
  // Rounds up to a multiple of m: a length of m stays m, m + 1 becomes 2m. Zero is a special case
  // because the formula would give 0, and even an empty plaintext is to fill one whole unit.
  return len == 0 ? m : ((len + m - 1) / m) * m;
}

// Returns salt, ciphertext and MAC in one string, the layout hs_desc_decrypt_layer takes apart.
// Only the superencrypted layer gets the zero fill; the encrypted layer keeps its exact length.
std::string hs_desc_encrypt_layer(const hs_descriptor_t *desc,
                                  hs_desc_layer layer,
                                  const uint8_t *descriptor_cookie,
                                  std::string_view plaintext) {
  vek_assert(desc);
  std::string body(plaintext);
  if (layer == hs_desc_layer::superencrypted)
    body.resize(hs_desc_padded_plaintext_length(plaintext.size()), '\0');
  std::string blob(HS_DESC_ENCRYPTED_SALT_LEN + body.size() +
                       DIGEST256_MAC_LEN,
                   '\0');
  auto *b = reinterpret_cast<uint8_t *>(blob.data());
  // The salt has to be in place before the keys are derived, as they depend on it. A fresh one per
  // call gives a new key and IV, so the counter-mode key stream is not repeated across calls.
  crypto_strongest_rand(b, HS_DESC_ENCRYPTED_SALT_LEN);
  uint8_t keys[kKeysLen];
  build_secret_key_iv_mac(desc, layer, descriptor_cookie, b, keys);
  uint8_t *ct = b + HS_DESC_ENCRYPTED_SALT_LEN;
  memcpy(ct, body.data(), body.size());
  aes256_ctr(keys, keys + kKeyLen, ct, body.size());
  // Computed over the ciphertext, so it must follow the encryption. It is written straight behind
  // it, in the space reserved at the end of blob.
  build_mac(keys + kKeyLen + kIvLen, b, ct, body.size(), ct + body.size());
  memwipe(keys, 0, sizeof(keys));
  memwipe(body.data(), 0, body.size());
  return blob;
}

bool hs_desc_decrypt_layer(const hs_descriptor_t *desc, hs_desc_layer layer,
                           const uint8_t *descriptor_cookie,
                           const uint8_t *blob, size_t len,
                           std::string *plaintext_out) {
  vek_assert(desc && blob && plaintext_out);
  // A blob of exactly the minimum length has no ciphertext and is refused too. Past this check the
  // subtraction for ct_len cannot wrap and gives at least 1.
  if (len <= HS_DESC_ENCRYPTED_MIN_LEN) {
    log_warn(LD_REND,
             "Length of descriptor's encrypted data is too small. Got %lu but "
             "minimum value is %d",
             static_cast<unsigned long>(len), int(HS_DESC_ENCRYPTED_MIN_LEN));
    return false;
  }
  uint8_t keys[kKeysLen];
  build_secret_key_iv_mac(desc, layer, descriptor_cookie, blob, keys);
  const uint8_t *ct = blob + HS_DESC_ENCRYPTED_SALT_LEN;
  const size_t ct_len = len - HS_DESC_ENCRYPTED_MIN_LEN;
  uint8_t mac[DIGEST256_MAC_LEN];
  build_mac(keys + kKeyLen + kIvLen, blob, ct, ct_len, mac);
  // The MAC is compared before anything is decrypted, so a changed blob, or keys derived from a
  // wrong cookie, ends here without producing plaintext.
  if (!vek_memeq(mac, ct + ct_len, sizeof(mac))) {
    log_info(LD_REND, "Encrypted service descriptor MAC check failed");
    memwipe(keys, 0, sizeof(keys));
    return false;
  }
  std::string out(reinterpret_cast<const char *>(ct), ct_len);
  aes256_ctr(keys, keys + kKeyLen, reinterpret_cast<uint8_t *>(out.data()),
             out.size());
  memwipe(keys, 0, sizeof(keys));
  // Everything from the first NUL on is treated as fill: "abc" followed by zeros comes back as
  // "abc". The plaintext of either layer must therefore not contain a NUL of its own.
  const size_t end = out.find('\0');
  if (end != std::string::npos) {
    memwipe(out.data() + end, 0, out.size() - end);
    out.resize(end);
  }
  // A plaintext that was nothing but fill counts as a failure. plaintext_out is written only on
  // success.
  if (out.empty())
    return false;
  *plaintext_out = std::move(out);
  return true;
}

void hs_desc_build_authorized_client(
    const hs_subcredential_t *subcredential,
    const curve25519_public_key_t *client_auth_pk,
    const curve25519_secret_key_t *auth_ephemeral_sk,
    const uint8_t *descriptor_cookie, hs_desc_authorized_client_t *client_out) {
  vek_assert(subcredential && client_auth_pk && auth_ephemeral_sk &&
             descriptor_cookie && client_out);
  // This check and the three after it stop the program on an all-zero input, so callers must have
  // filled in each of these values first.
  vek_assert(!fast_mem_is_zero(reinterpret_cast<const char *>(
                                   auth_ephemeral_sk->secret_key),
                               CURVE25519_SECKEY_LEN));
  vek_assert(!fast_mem_is_zero(reinterpret_cast<const char *>(
                                   client_auth_pk->public_key),
                               CURVE25519_PUBKEY_LEN));
  vek_assert(!fast_mem_is_zero(reinterpret_cast<const char *>(
                                   descriptor_cookie),
                               HS_DESC_DESCRIPTOR_COOKIE_LEN));
  vek_assert(!fast_mem_is_zero(reinterpret_cast<const char *>(
                                   subcredential->subcred),
                               sizeof(subcredential->subcred)));
  uint8_t seed[CURVE25519_OUTPUT_LEN];
  // The client repeats this in hs_desc_find_descriptor_cookie with its own secret key and the
  // ephemeral public key. The exchange gives both sides the same seed without sending it.
  curve25519_handshake(seed, auth_ephemeral_sk, client_auth_pk);
  uint8_t keys[HS_DESC_CLIENT_ID_LEN + HS_DESC_COOKIE_KEY_LEN];
  build_client_keys(subcredential, seed, keys);
  memcpy(client_out->client_id, keys, HS_DESC_CLIENT_ID_LEN);
  // The IV must be filled before aes256_ctr reads it below; it travels in the entry so that the
  // client can undo the encryption.
  crypto_strongest_rand(client_out->iv, sizeof(client_out->iv));
  // The plain cookie sits in the output only until the next call encrypts it in place.
  memcpy(client_out->encrypted_cookie, descriptor_cookie,
         HS_DESC_ENCRYPTED_COOKIE_LEN);
  aes256_ctr(keys + HS_DESC_CLIENT_ID_LEN, client_out->iv,
             client_out->encrypted_cookie, HS_DESC_ENCRYPTED_COOKIE_LEN);
  memwipe(seed, 0, sizeof(seed));
  memwipe(keys, 0, sizeof(keys));
}

// Random bytes fill the same three fields as in a real entry, so the two have the same form. The
// entry is allocated here and belongs to the caller.
hs_desc_authorized_client_t *hs_desc_build_fake_authorized_client(void) {
  auto *client = static_cast<hs_desc_authorized_client_t *>(
      vek_malloc_zero(sizeof(hs_desc_authorized_client_t)));
  crypto_rand(reinterpret_cast<char *>(client->client_id),
              sizeof(client->client_id));
  crypto_rand(reinterpret_cast<char *>(client->iv), sizeof(client->iv));
  crypto_rand(reinterpret_cast<char *>(client->encrypted_cookie),
              sizeof(client->encrypted_cookie));
  return client;
}

bool hs_desc_find_descriptor_cookie(const hs_descriptor_t *desc,
                                    const curve25519_secret_key_t *client_sk,
                                    uint8_t *cookie_out) {
  const hs_desc_superencrypted_data_t &sup = desc->superencrypted_data;
  // Without a usable ephemeral key there is nothing to do the exchange with, and without a client
  // list nothing to search. cookie_out is untouched whenever the result is false.
  if (!curve25519_public_key_is_ok(&sup.auth_ephemeral_pubkey) ||
      !sup.clients)
    return false;
  if (BUG(safe_mem_is_zero(client_sk->secret_key, CURVE25519_SECKEY_LEN)))
    return false;
  uint8_t seed[CURVE25519_OUTPUT_LEN];
  curve25519_handshake(seed, client_sk, &sup.auth_ephemeral_pubkey);
  uint8_t keys[HS_DESC_CLIENT_ID_LEN + HS_DESC_COOKIE_KEY_LEN];
  build_client_keys(&desc->subcredential, seed, keys);
  bool found = false;
  // One exchange serves the whole list: the derived id is compared with each entry, and only the
  // first match is decrypted.
  for (int i = 0; i < smartlist_len(sup.clients) && !found; ++i) {
    auto *client =
        static_cast<const hs_desc_authorized_client_t *>(
            smartlist_get(sup.clients, i));
    if (!vek_memeq(client->client_id, keys, HS_DESC_CLIENT_ID_LEN))
      continue;
    memcpy(cookie_out, client->encrypted_cookie,
           HS_DESC_DESCRIPTOR_COOKIE_LEN);
    aes256_ctr(keys + HS_DESC_CLIENT_ID_LEN, client->iv, cookie_out,
               HS_DESC_DESCRIPTOR_COOKIE_LEN);
    // Ends the loop through its condition and not by returning, so the seed and keys are wiped
    // whether or not an entry matched.
    found = true;
  }
  memwipe(seed, 0, sizeof(seed));
  memwipe(keys, 0, sizeof(keys));
  return found;
}
