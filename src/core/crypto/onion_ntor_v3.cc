/*
 * Runs the ntor v3 handshake, in which each side can send an encrypted message along with the key
 * exchange. The client derives message keys from EXP(B, x), then encrypts and MACs its message
 * into the onion skin. The relay answers in two calls: part1 checks and decrypts that message and
 * leaves a state, and part2 uses the state to build the reply and the keys, so the caller can
 * choose its answer in between. The client's last step repeats part2's derivation from its own
 * state. Both ends must pass the same verification string throughout, or the MACs will not match.
 */
#include "core/crypto/onion_ntor_v3.h"

#include <cstring>

#include "core/crypto/byte_writer.h"
#include "core/crypto/onion_labels.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr size_t kNtorV3KeyLen = CURVE25519_PUBKEY_LEN;
// In bytes, matching the 256 bits that aes256_copy asks for.
constexpr size_t kEncKeyLen = 32;

// The hashes of the handshake absorb labels, ENCAP'd strings (an 8-byte
// big-endian length, then the bytes) and plain bytes. One absorber serves
// SHA3-256 and SHAKE256 alike.
template <typename Add>
struct absorber_t {
  // The sink, called as add(pointer, length). Its type is deduced from the lambda given in sha3 or
  // shake.
  Add add;
  // Adds no length, so it suits fields of fixed size or a variable field that ends the input.
  // Elsewhere a variable field needs encap, or two different splits of the same bytes would hash
  // alike.
  void bytes(const uint8_t *p, size_t n) { add(p, n); }
  template <size_t N>
  void bytes(const std::array<uint8_t, N> &label) {
    add(label.data(), N);
  }
  void encap(const uint8_t *p, size_t n) {
    uint8_t len[8];
    // Most significant byte first: n = 300 gives six zero bytes, then 1 and 44. Widening to 64
    // bits first keeps the shift by 56 defined where size_t has 32 bits.
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(uint64_t(n) >> (56 - 8 * i));
    add(len, sizeof(len));
    add(p, n);
  }
  template <size_t N>
  void encap(const std::array<uint8_t, N> &label) {
    encap(label.data(), N);
  }
};

// SHA3-256 of what FILL absorbs, into OUT (32 bytes).
template <typename Fill>
void sha3(uint8_t *out, Fill fill) {
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA3_256);
  absorber_t a{[d](const uint8_t *p, size_t n) {
    crypto_digest_add_bytes(d, reinterpret_cast<const char *>(p), n);
  }};
  // Absorbing has to be complete before the digest is read on the next line; FILL only borrows the
  // absorber and must not keep it.
  fill(a);
  crypto_digest_get_digest(d, reinterpret_cast<char *>(out), DIGEST256_LEN);
  crypto_digest_free(d);
}

// A SHAKE256 stream of what FILL absorbs; the caller squeezes and frees.
template <typename Fill>
crypto_xof_t *shake(Fill fill) {
  crypto_xof_t *x = crypto_xof_new();
  absorber_t a{[x](const uint8_t *p, size_t n) {
    crypto_xof_add_bytes(x, p, n);
  }};
  fill(a);
  // Returned with all input absorbed. Successive squeezes continue one stream, so their order and
  // sizes decide which bytes each caller gets.
  return x;
}

// A new buffer holding IN under AES-256-CTR with KEY and a zero counter.
uint8_t *aes256_copy(const uint8_t *key, const uint8_t *in, size_t len) {
  // An empty input still gets a one-byte buffer, so callers handle and free the result the same
  // way for every length.
  auto *out = static_cast<uint8_t *>(vek_malloc(len ? len : 1));
  if (len) memcpy(out, in, len);
  crypto_cipher_t *c =
      crypto_cipher_new_with_bits(reinterpret_cast<const char *>(key), 256);
  // CTR mode XORs a keystream, so this one function both encrypts and decrypts. As the counter
  // starts at zero each time, a key used for two different texts would repeat the keystream; the
  // keys here therefore depend on an ephemeral secret that must be new for each handshake.
  crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(out), len);
  crypto_cipher_free(c);
  return out;
}

void wipe_and_free(uint8_t *&buf, size_t len) {
  // The buffer may hold plaintext, so it is overwritten before release; len must be the number of
  // bytes in use.
  if (buf) memwipe(buf, 0, len);
  vek_free(buf);
}

// ENC_KEY and MAC_KEY of the client's message.
void message_keys(const uint8_t *shared, const uint8_t *id, const uint8_t *x,
                  const uint8_t *b, const uint8_t *ver, size_t ver_len,
                  uint8_t *enc_key, uint8_t *mac_key) {
  crypto_xof_t *xof = shake([&](auto &a) {
    a.encap(NTOR3_T_MSGKDF);
    a.bytes(shared, kNtorV3KeyLen);
    a.bytes(id, NTOR3_ID_LEN);
    a.bytes(x, kNtorV3KeyLen);
    a.bytes(b, kNtorV3KeyLen);
    a.bytes(NTOR3_PROTOID);
    a.encap(ver, ver_len);
  });
  // Bytes 0 to 31 of the stream become the encryption key and bytes 32 to 63 the MAC key. Swapping
  // the two squeezes would swap the keys.
  crypto_xof_squeeze_bytes(xof, enc_key, kEncKeyLen);
  crypto_xof_squeeze_bytes(xof, mac_key, DIGEST256_LEN);
  crypto_xof_free(xof);
}

void message_mac(const uint8_t *mac_key, const uint8_t *id, const uint8_t *b,
                 const uint8_t *x, const uint8_t *enc, size_t enc_len,
                 uint8_t *out) {
  // The MAC covers the ciphertext, not the plaintext, so the relay can check it without trusting
  // the decryption. The ciphertext comes last and so needs no length prefix.
  sha3(out, [&](auto &a) {
    a.encap(NTOR3_T_MSGMAC);
    a.encap(mac_key, DIGEST256_LEN);
    a.bytes(id, NTOR3_ID_LEN);
    a.bytes(b, kNtorV3KeyLen);
    a.bytes(x, kNtorV3KeyLen);
    a.bytes(enc, enc_len);
  });
}

// What both ends derive once Y is known.
struct final_keys_t {
  // Goes into auth_mac, which is how AUTH comes to depend on both shared secrets.
  uint8_t verify[DIGEST256_LEN];
  // Encrypts the relay's message; the client's message uses a separate key from message_keys.
  uint8_t enc_key[kEncKeyLen];
};

// KEY_SEED and VERIFY over XY | XB | ID | B | X | Y | PROTOID3 | ENCAP(VER),
// then ENC_KEY and KEYS_LEN bytes of key material from KEY_SEED.
void final_keys(const uint8_t *xy, const uint8_t *xb, const uint8_t *id,
                const uint8_t *b, const uint8_t *x, const uint8_t *y,
                const uint8_t *ver, size_t ver_len, final_keys_t *out,
                uint8_t *keys_out, size_t keys_len) {
  // Shared by the two hashes below so that they differ only in their label, which keeps KEY_SEED
  // and VERIFY independent. It is generic because each sha3 instantiation has its own absorber
  // type.
  auto input = [&](auto &a) {
    a.bytes(xy, kNtorV3KeyLen);
    a.bytes(xb, kNtorV3KeyLen);
    a.bytes(id, NTOR3_ID_LEN);
    a.bytes(b, kNtorV3KeyLen);
    a.bytes(x, kNtorV3KeyLen);
    a.bytes(y, kNtorV3KeyLen);
    a.bytes(NTOR3_PROTOID);
    a.encap(ver, ver_len);
  };
  uint8_t key_seed[DIGEST256_LEN];
  sha3(key_seed, [&](auto &a) {
    a.encap(NTOR3_T_KEY_SEED);
    input(a);
  });
  sha3(out->verify, [&](auto &a) {
    a.encap(NTOR3_T_VERIFY);
    input(a);
  });
  crypto_xof_t *xof = shake([&](auto &a) {
    a.encap(NTOR3_T_FINAL);
    a.bytes(key_seed, sizeof(key_seed));
  });
  // The encryption key is squeezed first, so it does not change with keys_len; the caller's key
  // material starts at byte 32 of the stream.
  crypto_xof_squeeze_bytes(xof, out->enc_key, kEncKeyLen);
  crypto_xof_squeeze_bytes(xof, keys_out, keys_len);
  crypto_xof_free(xof);
  memwipe(key_seed, 0, sizeof(key_seed));
}

void auth_mac(const uint8_t *verify, const uint8_t *id, const uint8_t *b,
              const uint8_t *y, const uint8_t *x, const uint8_t *msg_mac,
              const uint8_t *enc, size_t enc_len, uint8_t *out) {
  // Including the client's MSG_MAC ties the reply to that exact onion skin. The ciphertext is
  // encapsulated because more fields follow it, unlike in message_mac.
  sha3(out, [&](auto &a) {
    a.encap(NTOR3_T_AUTH);
    a.bytes(verify, DIGEST256_LEN);
    a.bytes(id, NTOR3_ID_LEN);
    a.bytes(b, kNtorV3KeyLen);
    a.bytes(y, kNtorV3KeyLen);
    a.bytes(x, kNtorV3KeyLen);
    a.bytes(msg_mac, NTOR3_MAC_LEN);
    a.encap(enc, enc_len);
    a.bytes(NTOR3_PROTOID);
    a.bytes(NTOR_SERVER);
  });
}

}  // namespace

int onion_skin_ntor3_create(const uint8_t *relay_id,
                            const curve25519_public_key_t *relay_key,
                            const uint8_t *ver, size_t ver_len,
                            const uint8_t *message, size_t message_len,
                            ntor3_handshake_state_t **state_out,
                            uint8_t **onion_skin_out,
                            size_t *onion_skin_len_out) {
  curve25519_secret_key_t x;
  // Without a secret key nothing is built and the output pointers stay untouched.
  if (BUG(curve25519_secret_key_generate(&x, 0) < 0)) return -1;
  const int r = onion_skin_ntor3_create_nokeygen(
      &x, relay_id, relay_key, ver, ver_len, message, message_len, state_out,
      onion_skin_out, onion_skin_len_out);
  memwipe(&x, 0, sizeof(x));
  return r;
}

int onion_skin_ntor3_create_nokeygen(
    const curve25519_secret_key_t *x, const uint8_t *relay_id,
    const curve25519_public_key_t *relay_key, const uint8_t *ver,
    size_t ver_len, const uint8_t *message, size_t message_len,
    ntor3_handshake_state_t **state_out, uint8_t **onion_skin_out,
    size_t *onion_skin_len_out) {
  auto *st = vek_new_zero<ntor3_handshake_state_t>();
  st->client_sec = *x;
  curve25519_public_key_generate(&st->client_pub, x);
  memcpy(st->relay_id, relay_id, NTOR3_ID_LEN);
  st->relay_key = *relay_key;
  // Kept in the state because the final derivation needs the same value, so the client does not
  // compute it again when the reply arrives.
  curve25519_handshake(st->bx, x, relay_key);
  // X25519 gives all zeros for a low-order relay key. A message encrypted under that result would
  // be readable by anyone, so no skin is made.
  if (safe_mem_is_zero(st->bx, sizeof(st->bx))) {
    ntor3_handshake_state_free(st);
    return -1;
  }

  uint8_t enc_key[kEncKeyLen];
  uint8_t mac_key[DIGEST256_LEN];
  message_keys(st->bx, relay_id, st->client_pub.public_key,
               relay_key->public_key, ver, ver_len, enc_key, mac_key);
  uint8_t *enc = aes256_copy(enc_key, message, message_len);
  // Stored as well as sent: the client feeds it to auth_mac when it checks the reply.
  message_mac(mac_key, relay_id, relay_key->public_key,
              st->client_pub.public_key, enc, message_len, st->msg_mac);

  // A 10-byte message gives 128 + 10 = 138 bytes: ID, B and X fill the first 96, the ciphertext
  // the next 10 and the MAC the last 32.
  const size_t len = NTOR3_ONIONSKIN_OVERHEAD + message_len;
  auto *skin = static_cast<uint8_t *>(vek_malloc(len));
  byte_writer_t w{skin, skin + len};
  w.push(relay_id, NTOR3_ID_LEN);
  w.push(relay_key->public_key, kNtorV3KeyLen);
  w.push(st->client_pub.public_key, kNtorV3KeyLen);
  w.push(enc, message_len);
  w.push(st->msg_mac, NTOR3_MAC_LEN);
  vek_assert(w.full());

  memwipe(enc_key, 0, sizeof(enc_key));
  memwipe(mac_key, 0, sizeof(mac_key));
  wipe_and_free(enc, message_len);
  *state_out = st;
  *onion_skin_out = skin;
  *onion_skin_len_out = len;
  return 0;
}

int onion_skin_ntor3_server_handshake_part1(
    const dimap_t *key_map, const curve25519_keypair_t *dummy_keypair,
    const uint8_t *my_id, const uint8_t *onion_skin, size_t onion_skin_len,
    const uint8_t *ver, size_t ver_len, uint8_t **message_out,
    size_t *message_len_out, ntor3_server_handshake_state_t **state_out) {
  // Keeps the subtraction for enc_len from wrapping around. A length of exactly 128 is valid and
  // means an empty message.
  if (onion_skin_len < NTOR3_ONIONSKIN_OVERHEAD) return -1;
  const uint8_t *id = onion_skin;
  const uint8_t *b = id + NTOR3_ID_LEN;
  const uint8_t *x = b + kNtorV3KeyLen;
  const uint8_t *enc = x + kNtorV3KeyLen;
  const size_t enc_len = onion_skin_len - NTOR3_ONIONSKIN_OVERHEAD;
  const uint8_t *their_mac = enc + enc_len;

  // Only recorded here; the result is applied at the end, after the same curve, MAC and decryption
  // steps as for a matching identity.
  const bool id_ok = vek_memeq(id, my_id, NTOR3_ID_LEN);
  const auto *keypair = static_cast<const curve25519_keypair_t *>(
      dimap_search(key_map, b,
                   const_cast<curve25519_keypair_t *>(dummy_keypair)));
  // A key missing from the map falls back to dummy_keypair, so the caller must supply one; ntor's
  // relay side returns -1 for a null pair instead.
  vek_assert(keypair);

  auto *st = vek_new_zero<ntor3_server_handshake_state_t>();
  memcpy(st->my_id, my_id, NTOR3_ID_LEN);
  // The public half of the pair actually used. For the dummy pair it differs from the B in the
  // skin, so the derived keys differ and the MAC check below fails.
  st->my_key = keypair->pubkey;
  memcpy(st->client_key.public_key, x, kNtorV3KeyLen);
  memcpy(st->msg_mac, their_mac, NTOR3_MAC_LEN);
  curve25519_handshake(st->xb, &keypair->seckey, &st->client_key);
  const bool bad = safe_mem_is_zero(st->xb, sizeof(st->xb)) || !id_ok;

  uint8_t enc_key[kEncKeyLen];
  uint8_t mac_key[DIGEST256_LEN];
  uint8_t computed_mac[NTOR3_MAC_LEN];
  message_keys(st->xb, id, x, st->my_key.public_key, ver, ver_len, enc_key,
               mac_key);
  message_mac(mac_key, my_id, st->my_key.public_key, x, enc, enc_len,
              computed_mac);
  const bool mac_ok = vek_memeq(computed_mac, their_mac, NTOR3_MAC_LEN);
  // Decryption runs before the verdict is looked at, but the plaintext leaves this function only
  // if the MAC, the identity and the shared secret all passed.
  uint8_t *message = aes256_copy(enc_key, enc, enc_len);
  memwipe(enc_key, 0, sizeof(enc_key));
  memwipe(mac_key, 0, sizeof(mac_key));

  if (mac_ok && !bad) {
    *message_out = message;
    *message_len_out = enc_len;
    *state_out = st;
    return 0;
  }
  // A bad MAC, a wrong identity and a zero secret all end here with the same -1, so the caller
  // cannot tell them apart.
  wipe_and_free(message, enc_len);
  ntor3_server_handshake_state_free(st);
  return -1;
}

int onion_skin_ntor3_server_handshake_part2(
    const ntor3_server_handshake_state_t *state, const uint8_t *ver,
    size_t ver_len, const uint8_t *server_message, size_t server_message_len,
    uint8_t **reply_out, size_t *reply_len_out, uint8_t *keys_out,
    size_t keys_len) {
  curve25519_secret_key_t y;
  if (BUG(curve25519_secret_key_generate(&y, 0) < 0)) return -1;
  // The state is only read, so it still belongs to the caller, who frees it after this call.
  const int r = onion_skin_ntor3_server_handshake_part2_nokeygen(
      &y, state, ver, ver_len, server_message, server_message_len, reply_out,
      reply_len_out, keys_out, keys_len);
  memwipe(&y, 0, sizeof(y));
  return r;
}

int onion_skin_ntor3_server_handshake_part2_nokeygen(
    const curve25519_secret_key_t *y,
    const ntor3_server_handshake_state_t *state, const uint8_t *ver,
    size_t ver_len, const uint8_t *server_message, size_t server_message_len,
    uint8_t **reply_out, size_t *reply_len_out, uint8_t *keys_out,
    size_t keys_len) {
  curve25519_public_key_t y_pub;
  uint8_t xy[kNtorV3KeyLen];
  curve25519_public_key_generate(&y_pub, y);
  curve25519_handshake(xy, y, &state->client_key);
  // Remembered rather than returned at once; the reply is built in full and then discarded below.
  const bool bad = safe_mem_is_zero(xy, sizeof(xy));

  final_keys_t fk;
  final_keys(xy, state->xb, state->my_id, state->my_key.public_key,
             state->client_key.public_key, y_pub.public_key, ver, ver_len,
             &fk, keys_out, keys_len);
  uint8_t *enc = aes256_copy(fk.enc_key, server_message, server_message_len);
  uint8_t auth[DIGEST256_LEN];
  // Runs after encryption because AUTH covers the ciphertext, and uses the msg_mac that part1
  // saved from the skin.
  auth_mac(fk.verify, state->my_id, state->my_key.public_key,
           y_pub.public_key, state->client_key.public_key, state->msg_mac,
           enc, server_message_len, auth);

  const size_t len = NTOR3_REPLY_OVERHEAD + server_message_len;
  auto *reply = static_cast<uint8_t *>(vek_malloc(len));
  byte_writer_t w{reply, reply + len};
  w.push(y_pub.public_key, kNtorV3KeyLen);
  w.push(auth, sizeof(auth));
  w.push(enc, server_message_len);
  vek_assert(w.full());

  memwipe(xy, 0, sizeof(xy));
  memwipe(&fk, 0, sizeof(fk));
  wipe_and_free(enc, server_message_len);
  if (bad) {
    wipe_and_free(reply, len);
    *reply_len_out = 0;
    // final_keys has already written keys derived with the zero secret, so they are replaced with
    // random bytes.
    crypto_rand(reinterpret_cast<char *>(keys_out), keys_len);
    return -1;
  }
  *reply_out = reply;
  *reply_len_out = len;
  return 0;
}

int onion_ntor3_client_handshake(const ntor3_handshake_state_t *state,
                                 const uint8_t *reply, size_t reply_len,
                                 const uint8_t *ver, size_t ver_len,
                                 uint8_t *keys_out, size_t keys_len,
                                 uint8_t **server_message_out,
                                 size_t *server_message_len_out) {
  // Guards the enc_len subtraction below; a reply of exactly 64 bytes carries an empty message.
  if (reply_len < NTOR3_REPLY_OVERHEAD) {
    crypto_rand(reinterpret_cast<char *>(keys_out), keys_len);
    return -1;
  }
  curve25519_public_key_t y_pub;
  memcpy(y_pub.public_key, reply, kNtorV3KeyLen);
  const uint8_t *auth = reply + kNtorV3KeyLen;
  const uint8_t *enc = auth + DIGEST256_LEN;
  const size_t enc_len = reply_len - NTOR3_REPLY_OVERHEAD;

  uint8_t yx[kNtorV3KeyLen];
  curve25519_handshake(yx, &state->client_sec, &y_pub);
  const bool bad = safe_mem_is_zero(yx, sizeof(yx));

  final_keys_t fk;
  uint8_t expected[DIGEST256_LEN];
  // Argument roles mirror part2: yx equals the relay's xy, and the saved bx equals its xb.
  final_keys(yx, state->bx, state->relay_id, state->relay_key.public_key,
             state->client_pub.public_key, y_pub.public_key, ver, ver_len,
             &fk, keys_out, keys_len);
  auth_mac(fk.verify, state->relay_id, state->relay_key.public_key,
           y_pub.public_key, state->client_pub.public_key, state->msg_mac, enc,
           enc_len, expected);
  const bool good = vek_memeq(expected, auth, DIGEST256_LEN);
  uint8_t *message = aes256_copy(fk.enc_key, enc, enc_len);
  memwipe(yx, 0, sizeof(yx));
  memwipe(&fk, 0, sizeof(fk));

  if (good && !bad) {
    *server_message_out = message;
    *server_message_len_out = enc_len;
    return 0;
  }
  wipe_and_free(message, enc_len);
  *server_message_len_out = 0;
  // Replaces the keys final_keys derived, so a caller that overlooks the -1 holds random bytes and
  // not keys from an unauthenticated reply.
  crypto_rand(reinterpret_cast<char *>(keys_out), keys_len);
  return -1;
}

void ntor3_handshake_state_free_(ntor3_handshake_state_t *state) {
  if (!state) return;
  // Covers the client's secret x and the cached EXP(B, x).
  memwipe(state, 0, sizeof(*state));
  vek_free(state);
}

void ntor3_server_handshake_state_free_(ntor3_server_handshake_state_t *state) {
  if (!state) return;
  // The state has no private onion key, but its EXP(X, b) is secret and is wiped here.
  memwipe(state, 0, sizeof(*state));
  vek_free(state);
}
