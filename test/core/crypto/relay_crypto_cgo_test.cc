// CGO against a reference written here from the definitions: POLYVAL a bit
// at a time in GF(2^128), AES from OpenSSL's EVP. Every operation on fixed
// keys, then the properties a circuit relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "core/crypto/evp_reference.h"
#include "core/crypto/relay_cell_body.h"
#include "core/crypto/relay_crypto.h"
#include "core/crypto/relay_crypto_cgo.h"
#include "lib/crypt_ops/crypt_test_util.h"

namespace {

using evp_ref::bytes;
using evp_ref::cat;
using evp_ref::slice;
using u128 = unsigned __int128;

// Runs the library's CGO contexts and ref_cgo, a slow model, from the same 80-byte keys and
// compares cell, tag, nonce and chaining value after each operation. The path tests then give
// three client and three relay states shared key material, pass bodies through them in circuit
// order and check which hop recognises them. State carries over from cell to cell, so both ends
// must process the same cells in the same order. The commands 3 and 9 enter the cipher's tweak, so
// they must agree at both ends too.
constexpr uint8_t kRelay = 3, kRelayEarly = 9;

// Reads 16 bytes as a little-endian number whatever the host's byte order: p[0] ends up in the
// lowest bits, so 01 followed by fifteen zeros gives 1.
u128 load(const uint8_t *p) {
  u128 v = 0;
  for (int i = 15; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

// Inverse of load: byte i takes bits 8i to 8i+7.
void store(u128 v, uint8_t *p) {
  for (int i = 0; i < 16; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// a * b * x^-128 modulo x^128 + x^127 + x^126 + x^121 + 1; bit i of the
// little-endian bytes is the coefficient of x^i.
u128 dot(u128 a, u128 b) {
  const u128 one = 1;
  // What x^128 reduces to modulo the polynomial, in which addition is XOR.
  const u128 low_terms = one << 127 | one << 126 | one << 121 | one;
  u128 r = 0;
  // Shift-and-add: at step i, a holds the original a times x^i, reduced, and is added into r when
  // b has that term.
  for (int i = 0; i < 128; ++i) {
    if ((b >> i) & 1)
      r ^= a;
    // The top bit must be read before the shift drops it. For example, x^127 times x loses its bit
    // and becomes low_terms.
    const bool carry = (a >> 127) & 1;
    a <<= 1;
    if (carry)
      a ^= low_terms;
  }
  // x^-1 = x^127 + x^126 + x^125 + x^120.
  const u128 x_inv = one << 127 | one << 126 | one << 125 | one << 120;
  // Each pass multiplies r by x^-1, so 128 passes supply the factor x^-128. A set bit 0 would be
  // lost in the shift and comes back as x_inv: r = 1 becomes 0 and then x_inv.
  for (int i = 0; i < 128; ++i) {
    const bool low = r & 1;
    r >>= 1;
    if (low)
      r ^= x_inv;
  }
  return r;
}

// POLYVAL of DATA (zero-padded to whole blocks) under H.
bytes polyval(const bytes &h, bytes data) {
  // Rounds up to whole blocks: 17 bytes become 32, 16 stay 16, and empty input stays empty and
  // hashes to zero. The data is passed by value, so the caller's copy is not padded.
  data.resize((data.size() + 15) / 16 * 16, 0);
  u128 s = 0;
  const u128 key = load(h.data());
  // Horner's rule: the sum so far and the next block are multiplied by the key together, so the
  // order of blocks matters.
  for (size_t i = 0; i < data.size(); i += 16)
    s = dot(s ^ load(&data[i]), key);
  bytes out(16);
  store(s, out.data());
  return out;
}

// Checks dot and polyval on a two-block input first, since the model's tweaks and streams below
// depend on them.
TEST(CgoReference, PolyvalMatchesThePublishedExample) {
  const bytes h = crypt_test::unhex("25629347589242761d31f826ba4b757b");
  const bytes x = crypt_test::unhex(
      "4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362");
  EXPECT_EQ("f7a3b47b846119fae5b7866cf5e5b77e", crypt_test::hex(polyval(h, x)));
}

// One direction of one hop, as plain bytes.
struct ref_cgo {
  // ks and prf are AES keys, h1 and h2 are POLYVAL keys. The nonce marks a cell as meant for this
  // hop, and tprime chains each cell to the one before. set_keys leaves tprime alone, so the chain
  // survives a re-key.
  bytes ks, h1, prf, h2, nonce, tprime = bytes(16, 0), last_tag_in;

  explicit ref_cgo(const bytes &k) { set_keys(k); }
  void set_keys(const bytes &k) {
    ks = slice(k, 0, 16);
    h1 = slice(k, 16, 16);
    prf = slice(k, 32, 16);
    h2 = slice(k, 48, 16);
    nonce = slice(k, 64, 16);
  }
  bytes stream(const bytes &x, uint8_t j, size_t len) const {
    bytes p = polyval(h2, x);
    // Keeps the top two bits of the last byte and puts j in the low six, as the start of the block
    // counter. A cell's 493 bytes take 31 blocks, counters 0 to 30. The re-key starts at 31 and
    // takes five blocks, up to 35, so the two keystreams do not overlap and the counter never
    // carries out of the six bits.
    p[15] = uint8_t((p[15] & 0xc0) | j);
    return evp_ref::aes_ctr(prf, bytes(len, 0), p);
  }
  bytes tweak(uint8_t c, const bytes &right) const {
    // The command byte comes before the 493 bytes, which shifts them by one: 15 go into this block
    // and 478 into the rest.
    bytes first = cat({bytes{c}, slice(right, 0, 15)});
    bytes rest = slice(right, 15, right.size() - 15);
    // 478 bytes are padded to 480, which makes the hashed input 16 + 16 + 480 = 512 bytes, or 32
    // blocks.
    rest.resize(480, 0);
    return polyval(h1, cat({tprime, first, rest}));
  }
  static void xor_into(uint8_t *a, const bytes &b) {
    for (size_t i = 0; i < b.size(); ++i)
      a[i] ^= b[i];
  }
  void relay_transform(uint8_t c, bytes &body) const {
    // The tweak is taken from the right part while it is still unmasked. The stream at the end is
    // keyed by the new left block, so it must come after the encryption.
    const bytes h = tweak(c, slice(body, 16, 493));
    xor_into(body.data(), h);
    evp_ref::aes_block(ks, body.data(), true);
    xor_into(body.data(), h);
    xor_into(body.data() + 16, stream(slice(body, 0, 16), 0, 493));
  }
  void client_transform(uint8_t c, bytes &body) const {
    // Undoes relay_transform in reverse order. The left block is still the encrypted one, so it
    // yields the same stream; unmasking the right part then gives the same tweak for the
    // decryption. This works only with equal keys, command and tprime.
    xor_into(body.data() + 16, stream(slice(body, 0, 16), 0, 493));
    const bytes h = tweak(c, slice(body, 16, 493));
    xor_into(body.data(), h);
    evp_ref::aes_block(ks, body.data(), false);
    xor_into(body.data(), h);
  }
  // Replaces all four keys and the nonce with 80 bytes derived from the present nonce. The stream
  // is complete before set_keys overwrites anything.
  void update() { set_keys(stream(nonce, 31, 80)); }

  using tag_t = std::optional<bytes>;
  tag_t client_originate(uint8_t c, bytes &body) {
    // The first 16 bytes of the caller's body are lost here; the payload starts at byte 16.
    memcpy(body.data(), nonce.data(), 16);
    client_transform(c, body);
    // Must come before update, which replaces the nonce. The receiving relay ends up with this
    // same value in the left block and stores it as its tprime.
    tprime = nonce;
    update();
    return slice(body, 0, 16);
  }
  tag_t client_forward(uint8_t c, bytes &body) {
    // The left block before the client's transform is what the relay will see after its own, so
    // storing it keeps the two chains equal.
    const bytes in = slice(body, 0, 16);
    client_transform(c, body);
    tprime = in;
    return std::nullopt;
  }
  tag_t client_backward(uint8_t c, bytes &body) {
    const bytes in = slice(body, 0, 16);
    client_transform(c, body);
    // The chain advances whether or not the cell is recognised, because the relay advanced its own
    // for this cell as well.
    tprime = in;
    if (slice(body, 0, 16) != nonce)
      return std::nullopt;
    // The new keys come from the tag as received, matching relay_originate, which sets its nonce
    // to the tag it sent. On a mismatch above, nonce and keys stay as they were.
    nonce = in;
    update();
    return in;
  }
  tag_t relay_forward(uint8_t c, bytes &body) {
    // Saved before the transform overwrites it. For a recognised cell this is the tag that
    // client_originate returned.
    last_tag_in = slice(body, 0, 16);
    relay_transform(c, body);
    tprime = slice(body, 0, 16);
    // By now tprime has moved on for passing cells too, while keys and nonce change only on
    // recognition.
    if (tprime != nonce)
      return std::nullopt;
    update();
    return last_tag_in;
  }
  tag_t relay_backward(uint8_t c, bytes &body) {
    relay_transform(c, body);
    tprime = slice(body, 0, 16);
    return std::nullopt;
  }
  tag_t relay_originate(uint8_t c, bytes &body) {
    memcpy(body.data(), nonce.data(), 16);
    relay_transform(c, body);
    tprime = slice(body, 0, 16);
    // Must come before update so that the next keys depend on the cell just sent, as they do in
    // client_backward.
    nonce = tprime;
    update();
    return tprime;
  }
};

// The multiplier is odd, so all 80 bytes differ and two keys swapped or cut at a wrong offset
// would show.
bytes keys80(uint8_t seed) {
  bytes k(80);
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = uint8_t(seed + i * 11);
  return k;
}

bytes body_of(uint8_t seed) {
  bytes b(RELAY_CELL_BODY_LEN);
  for (size_t i = 0; i < b.size(); ++i)
    b[i] = uint8_t(seed ^ (i * 5));
  return b;
}

// Ties a library context to a scope, so that it is freed even when an ASSERT leaves the test
// early.
struct cgo_holder {
  cgo_crypt_t *st;
  cgo_holder(cgo_mode_t mode, const bytes &k)
      : st(cgo_crypt_new(mode, 128, k.data(), k.size())) {}
  ~cgo_holder() { cgo_crypt_free(st); }
};

using lib_op = std::optional<bytes> (*)(cgo_crypt_t *, uint8_t, bytes &);
using ref_op = std::optional<bytes> (ref_cgo::*)(uint8_t, bytes &);

// Turns the library's pointer result into the model's form: null means no tag, otherwise the 16
// bytes are copied.
std::optional<bytes> tag_bytes(const uint8_t *tag) {
  if (!tag)
    return std::nullopt;
  return bytes(tag, tag + 16);
}

// Taking the operation as a template argument gives operations with and without a tag one plain
// function type, so a table row can hold either.
template <void (*F)(cgo_crypt_t *, uint8_t, uint8_t *, const uint8_t **)>
std::optional<bytes> with_tag(cgo_crypt_t *st, uint8_t c, bytes &b) {
  const uint8_t *tag = nullptr;
  F(st, c, b.data(), &tag);
  return tag_bytes(tag);
}
template <void (*F)(cgo_crypt_t *, uint8_t, uint8_t *)>
std::optional<bytes> without_tag(cgo_crypt_t *st, uint8_t c, bytes &b) {
  F(st, c, b.data());
  return std::nullopt;
}

TEST(Cgo, EveryOperationMatchesTheReference) {
  struct row {
    const char *name;
    cgo_mode_t mode;
    lib_op lib;
    ref_op ref;
  };
  const row rows[] = {
      {"client originate", CGO_MODE_CLIENT_FORWARD,
       with_tag<cgo_crypt_client_originate>, &ref_cgo::client_originate},
      {"client forward", CGO_MODE_CLIENT_FORWARD,
       without_tag<cgo_crypt_client_forward>, &ref_cgo::client_forward},
      {"client backward", CGO_MODE_CLIENT_BACKWARD,
       with_tag<cgo_crypt_client_backward>, &ref_cgo::client_backward},
      {"relay forward", CGO_MODE_RELAY_FORWARD,
       with_tag<cgo_crypt_relay_forward>, &ref_cgo::relay_forward},
      {"relay backward", CGO_MODE_RELAY_BACKWARD,
       without_tag<cgo_crypt_relay_backward>, &ref_cgo::relay_backward},
      {"relay originate", CGO_MODE_RELAY_BACKWARD,
       with_tag<cgo_crypt_relay_originate>, &ref_cgo::relay_originate},
  };
  const bytes k = keys80(7);
  // Both POLYVAL multiplications: the portable one and, where the
  // processor has it, the carry-less multiply.
  for (bool portable : {true, false}) {
    SCOPED_TRACE(portable ? "portable POLYVAL" : "detected POLYVAL");
    // A switch outside any one context, so it is set before the contexts of this round are created
    // and is put back after the loops.
    polyval_force_portable_for_testing(portable);
    for (const auto &r : rows) {
      SCOPED_TRACE(r.name);
      cgo_holder lib(r.mode, k);
      ref_cgo ref(k);
      // Three cells, alternating commands, so chaining and re-keying count.
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint8_t c = i % 2 ? kRelayEarly : kRelay;
        // In the two receiving rows these bodies are not built from the nonce, so a match has a
        // chance of about 2^-128. Those rows compare the handling of unrecognised cells;
        // recognition is covered by the round-trip tests.
        bytes a = body_of(uint8_t(i)), b = a;
        const auto lib_tag = r.lib(lib.st, c, a);
        const auto ref_tag = (ref.*r.ref)(c, b);
        EXPECT_EQ(crypt_test::hex(b), crypt_test::hex(a));
        // Fatal on a mismatch, because the next lines dereference both tags once the model has
        // one.
        ASSERT_EQ(ref_tag.has_value(), lib_tag.has_value());
        if (ref_tag) {
          EXPECT_EQ(crypt_test::hex(*ref_tag), crypt_test::hex(*lib_tag));
        }
        // Comparing the state as well as the cell shows a wrong nonce or chain at the cell that
        // caused it.
        EXPECT_EQ(crypt_test::hex(ref.nonce),
                  crypt_test::hex(lib.st->nonce, 16));
        EXPECT_EQ(crypt_test::hex(ref.tprime),
                  crypt_test::hex(lib.st->tprime, 16));
      }
    }
  }
  polyval_force_portable_for_testing(false);
}

// The reference recognises too: a cell it originates for a relay state of
// the same keys comes out as it went in.
TEST(Cgo, ReferenceRoundTripsThroughTheLibrary) {
  const bytes k = keys80(21);
  ref_cgo client(k);
  cgo_holder relay(CGO_MODE_RELAY_FORWARD, k);
  const bytes plain = body_of(40);
  bytes body = plain;
  const auto sent = client.client_originate(kRelay, body);
  const uint8_t *tag = nullptr;
  cgo_crypt_relay_forward(relay.st, kRelay, body.data(), &tag);
  ASSERT_NE(nullptr, tag);
  EXPECT_EQ(crypt_test::hex(*sent), crypt_test::hex(tag, 16));
  // The first 16 bytes are left out because originating overwrote them with the nonce.
  EXPECT_EQ(crypt_test::hex(slice(plain, 16, 493)),
            crypt_test::hex(slice(body, 16, 493)));
}

// A client with three hops of one scheme and the three relays of that path.
struct three_hop_path {
  relay_crypto_t client[3]{};
  relay_crypto_t relay[3]{};
  three_hop_path(int client_alg = RELAY_CRYPTO_ALG_CGO_CLIENT,
                 int relay_alg = RELAY_CRYPTO_ALG_CGO_RELAY) {
    for (int i = 0; i < 3; ++i) {
      bytes material(relay_crypto_key_material_len(client_alg));
      // Both ends of a hop share these bytes, while hops differ: they start at 50, 90 and 130.
      for (size_t j = 0; j < material.size(); ++j)
        material[j] = uint8_t(50 + 40 * i + j * 11);
      relay_crypto_init(client_alg, &client[i], material.data(),
                        material.size());
      relay_crypto_init(relay_alg, &relay[i], material.data(), material.size());
    }
  }
  ~three_hop_path() {
    for (int i = 0; i < 3; ++i) {
      relay_crypto_clear(&client[i]);
      relay_crypto_clear(&relay[i]);
    }
  }
  void client_send(int hop, uint8_t c, bytes &body) {
    relay_crypt_client_originate(&client[hop], c, body.data());
    // Layers go on from the far end inward. For hop 2 the order is client 2, 1, 0, so relay 0
    // removes the outermost layer first.
    for (int i = hop - 1; i >= 0; --i)
      relay_crypt_client_forward(&client[i], c, body.data());
  }
  // The index of the first relay that recognises the cell, or -1.
  int relays_receive(uint8_t c, bytes &body) {
    // Stopping at the recognising relay leaves later relays untouched. The client did not use its
    // states for those hops either, so both sides stay in step.
    for (int i = 0; i < 3; ++i)
      if (relay_crypt_relay_forward(&relay[i], c, body.data()))
        return i;
    return -1;
  }
  // Relay HOP sends a cell, the earlier relays add their layers, and the
  // client peels hop by hop: the index of the hop it names, or -1.
  int relay_sends(int hop, uint8_t c, bytes &body) {
    EXPECT_EQ(0, relay_crypt_relay_originate(&relay[hop], c, body.data()));
    for (int i = hop - 1; i >= 0; --i)
      relay_crypt_relay_backward(&relay[i], c, body.data());
    for (int i = 0; i < 3; ++i)
      if (relay_crypt_client_backward(&client[i], c, body.data()))
        return i;
    return -1;
  }
  static bytes tag_of(relay_crypto_t *c) {
    size_t len = 0;
    const uint8_t *t = relay_crypto_get_sendme_tag(c, &len);
    return bytes(t, t + len);
  }
};

// The part of a body both schemes carry unchanged end to end.
bytes payload_of(const bytes &b) { return slice(b, 16, 493); }

struct scheme_row {
  const char *name;
  int client_alg, relay_alg;
  size_t tag_len;
};
const scheme_row kSchemes[] = {
    {"vek1", RELAY_CRYPTO_ALG_VEK1, RELAY_CRYPTO_ALG_VEK1, 20},
    {"CGO", RELAY_CRYPTO_ALG_CGO_CLIENT, RELAY_CRYPTO_ALG_CGO_RELAY, 16}};

TEST(RelayCryptoPath, EachHopRecognisesOnlyItsOwnCells) {
  for (const auto &s : kSchemes) {
    SCOPED_TRACE(s.name);
    three_hop_path path(s.client_alg, s.relay_alg);
    // Cells to hops 3, 2 and 1 in turn, then to hop 3 again: keys and
    // chaining stay in step at every relay.
    for (int hop : {2, 1, 0, 2}) {
      SCOPED_TRACE(hop);
      bytes plain = body_of(uint8_t(60 + hop));
      // vek1 needs these fields zero in a plain body. In CGO they lie in the 16 bytes that the
      // nonce overwrites, so zeroing them changes nothing there.
      memset(plain.data() + 1, 0, 2); // the classic recognized field
      memset(plain.data() + 5, 0, 4); // and digest field
      bytes body = plain;
      path.client_send(hop, kRelay, body);
      EXPECT_EQ(hop, path.relays_receive(kRelay, body));
      EXPECT_EQ(crypt_test::hex(payload_of(plain)),
                crypt_test::hex(payload_of(body)));
      EXPECT_EQ(crypt_test::hex(three_hop_path::tag_of(&path.client[hop])),
                crypt_test::hex(three_hop_path::tag_of(&path.relay[hop])));
      EXPECT_EQ(s.tag_len, three_hop_path::tag_of(&path.relay[hop]).size());
    }
  }
}

TEST(RelayCryptoPath, TheOriginNamesTheHopThatSentACell) {
  for (const auto &s : kSchemes) {
    SCOPED_TRACE(s.name);
    three_hop_path path(s.client_alg, s.relay_alg);
    // Starting with the farthest hop advances all three client states. The cell from hop 0 then
    // advances just that hop, which shows that the states move independently.
    for (int hop : {2, 0, 1, 2}) {
      SCOPED_TRACE(hop);
      bytes plain = body_of(uint8_t(70 + hop));
      memset(plain.data() + 1, 0, 2);
      memset(plain.data() + 5, 0, 4);
      bytes body = plain;
      EXPECT_EQ(hop, path.relay_sends(hop, kRelay, body));
      EXPECT_EQ(crypt_test::hex(payload_of(plain)),
                crypt_test::hex(payload_of(body)));
      EXPECT_EQ(crypt_test::hex(three_hop_path::tag_of(&path.client[hop])),
                crypt_test::hex(three_hop_path::tag_of(&path.relay[hop])));
    }
  }
}

// A cell that no hop of the origin's path recognises: the origin must find
// out (the circuit code then closes the circuit).
TEST(RelayCryptoPath, AForgedCellIsRecognisedByNoHop) {
  for (const auto &s : kSchemes) {
    SCOPED_TRACE(s.name);
    three_hop_path path(s.client_alg, s.relay_alg);
    bytes body = body_of(99);
    int recognised_by = -1;
    // Peels as relay_sends does, giving each hop the body as the one before left it.
    for (int i = 0; i < 3 && recognised_by < 0; ++i)
      if (relay_crypt_client_backward(&path.client[i], kRelay, body.data()))
        recognised_by = i;
    EXPECT_EQ(-1, recognised_by);
  }
}

TEST(Cgo, FlippingRelayAndRelayEarlyGarblesTheCell) {
  struct row {
    const char *name;
    uint8_t sent_as, received_as;
  };
  const row rows[] = {{"RELAY read as RELAY_EARLY", kRelay, kRelayEarly},
                      {"RELAY_EARLY read as RELAY", kRelayEarly, kRelay}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    three_hop_path path;
    const bytes plain = body_of(80);
    bytes body = plain;
    path.client_send(0, r.sent_as, body);
    // The command is hashed into the tweak, so a different one gives a wrong left block. That
    // block misses the nonce and also keys the wrong stream for the rest of the cell.
    EXPECT_EQ(-1, path.relays_receive(r.received_as, body));
    EXPECT_NE(crypt_test::hex(slice(plain, 16, 493)),
              crypt_test::hex(slice(body, 16, 493)));
  }
}

TEST(Cgo, OldKeysFailAfterARecognisedCell) {
  const bytes k = keys80(33);
  cgo_holder client(CGO_MODE_CLIENT_FORWARD, k);
  cgo_holder relay(CGO_MODE_RELAY_FORWARD, k);
  cgo_holder stale(CGO_MODE_RELAY_FORWARD, k);
  const uint8_t *tag = nullptr;
  bytes first = body_of(1);
  cgo_crypt_client_originate(client.st, kRelay, first.data(), &tag);
  cgo_crypt_relay_forward(relay.st, kRelay, first.data(), &tag);
  ASSERT_NE(nullptr, tag);
  // The stale state chains like the relay but keeps the first keys.
  memcpy(stale.st->tprime, relay.st->tprime, 16);

  bytes second = body_of(2);
  cgo_crypt_client_originate(client.st, kRelay, second.data(), &tag);
  // The stale relay transforms the cell in place, so it works on a copy and the real relay still
  // gets the cell as sent.
  bytes copy = second;
  cgo_crypt_relay_forward(stale.st, kRelay, copy.data(), &tag);
  // tag was set by earlier calls, so null here means that this call cleared it. With the chain
  // value copied over, the old keys are what makes the cell fail.
  EXPECT_EQ(nullptr, tag);
  cgo_crypt_relay_forward(relay.st, kRelay, second.data(), &tag);
  EXPECT_NE(nullptr, tag);
}

TEST(Cgo, EqualBodiesGiveDifferentCells) {
  const bytes k = keys80(44);
  cgo_holder client(CGO_MODE_CLIENT_FORWARD, k);
  cgo_holder hop(CGO_MODE_CLIENT_FORWARD, keys80(45));
  bytes a = body_of(9), b = a;
  const uint8_t *tag = nullptr;
  cgo_crypt_client_originate(client.st, kRelay, a.data(), &tag);
  cgo_crypt_client_originate(client.st, kRelay, b.data(), &tag);
  EXPECT_NE(crypt_test::hex(a), crypt_test::hex(b));
  // A passing layer chains too.
  bytes c = body_of(9), d = c;
  // Passing cells do not change the keys, so the difference comes from tprime alone. In the model
  // it shows in the first 16 bytes; the right part gets the same stream both times.
  cgo_crypt_client_forward(hop.st, kRelay, c.data());
  cgo_crypt_client_forward(hop.st, kRelay, d.data());
  EXPECT_NE(crypt_test::hex(c), crypt_test::hex(d));
}

// The two AES keys grow with the key length and the other three 16-byte parts do not: 2 * 16 + 48
// = 80, 2 * 24 + 48 = 96 and 2 * 32 + 48 = 112.
TEST(Cgo, KeyMaterialLengths) {
  EXPECT_EQ(80u, cgo_key_material_len(128));
  EXPECT_EQ(96u, cgo_key_material_len(192));
  EXPECT_EQ(112u, cgo_key_material_len(256));
}

} // namespace
