// The vek1 scheme against digests and AES-CTR computed by OpenSSL itself:
// the key layouts, both directions, the onion-service hop with its reversed
// end, and cells that are not for this node.
#include <gtest/gtest.h>

#include <cstring>

#include "core/crypto/relay_cell_body.h"
#include "core/crypto/relay_crypto.h"
#include "core/crypto/evp_reference.h"
#include "lib/crypt_ops/crypt_test_util.h"

namespace {

using evp_ref::bytes;
using evp_ref::cat;
using evp_ref::slice;

// Builds the expected cells by hand from slices of the key material: a digest over the seed and
// the bodies so far, and one AES-CTR stream running across the cells. The library's sender must
// produce those bytes and its receiver must turn them back into the plain bodies, with equal tags
// at both ends. Digest and keystream both carry over from cell to cell, so sender and receiver
// must see the cells in the same order. The last tests fix the lengths each algorithm accepts and
// the state after a failed init.
constexpr uint8_t kRelayCommand = 3;

bytes key_material(size_t len) {
  bytes k(len);
  // The odd multiplier makes a slice at a wrong offset visible: the first 20-byte seed starts with
  // 3, the second with 143.
  for (size_t i = 0; i < len; ++i) k[i] = uint8_t(i * 7 + 3);
  return k;
}

// A plain body with the recognized and digest fields zero.
bytes plain_body(uint8_t seed) {
  bytes b(RELAY_CELL_BODY_LEN);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i * 13);
  // The digest is computed with its own field zero, and the receiver hands the body back in that
  // form, so a plain body can be compared whole.
  memset(b.data() + RELAY_BODY_RECOGNIZED_OFFSET, 0, RELAY_BODY_RECOGNIZED_LEN);
  memset(b.data() + RELAY_BODY_DIGEST_OFFSET, 0, RELAY_BODY_DIGEST_LEN);
  return b;
}

// The seeds and keys of one direction, cut from the key material by hand.
struct direction_keys {
  bytes seed;
  bytes key;
  bool sha3;
};

direction_keys keys_of(const bytes &k, bool hs, bool second) {
  // The layout is seed, seed, key, key. A normal hop uses 20 + 20 + 16 + 16 = 72 bytes, with seeds
  // at 0 and 20 and keys at 40 and 56. A service hop uses four parts of 32, 128 bytes in all.
  const size_t d = hs ? 32 : 20, c = hs ? 32 : 16;
  return {slice(k, second ? d : 0, d), slice(k, 2 * d + (second ? c : 0), c),
          hs};
}

bytes running_digest(const direction_keys &dk, const bytes &fed) {
  const bytes all = cat({dk.seed, fed});
  bytes d = dk.sha3 ? evp_ref::sha3_256(all) : evp_ref::sha1(all);
  // Cuts the 32 bytes of SHA3-256 down to the tag length; a SHA-1 digest already has that length.
  d.resize(DIGEST_LEN);
  return d;
}

// What a sender puts on the wire for PLAINS in order: each body with the
// running digest's first four bytes in its digest field, under one stream.
struct expected_cells {
  std::vector<bytes> wire;
  bytes last_tag;
};

expected_cells originate_by_hand(const direction_keys &dk,
                                 const std::vector<bytes> &plains) {
  expected_cells out;
  bytes fed, stream_in;
  for (const auto &p : plains) {
    // The digest is fed the body with its digest field still zero, whereas the cipher stream below
    // gets the body with the field filled in. The two inputs must be kept apart.
    fed = cat({fed, p});
    out.last_tag = running_digest(dk, fed);
    bytes e = p;
    memcpy(e.data() + RELAY_BODY_DIGEST_OFFSET, out.last_tag.data(), 4);
    stream_in = cat({stream_in, e});
  }
  // One run over all cells, since the keystream does not restart. A 509-byte body is 31 blocks and
  // 13 bytes, so the second cell begins in the middle of a block.
  const bytes ct = evp_ref::aes_ctr(dk.key, stream_in);
  for (size_t i = 0; i < plains.size(); ++i)
    out.wire.push_back(slice(ct, i * RELAY_CELL_BODY_LEN, RELAY_CELL_BODY_LEN));
  return out;
}

struct crypto_holder {
  // Zeroed at the start, so the destructor has defined fields to clear even if init fails or is
  // never reached.
  relay_crypto_t c{};
  ~crypto_holder() { relay_crypto_clear(&c); }
};

enum class role { client, relay };

// Returns void because a fatal assertion requires it. A failure leaves this helper alone, and the
// caller goes on.
void originate(role r, relay_crypto_t *c, uint8_t *body) {
  if (r == role::client)
    relay_crypt_client_originate(c, kRelayCommand, body);
  else
    ASSERT_EQ(0, relay_crypt_relay_originate(c, kRelayCommand, body));
}

// The role is that of the receiving end: a client takes cells moving backward, a relay those
// moving forward.
bool receive(role r, relay_crypto_t *c, uint8_t *body) {
  return r == role::client ? relay_crypt_client_backward(c, kRelayCommand, body)
                           : relay_crypt_relay_forward(c, kRelayCommand, body);
}

struct exchange_row {
  const char *name;
  int sender_alg;
  role sender;
  int receiver_alg;
  role receiver;
  // Picks the expected keys independently of the role, because in a service hop both ends act as
  // clients and the service's end uses the halves in reverse.
  bool second_half;  // the keys used are the second seed and key
};

TEST(Vek1, BothEndsMatchOpenSslInEveryLayoutAndDirection) {
  const exchange_row rows[] = {
      {"hop, cell from the origin", RELAY_CRYPTO_ALG_VEK1, role::client,
       RELAY_CRYPTO_ALG_VEK1, role::relay, false},
      {"hop, cell toward the origin", RELAY_CRYPTO_ALG_VEK1, role::relay,
       RELAY_CRYPTO_ALG_VEK1, role::client, true},
      {"service hop, client to service", RELAY_CRYPTO_ALG_VEK1_HS_CLIENT,
       role::client, RELAY_CRYPTO_ALG_VEK1_HS_SERVICE, role::client, false},
      {"service hop, service to client (reversed end)",
       RELAY_CRYPTO_ALG_VEK1_HS_SERVICE, role::client,
       RELAY_CRYPTO_ALG_VEK1_HS_CLIENT, role::client, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const bool hs = row.sender_alg != RELAY_CRYPTO_ALG_VEK1;
    const bytes k = key_material(relay_crypto_key_material_len(row.sender_alg));
    // Fatal, because keys_of cuts at fixed offsets that hold for just these lengths.
    ASSERT_EQ(hs ? 128u : 72u, k.size());
    crypto_holder sender, receiver;
    ASSERT_EQ(0, relay_crypto_init(row.sender_alg, &sender.c, k.data(),
                                   k.size()));
    ASSERT_EQ(0, relay_crypto_init(row.receiver_alg, &receiver.c, k.data(),
                                   k.size()));

    const std::vector<bytes> plains = {plain_body(1), plain_body(2),
                                       plain_body(3)};
    const direction_keys dk = keys_of(k, hs, row.second_half);
    for (size_t i = 0; i < plains.size(); ++i) {
      // Recomputes the conversation from its first cell on each pass. For i = 1 it covers two
      // bodies, so wire[1] and the tag include the effect of the first cell, as the library's
      // running state must.
      const expected_cells want = originate_by_hand(
          dk, std::vector<bytes>(plains.begin(), plains.begin() + long(i + 1)));
      bytes body = plains[i];
      originate(row.sender, &sender.c, body.data());
      EXPECT_EQ(crypt_test::hex(want.wire[i]), crypt_test::hex(body));
      size_t tag_len = 0;
      const uint8_t *tag = relay_crypto_get_sendme_tag(&sender.c, &tag_len);
      ASSERT_EQ(DIGEST_LEN, tag_len);
      EXPECT_EQ(crypt_test::hex(want.last_tag), crypt_test::hex(tag, tag_len));

      EXPECT_TRUE(receive(row.receiver, &receiver.c, body.data()));
      // Whole-body equality also shows that the receiver put the digest field back to zero.
      EXPECT_EQ(crypt_test::hex(plains[i]), crypt_test::hex(body));
      tag = relay_crypto_get_sendme_tag(&receiver.c, &tag_len);
      EXPECT_EQ(crypt_test::hex(want.last_tag), crypt_test::hex(tag, tag_len));
    }
  }
}

TEST(Vek1, ForwardAndBackwardLayersAreThePlainKeystream) {
  const bytes k = key_material(CPATH_KEY_MATERIAL_LEN);
  crypto_holder client, relay;
  ASSERT_EQ(0, relay_crypto_init(0, &client.c, k.data(), k.size()));
  ASSERT_EQ(0, relay_crypto_init(0, &relay.c, k.data(), k.size()));
  const bytes p = plain_body(9);
  bytes fwd = p, back = p;
  relay_crypt_client_forward(&client.c, kRelayCommand, fwd.data());
  relay_crypt_relay_backward(&relay.c, kRelayCommand, back.data());
  // With 20-byte seeds, byte 40 starts the forward key and byte 56 the backward one. Passing a
  // cell on writes no digest, so the result is the body under the keystream from its start.
  EXPECT_EQ(crypt_test::hex(evp_ref::aes_ctr(slice(k, 40, 16), p)),
            crypt_test::hex(fwd));
  EXPECT_EQ(crypt_test::hex(evp_ref::aes_ctr(slice(k, 56, 16), p)),
            crypt_test::hex(back));
}

// A relay removing its layer from a cell meant for a later hop must leave
// its running digest and the cell exactly as they were, or every later cell
// of the circuit fails.
TEST(Vek1, CellsForLaterHopsLeaveDigestAndBodyUntouched) {
  struct row {
    const char *name;
    uint8_t recognized[2];
    uint8_t digest[4];
  };
  // The first row can be turned down by the recognized field alone. The second gets past that
  // field and fails on the digest, so any trial update of the running digest must be undone.
  const row rows[] = {
      {"recognized field non-zero", {1, 0}, {0, 0, 0, 0}},
      {"near miss: recognized zero, digest wrong", {0, 0}, {0xde, 0xad, 0xbe, 0xef}},
  };
  const bytes k = key_material(CPATH_KEY_MATERIAL_LEN);
  const direction_keys dk = keys_of(k, false, false);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    crypto_holder relay;
    ASSERT_EQ(0, relay_crypto_init(0, &relay.c, k.data(), k.size()));
    bytes passing = plain_body(4);
    memcpy(passing.data() + RELAY_BODY_RECOGNIZED_OFFSET, r.recognized, 2);
    memcpy(passing.data() + RELAY_BODY_DIGEST_OFFSET, r.digest, 4);
    bytes body = evp_ref::aes_ctr(dk.key, passing);
    EXPECT_FALSE(relay_crypt_relay_forward(&relay.c, kRelayCommand, body.data()));
    EXPECT_EQ(crypt_test::hex(passing), crypt_test::hex(body));
    char now[DIGEST_LEN];
    crypto_digest_get_digest(relay.c.c.vek1.f_digest, now, DIGEST_LEN);
    // A digest over the seed alone is the state before any cell, so the passing cell has left no
    // trace in it.
    EXPECT_EQ(crypt_test::hex(evp_ref::sha1(dk.seed)), crypt_test::hex(now, 20));

    // The next cell for this relay is still recognised.
    const bytes p2 = plain_body(5);
    // The digest covers p2 alone, because the passing cell does not count. Only the tag is used
    // from this result: its wire bytes assume a keystream starting at zero.
    const expected_cells want = originate_by_hand(dk, {p2});
    bytes e2 = p2;
    memcpy(e2.data() + RELAY_BODY_DIGEST_OFFSET, want.last_tag.data(), 4);
    // The passing cell did use up keystream, so it is encrypted in front and the second cell's
    // bytes are cut out.
    bytes next = slice(evp_ref::aes_ctr(dk.key, cat({passing, e2})),
                       RELAY_CELL_BODY_LEN, RELAY_CELL_BODY_LEN);
    EXPECT_TRUE(relay_crypt_relay_forward(&relay.c, kRelayCommand, next.data()));
    EXPECT_EQ(crypt_test::hex(p2), crypt_test::hex(next));
  }
}

TEST(RelayCrypto, LengthsPerAlgorithm) {
  struct row {
    int alg;
    size_t key_len;
    size_t tag_len;
  };
  // Algorithms 3 and 4 take 160 bytes, two sets of 80, one for each direction.
  const row rows[] = {{0, 72, 20}, {1, 128, 20}, {2, 128, 20},
                      {3, 160, 16}, {4, 160, 16}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.alg);
    EXPECT_EQ(r.key_len, relay_crypto_key_material_len(r.alg));
    const bytes k = key_material(r.key_len);
    crypto_holder h;
    ASSERT_EQ(0, relay_crypto_init(r.alg, &h.c, k.data(), k.size()));
    EXPECT_EQ(r.tag_len, relay_crypto_sendme_tag_len(&h.c));
    relay_crypto_assert_ok(&h.c);
  }
  // Numbers just outside the range 0 to 4 give SIZE_MAX, which cannot be mistaken for a usable
  // length.
  EXPECT_EQ(SIZE_MAX, relay_crypto_key_material_len(5));
  EXPECT_EQ(SIZE_MAX, relay_crypto_key_material_len(-1));
}

TEST(RelayCrypto, WrongKeyLengthsFailWithoutObjects) {
  struct row {
    const char *name;
    int alg;
    size_t len;
  };
  // Lengths one byte off on either side, and 72, which is right for a normal hop but not for a
  // service hop.
  const row rows[] = {{"vek1, 71 bytes", 0, 71},
                      {"service hop, 72 bytes", 1, 72},
                      {"CGO, 159 bytes", 3, 159},
                      {"CGO relay, 161 bytes", 4, 161}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const bytes k = key_material(r.len);
    crypto_holder h;
    EXPECT_EQ(-1, relay_crypto_init(r.alg, &h.c, k.data(), k.size()));
    // kind decides which state is inspected. The pointers must be null after a failure, since the
    // holder's destructor still clears this object.
    if (h.c.kind == RCK_CGO) {
      EXPECT_EQ(nullptr, h.c.c.cgo.fwd);
      EXPECT_EQ(nullptr, h.c.c.cgo.back);
    } else {
      EXPECT_EQ(nullptr, h.c.c.vek1.f_crypto);
      EXPECT_EQ(nullptr, h.c.c.vek1.f_digest);
    }
  }
}

}  // namespace
