// ntor and ntor v3 recomputed from their formulas with other primitives
// (libsodium's X25519, OpenSSL's HMAC, HKDF, SHA3-256, SHAKE256 and AES),
// with the client secret x and the relay key b the private keys of RFC 7748
// section 6.1, so EXP(B, x) is the published shared secret.
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/crypto/evp_reference.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_ntor_v3.h"
#include "core/crypto/onion_test_keys.h"
#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/malloc/malloc.h"

namespace {

using evp_ref::bytes;
using evp_ref::cat;
using evp_ref::encap;
using evp_ref::of;
using evp_ref::slice;
using namespace onion_test;

TEST(NtorVectors, TheRfcKeysGiveThePublishedSecret) {
  EXPECT_EQ(hex_of(rfc_shared()),
            crypt_test::hex(x25519(rfc_alice_secret(), rfc_bob_public())));
  EXPECT_EQ(hex_of(rfc_alice_public()),
            crypt_test::hex(x25519_base(rfc_alice_secret())));
}

TEST(Ntor, MatchesTheFormulas) {
  relay_keys relay;
  const bytes id = relay.rsa_id();
  const curve25519_secret_key_t x = secret_of(rfc_alice_secret());
  const curve25519_secret_key_t y = secret_of(fixed_y());
  const curve25519_public_key_t b_pub = public_of(rfc_bob_public());

  ntor_handshake_state_t *st = nullptr;
  uint8_t skin[NTOR_ONIONSKIN_LEN];
  ASSERT_EQ(0, onion_skin_ntor_create_nokeygen(id.data(), &b_pub, &x, &st, skin));
  EXPECT_EQ(crypt_test::hex(cat({id, rfc_bob_public(), rfc_alice_public()})),
            crypt_test::hex(skin, sizeof(skin)));

  constexpr size_t kKeys = 92;
  uint8_t reply[NTOR_REPLY_LEN], server_keys[kKeys], client_keys[kKeys];
  ASSERT_EQ(0, onion_skin_ntor_server_handshake_nokeygen(
                   skin, relay.keys->ntor_key_map, relay.keys->dummy_keypair,
                   id.data(), &y, reply, server_keys, kKeys));

  const bytes y_pub = x25519_base(fixed_y());
  const bytes secret_input =
      cat({x25519(fixed_y(), rfc_alice_public()), rfc_shared(), id,
           rfc_bob_public(), rfc_alice_public(), y_pub, of(NTOR_PROTOID)});
  const bytes verify = evp_ref::hmac_sha256(of(NTOR_T_VERIFY), secret_input);
  const bytes auth = evp_ref::hmac_sha256(
      of(NTOR_T_MAC), cat({verify, id, rfc_bob_public(), y_pub,
                           rfc_alice_public(), of(NTOR_PROTOID),
                           of(NTOR_SERVER)}));
  const bytes keys = evp_ref::hkdf_sha256(secret_input, of(NTOR_T_KEY),
                                          of(NTOR_M_EXPAND), kKeys);
  EXPECT_EQ(crypt_test::hex(cat({y_pub, auth})),
            crypt_test::hex(reply, sizeof(reply)));
  EXPECT_EQ(crypt_test::hex(keys), crypt_test::hex(server_keys, kKeys));

  const char *msg = "unset";
  ASSERT_EQ(0, onion_skin_ntor_client_handshake(st, reply, client_keys, kKeys,
                                                &msg));
  EXPECT_EQ(crypt_test::hex(keys), crypt_test::hex(client_keys, kKeys));
  ntor_handshake_state_free(st);
  EXPECT_EQ(nullptr, st);
}

TEST(Ntor3, MatchesTheFormulas) {
  relay_keys relay;
  const bytes id = relay.ed_id();
  const bytes ver = of(NTOR3_CIRC_VERIFICATION);
  const bytes message = evp_ref::from_str("client asks");
  const bytes answer = evp_ref::from_str("relay answers at length");
  const curve25519_secret_key_t x = secret_of(rfc_alice_secret());
  const curve25519_secret_key_t y = secret_of(fixed_y());
  const curve25519_public_key_t b_pub = public_of(rfc_bob_public());

  ntor3_handshake_state_t *client = nullptr;
  uint8_t *skin = nullptr;
  size_t skin_len = 0;
  ASSERT_EQ(0, onion_skin_ntor3_create_nokeygen(
                   &x, id.data(), &b_pub, ver.data(), ver.size(),
                   message.data(), message.size(), &client, &skin, &skin_len));

  const bytes kdf = evp_ref::shake256(
      cat({encap(of(NTOR3_T_MSGKDF)), rfc_shared(), id, rfc_alice_public(),
           rfc_bob_public(), of(NTOR3_PROTOID), encap(ver)}),
      64);
  const bytes enc = evp_ref::aes_ctr(slice(kdf, 0, 32), message);
  const bytes mac = evp_ref::sha3_256(
      cat({encap(of(NTOR3_T_MSGMAC)), encap(slice(kdf, 32, 32)), id,
           rfc_bob_public(), rfc_alice_public(), enc}));
  EXPECT_EQ(crypt_test::hex(cat({id, rfc_bob_public(), rfc_alice_public(),
                                  enc, mac})),
            crypt_test::hex(skin, skin_len));

  uint8_t *got_message = nullptr;
  size_t got_message_len = 0;
  ntor3_server_handshake_state_t *server = nullptr;
  ASSERT_EQ(0, onion_skin_ntor3_server_handshake_part1(
                   relay.keys->ntor_key_map, relay.keys->dummy_keypair,
                   id.data(), skin, skin_len, ver.data(), ver.size(),
                   &got_message, &got_message_len, &server));
  EXPECT_EQ(crypt_test::hex(message),
            crypt_test::hex(got_message, got_message_len));

  constexpr size_t kKeys = 180;
  uint8_t server_keys[kKeys], client_keys[kKeys];
  uint8_t *reply = nullptr;
  size_t reply_len = 0;
  ASSERT_EQ(0, onion_skin_ntor3_server_handshake_part2_nokeygen(
                   &y, server, ver.data(), ver.size(), answer.data(),
                   answer.size(), &reply, &reply_len, server_keys, kKeys));

  const bytes y_pub = x25519_base(fixed_y());
  const bytes input =
      cat({x25519(fixed_y(), rfc_alice_public()), rfc_shared(), id,
           rfc_bob_public(), rfc_alice_public(), y_pub, of(NTOR3_PROTOID),
           encap(ver)});
  const bytes seed = evp_ref::sha3_256(cat({encap(of(NTOR3_T_KEY_SEED)), input}));
  const bytes verify = evp_ref::sha3_256(cat({encap(of(NTOR3_T_VERIFY)), input}));
  const bytes stream =
      evp_ref::shake256(cat({encap(of(NTOR3_T_FINAL)), seed}), 32 + kKeys);
  const bytes enc_answer = evp_ref::aes_ctr(slice(stream, 0, 32), answer);
  const bytes auth = evp_ref::sha3_256(
      cat({encap(of(NTOR3_T_AUTH)), verify, id, rfc_bob_public(), y_pub,
           rfc_alice_public(), mac, encap(enc_answer), of(NTOR3_PROTOID),
           of(NTOR_SERVER)}));
  EXPECT_EQ(crypt_test::hex(cat({y_pub, auth, enc_answer})),
            crypt_test::hex(reply, reply_len));
  EXPECT_EQ(crypt_test::hex(slice(stream, 32, kKeys)),
            crypt_test::hex(server_keys, kKeys));

  uint8_t *got_answer = nullptr;
  size_t got_answer_len = 0;
  ASSERT_EQ(0, onion_ntor3_client_handshake(client, reply, reply_len,
                                            ver.data(), ver.size(), client_keys,
                                            kKeys, &got_answer,
                                            &got_answer_len));
  EXPECT_EQ(crypt_test::hex(answer), crypt_test::hex(got_answer, got_answer_len));
  EXPECT_EQ(crypt_test::hex(server_keys, kKeys),
            crypt_test::hex(client_keys, kKeys));

  vek_free(skin);
  vek_free(got_message);
  vek_free(reply);
  vek_free(got_answer);
  ntor3_handshake_state_free(client);
  ntor3_server_handshake_state_free(server);
}

TEST(Ntor3, AFailedClientCheckReturnsRandomKeysAndNoMessage) {
  relay_keys relay;
  const bytes ver = of(NTOR3_CIRC_VERIFICATION);
  ntor3_handshake_state_t *client = nullptr;
  uint8_t *skin = nullptr;
  size_t skin_len = 0;
  const curve25519_public_key_t b_pub = public_of(rfc_bob_public());
  ASSERT_EQ(0, onion_skin_ntor3_create(relay.ed_id().data(), &b_pub,
                                       ver.data(), ver.size(), nullptr, 0,
                                       &client, &skin, &skin_len));
  EXPECT_EQ(NTOR3_ONIONSKIN_OVERHEAD, skin_len);
  uint8_t keys[32] = {0};
  uint8_t *msg = nullptr;
  size_t msg_len = 99;
  bytes reply(NTOR3_REPLY_OVERHEAD + 3, 0x42);
  EXPECT_EQ(-1, onion_ntor3_client_handshake(client, reply.data(), reply.size(),
                                             ver.data(), ver.size(), keys,
                                             sizeof(keys), &msg, &msg_len));
  EXPECT_EQ(nullptr, msg);
  EXPECT_EQ(0u, msg_len);
  EXPECT_FALSE(safe_mem_is_zero(keys, sizeof(keys)));
  vek_free(skin);
  ntor3_handshake_state_free(client);
}

}  // namespace
