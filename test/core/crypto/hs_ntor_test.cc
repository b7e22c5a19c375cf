// The onion-service handshake: both sides agree, the multi-subcredential
// form matches the client slot by slot, small-order keys and wrong MACs
// are refused, and every value equals a recomputation from its formula
// with other primitives (libsodium's X25519, OpenSSL's SHAKE256 and
// SHA3-256).
#include "core/crypto/hs_ntor.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "core/crypto/evp_reference.h"
#include "core/crypto/onion_labels.h"
#include "core/crypto/onion_test_keys.h"
#include "feature/hs/hs_common.h"
#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "support/log_capture.h"

namespace {

using evp_ref::bytes;
using evp_ref::cat;
using evp_ref::encap;
using evp_ref::of;
using namespace onion_test;

bytes random_bytes(size_t n) {
  bytes b(n);
  crypto_rand(reinterpret_cast<char *>(b.data()), n);
  return b;
}

// SHA3-256 over the key length, the key and the message.
bytes mac_ref(const bytes &key, const bytes &msg) {
  // The 8-byte length in front of the key fixes where the key ends and the message begins; the
  // message itself has no length. With a 32-byte key, the message starts at offset 40 of the
  // hashed input.
  return evp_ref::sha3_256(cat({encap(key), msg}));
}

// Also used on whole key structs, to compare them byte by byte with a reference or a fill pattern.
bytes bytes_of(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return bytes(b, b + n);
}

// Random keys of one introduction: the intro point's authentication key
// and encryption pair (b, B), the client's (x, X), the service's (y, Y).
struct hs_ntor_keys {
  // The raw secrets are kept beside the key pairs so that a test can redo the X25519 steps itself.
  // The authentication key is plain random bytes and not a generated key: the formulas below only
  // feed it to a hash.
  ed25519_public_key_t auth{};
  bytes b = random_bytes(32), x = random_bytes(32), y = random_bytes(32);
  curve25519_keypair_t intro{}, client{}, service{};
  hs_subcredential_t subcred{};

  hs_ntor_keys() {
    crypto_rand(reinterpret_cast<char *>(auth.pubkey), sizeof(auth.pubkey));
    crypto_rand(reinterpret_cast<char *>(subcred.subcred), 32);
    // The secrets are filled by their member initializers, which run before this body, so the
    // pairs can be built from them here.
    intro = pair(b);
    client = pair(x);
    service = pair(y);
  }
  static curve25519_keypair_t pair(const bytes &secret) {
    curve25519_keypair_t kp;
    kp.seckey = secret_of(secret);
    // The public half is calculated from the same raw secret, which keeps the pair consistent with
    // what the reference computations use.
    kp.pubkey = public_of(x25519_base(secret));
    return kp;
  }
  bytes B() const { return bytes_of(intro.pubkey.public_key, 32); }
  bytes X() const { return bytes_of(client.pubkey.public_key, 32); }
  bytes Y() const { return bytes_of(service.pubkey.public_key, 32); }
  bytes A() const { return bytes_of(auth.pubkey, 32); }
};

TEST(HsNtor, ClientAndServiceAgreeOnBothHalves) {
  // Fresh keys in each round make it unlikely that agreement depends on one lucky set of values.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    hs_ntor_keys k;
    hs_ntor_intro_cell_keys_t client_intro, service_intro;
    ASSERT_EQ(0, hs_ntor_client_get_introduce1_keys(
                     &k.auth, &k.intro.pubkey, &k.client, &k.subcred,
                     &client_intro));
    ASSERT_EQ(0, hs_ntor_service_get_introduce1_keys(
                     &k.auth, &k.intro, &k.client.pubkey, &k.subcred,
                     &service_intro));
    // Comparing the complete structs covers every derived key at once.
    EXPECT_EQ(0, memcmp(&client_intro, &service_intro, sizeof(client_intro)));

    // For the rendezvous half the service brings its second pair, and each side combines its own
    // secrets with the other side's public keys. The client must then also accept the MAC that the
    // service computed.
    hs_ntor_rend_cell_keys_t client_rend, service_rend;
    ASSERT_EQ(0, hs_ntor_service_get_rendezvous1_keys(
                     &k.auth, &k.intro, &k.service, &k.client.pubkey,
                     &service_rend));
    ASSERT_EQ(0, hs_ntor_client_get_rendezvous1_keys(
                     &k.auth, &k.client, &k.intro.pubkey, &k.service.pubkey,
                     &client_rend));
    EXPECT_EQ(0, memcmp(&client_rend, &service_rend, sizeof(client_rend)));
    EXPECT_TRUE(hs_ntor_client_rendezvous2_mac_is_good(
        &client_rend, service_rend.rend_cell_auth_mac));
  }
}

TEST(HsNtor, EachServiceSlotIsTheClientsResultForItsSubcredential) {
  hs_ntor_keys k;
  constexpr size_t n = 4;
  hs_subcredential_t subcreds[n];
  crypto_rand(reinterpret_cast<char *>(subcreds), sizeof(subcreds));
  hs_ntor_intro_cell_keys_t slots[n];
  // One call fills a slot per subcredential, all with the same key pairs, so slots can differ only
  // through their subcredential.
  ASSERT_EQ(0, hs_ntor_service_get_introduce1_keys_multi(
                   &k.auth, &k.intro, &k.client.pubkey, n, subcreds, slots));
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    hs_ntor_intro_cell_keys_t client;
    ASSERT_EQ(0, hs_ntor_client_get_introduce1_keys(
                     &k.auth, &k.intro.pubkey, &k.client, &subcreds[i],
                     &client));
    EXPECT_EQ(0, memcmp(&client, &slots[i], sizeof(client)));
    // Neighbouring slots must differ, which rules out a result that ignores the subcredential on
    // both sides.
    if (i) {
      EXPECT_NE(0, memcmp(&slots[i - 1], &slots[i], sizeof(client)));
    }
  }
}

TEST(HsNtor, AnAllZeroClientKeyFailsAndZeroesEverySlot) {
  hs_ntor_keys k;
  constexpr size_t n = 3;
  hs_subcredential_t subcreds[n];
  crypto_rand(reinterpret_cast<char *>(subcreds), sizeof(subcreds));
  hs_ntor_intro_cell_keys_t slots[n];
  // The pattern makes the later comparison meaningful: zeros can only be there if the failing call
  // wrote them.
  memset(slots, 0xAB, sizeof(slots));
  // X25519 with an all-zero public key yields an all-zero shared secret whatever the private key
  // is, so keys derived from it would not be secret.
  const curve25519_public_key_t zero{};
  EXPECT_EQ(-1, hs_ntor_service_get_introduce1_keys_multi(
                    &k.auth, &k.intro, &zero, n, subcreds, slots));
  const bytes all = bytes_of(slots, sizeof(slots));
  EXPECT_EQ(bytes(sizeof(slots), 0), all);

  hs_ntor_rend_cell_keys_t rend;
  memset(&rend, 0xAB, sizeof(rend));
  EXPECT_EQ(-1, hs_ntor_service_get_rendezvous1_keys(&k.auth, &k.intro,
                                                     &k.service, &zero, &rend));
  EXPECT_EQ(bytes(sizeof(rend), 0), bytes_of(&rend, sizeof(rend)));
}

TEST(HsNtor, EveryFlippedMacBitIsRefused) {
  hs_ntor_keys k;
  hs_ntor_rend_cell_keys_t rend;
  ASSERT_EQ(0, hs_ntor_client_get_rendezvous1_keys(
                   &k.auth, &k.client, &k.intro.pubkey, &k.service.pubkey,
                   &rend));
  for (size_t bit = 0; bit < 256; ++bit) {
    // The MAC is copied anew each time so that exactly one bit is wrong. Bit 13, for example, is
    // in byte 1 with mask 0x20. The 256 rounds cover all 32 bytes.
    uint8_t mac[32];
    memcpy(mac, rend.rend_cell_auth_mac, sizeof(mac));
    mac[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_FALSE(hs_ntor_client_rendezvous2_mac_is_good(&rend, mac)) << bit;
  }
}

TEST(HsNtor, MatchesTheFormulas) {
  hs_ntor_keys k;
  const bytes s = x25519(k.x, k.B());
  const bytes intro_input = cat(
      {s, k.A(), k.X(), k.B(), of(HS_NTOR_PROTOID),
       of(HS_NTOR_KEY_EXTRACT_LABEL), of(HS_NTOR_KEY_EXPAND_LABEL),
       bytes_of(k.subcred.subcred, 32)});
  // Five values of 32 bytes make 160, and the three labels add 128. The length check catches a
  // changed label before the digests are compared.
  ASSERT_EQ(288u, intro_input.size());
  hs_ntor_intro_cell_keys_t intro;
  ASSERT_EQ(0, hs_ntor_client_get_introduce1_keys(
                   &k.auth, &k.intro.pubkey, &k.client, &k.subcred, &intro));
  // The 64 bytes of SHAKE256 output are compared with the struct as a whole, so its fields must
  // follow one another in output order without padding.
  EXPECT_EQ(crypt_test::hex(evp_ref::shake256(intro_input, 64)),
            crypt_test::hex(bytes_of(&intro, sizeof(intro))));

  // Six 32-byte values and the 33-byte protocol label make the 225 bytes. The order counts: here
  // the client key X precedes Y, while the authentication input below has Y before X.
  const bytes rend_secret =
      cat({x25519(k.x, k.Y()), s, k.A(), k.B(), k.X(), k.Y(),
           of(HS_NTOR_PROTOID)});
  ASSERT_EQ(225u, rend_secret.size());
  // Seed and verification value come from the same secret and differ only in the label used as the
  // message.
  const bytes seed = mac_ref(rend_secret, of(HS_NTOR_KEY_EXTRACT_LABEL));
  const bytes verify = mac_ref(rend_secret, of(HS_NTOR_VERIFY_LABEL));
  const bytes auth_input = cat({verify, k.A(), k.B(), k.Y(), k.X(),
                                of(HS_NTOR_PROTOID), of(HS_NTOR_SERVER_LABEL)});
  // Five 32-byte values make 160; the protocol label adds 33 and the server label 6.
  ASSERT_EQ(199u, auth_input.size());
  const bytes auth_mac = mac_ref(auth_input, of(HS_NTOR_MAC_LABEL));
  hs_ntor_rend_cell_keys_t rend;
  ASSERT_EQ(0, hs_ntor_client_get_rendezvous1_keys(
                   &k.auth, &k.client, &k.intro.pubkey, &k.service.pubkey,
                   &rend));
  EXPECT_EQ(crypt_test::hex(auth_mac),
            crypt_test::hex(bytes_of(rend.rend_cell_auth_mac, 32)));
  EXPECT_EQ(crypt_test::hex(seed),
            crypt_test::hex(bytes_of(rend.ntor_key_seed, 32)));

  uint8_t hop_keys[HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN];
  ASSERT_EQ(0, hs_ntor_circuit_key_expansion(rend.ntor_key_seed, 32, hop_keys,
                                             sizeof(hop_keys)));
  // The expected bytes start from the recomputed seed and not from the handshake's own output, so
  // the reference chain stays independent to the end.
  EXPECT_EQ(crypt_test::hex(evp_ref::shake256(
                cat({seed, of(HS_NTOR_KEY_EXPAND_LABEL)}), 128)),
            crypt_test::hex(bytes_of(hop_keys, sizeof(hop_keys))));
}

TEST(HsNtor, KeyExpansionRefusesOtherLengthsAndWritesNothing) {
  log_capture logs;
  const uint8_t seed[32] = {1};
  struct row {
    const char *name;
    size_t seed_len, out_len;
  };
  // Each row breaks just one of the lengths that the previous test uses successfully, 32 bytes in
  // and 128 out. Both buffers are large enough for every row.
  for (const row &r : {row{"20-byte seed", 20, 128},
                       row{"64-byte output", 32, 64}}) {
    SCOPED_TRACE(r.name);
    uint8_t out[128];
    memset(out, 0x5A, sizeof(out));
    EXPECT_EQ(-1, hs_ntor_circuit_key_expansion(seed, r.seed_len, out,
                                                r.out_len));
    // All 128 bytes are checked, even in the row that offers only 64, so a write past the stated
    // length would be noticed too.
    EXPECT_EQ(bytes(sizeof(out), 0x5A), bytes_of(out, sizeof(out)));
  }
}

}  // namespace
