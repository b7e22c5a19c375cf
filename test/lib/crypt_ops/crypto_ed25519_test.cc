// Ed25519 front end: RFC 8032 vectors, the checking rules, batches,
// blinding, conversion and validation, run with both implementation tables;
// and the two tables against each other on random keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/rfc8032_vectors.h"
#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_ed25519_impl.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

using crypt_test::unhex;
using test_ed25519::kRfc8032Vectors;

// l, the order of the base point, little-endian.
const std::vector<uint8_t> kGroupOrder = unhex(
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Adds l to the S half of a signature (S + l stays below 2^256 here).
void add_group_order_to_s(ed25519_signature_t *sig) {
  // Adds byte by byte from the low end, carry holding at most 0xff + 0xff + 1 = 0x1ff. For
  // example, 0x20 + 0xed = 0x10d stores 0x0d and carries 1 into the next byte. The carry out of
  // byte 31 is dropped, so the sum has to fit in 32 bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += unsigned(sig->sig[32 + i]) + kGroupOrder[i];
    sig->sig[32 + i] = uint8_t(carry);
    carry >>= 8;
  }
}

// Runs every test once with each table: 1 the libsodium-backed table, 0 our
// own arithmetic alone.
class Ed25519Test : public ::testing::TestWithParam<int> {
 protected:
  // The order matters: ed25519_init picks a table by itself, so the parameter's table has to be
  // set after it or both runs would use the same one. The key pair is made last, with the table
  // under test.
  void SetUp() override {
    ed25519_init();
    ed25519_set_impl_params(GetParam());
    ASSERT_EQ(0, ed25519_keypair_generate(&kp_, 0));
  }
  // Lets the start-up choice replace the table forced by SetUp, so that later tests in the process
  // do not inherit it.
  void TearDown() override { ed25519_init(); }

  ed25519_keypair_t kp_;
  const uint8_t msg_[5] = {'h', 'e', 'l', 'l', 'o'};
};

// Each TEST_P below runs twice, and the lambda turns the parameter into the suffix of the test
// name, so a failure shows which table was in use.
INSTANTIATE_TEST_SUITE_P(BothTables, Ed25519Test, ::testing::Values(1, 0),
                         [](const auto &info) {
                           return info.param ? "sodium" : "own";
                         });

// Goes through the whole chain from seed to expanded secret key to public key to signature.
// Ed25519 signing uses no randomness, so the signature can be compared byte for byte; the
// comparison is made on hex strings to give a readable failure.
TEST_P(Ed25519Test, Rfc8032Vectors) {
  for (const auto &v : kRfc8032Vectors) {
    SCOPED_TRACE(v.name);
    const auto seed = unhex(v.seed), pk = unhex(v.pubkey),
               msg = unhex(v.message), sig = unhex(v.signature);
    ed25519_keypair_t kp;
    ASSERT_EQ(0, ed25519_secret_key_from_seed(&kp.seckey, seed.data()));
    ASSERT_EQ(0, ed25519_public_key_generate(&kp.pubkey, &kp.seckey));
    EXPECT_EQ(crypt_test::hex(pk), crypt_test::hex(kp.pubkey.pubkey, 32));
    ed25519_signature_t out;
    ASSERT_EQ(0, ed25519_sign(&out, msg.data(), msg.size(), &kp));
    EXPECT_EQ(crypt_test::hex(sig), crypt_test::hex(out.sig, 64));
    EXPECT_EQ(0, ed25519_checksig(&out, msg.data(), msg.size(), &kp.pubkey));
  }
}

// Since l times the base point is the identity, S and S + l satisfy the same equation. The checker
// does not insist on S < l, so S + l has to be accepted; it refuses an S with one of the bits 253
// to 255 set. Both tables must keep to this same rule, or they would disagree about which
// signatures are valid.
TEST_P(Ed25519Test, ScalarRangeIsTheTopThreeBitsOnly) {
  ed25519_signature_t sig;
  // Find a signature whose S + l stays below 2^253 (about 7 in 8 do).
  for (int tries = 0; tries < 64; ++tries) {
    ASSERT_EQ(0, ed25519_sign(&sig, msg_, sizeof msg_, &kp_));
    ed25519_signature_t bigger = sig;
    add_group_order_to_s(&bigger);
    // Byte 63 of the signature is the top byte of S, with weight 2^248, so 32 there means 32 *
    // 2^248 = 2^253. A sum that large would be refused for its range. Signing the same message
    // with the same key would give the same S again, hence the new key before the next try.
    if (bigger.sig[63] >= 32) {
      ASSERT_EQ(0, ed25519_keypair_generate(&kp_, 0));
      continue;
    }
    EXPECT_EQ(0, ed25519_checksig(&bigger, msg_, sizeof msg_, &kp_.pubkey));
    ed25519_signature_t high = sig;
    // 0x20 is bit 5 of the top byte, which is bit 253 of S and the lowest of the three that must
    // be clear.
    high.sig[63] |= 0x20;
    EXPECT_EQ(-1, ed25519_checksig(&high, msg_, sizeof msg_, &kp_.pubkey));
    return;
  }
  FAIL() << "no signature with room below 2^253";
}

// Takes one good signature and changes a single bit in each row: in the message, in either half of
// the signature or in the key. An altered key may or may not still decode to a point; the result
// has to be -1 in both cases.
TEST_P(Ed25519Test, OneFlippedBitBreaksTheSignature) {
  ed25519_signature_t sig;
  ASSERT_EQ(0, ed25519_sign(&sig, msg_, sizeof msg_, &kp_));
  ASSERT_EQ(0, ed25519_checksig(&sig, msg_, sizeof msg_, &kp_.pubkey));
  struct row {
    const char *name;
    int part;  // 0 message, 1 R, 2 S, 3 key
    int byte;
  };
  const row rows[] = {{"message", 0, 2}, {"R", 1, 0},  {"R top", 1, 31},
                      {"S", 2, 5},       {"key", 3, 7}, {"key sign", 3, 31}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Message, signature and key are copied afresh for each row, so changes do not pile up and two
    // flips cannot hide one another.
    uint8_t m[sizeof msg_];
    memcpy(m, msg_, sizeof m);
    ed25519_signature_t s = sig;
    ed25519_public_key_t k = kp_.pubkey;
    if (r.part == 0) m[r.byte] ^= 1;
    if (r.part == 1) s.sig[r.byte] ^= 1;
    if (r.part == 2) s.sig[32 + r.byte] ^= 1;
    // Bit 7 of key byte 31 is the sign of x, not part of y, so the "key sign" row turns the key
    // into the negated point. The other key row flips the lowest bit of its byte.
    if (r.part == 3) k.pubkey[r.byte] ^= (r.byte == 31 ? 0x80 : 1);
    EXPECT_EQ(-1, ed25519_checksig(&s, m, sizeof m, &k));
  }
}

// The prefix is simply put in front of the message, with no separator or length: "pre:" and
// "hello" are signed as the nine bytes "pre:hello". That is why the plain check accepts the joined
// text, and why the prefix "pre", giving "prehello", fails.
TEST_P(Ed25519Test, PrefixedSignaturesCoverThePrefix) {
  ed25519_signature_t sig, plain;
  ASSERT_EQ(0, ed25519_sign_prefixed(&sig, msg_, sizeof msg_, "pre:", &kp_));
  EXPECT_EQ(0, ed25519_checksig_prefixed(&sig, msg_, sizeof msg_, "pre:",
                                         &kp_.pubkey));
  EXPECT_EQ(-1, ed25519_checksig_prefixed(&sig, msg_, sizeof msg_, "pre",
                                          &kp_.pubkey));
  EXPECT_EQ(-1, ed25519_checksig(&sig, msg_, sizeof msg_, &kp_.pubkey));
  const uint8_t joined[] = {'p', 'r', 'e', ':', 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(0, ed25519_checksig(&sig, joined, sizeof joined, &kp_.pubkey));
  // An empty message still signs the prefix.
  ASSERT_EQ(0, ed25519_sign_prefixed(&plain, nullptr, 0, "pre:", &kp_));
  // The first four bytes of joined are the prefix alone, which is all that was signed for the null
  // message of length 0.
  EXPECT_EQ(0, ed25519_checksig(&plain, joined, 4, &kp_.pubkey));
}

TEST_P(Ed25519Test, AbsurdPrefixedLengthIsABugNotACrash) {
  ed25519_signature_t sig;
  ASSERT_EQ(0, ed25519_sign(&sig, msg_, sizeof msg_, &kp_));
  // The counter belongs to the whole process, so the test notes its value first and later asks
  // just that it has risen, not by how much.
  const uint64_t bugs = vek_bug_get_count();
  log_capture logs;
  // The length is refused before anything is read from the message.
  EXPECT_EQ(-1, ed25519_checksig_prefixed(&sig, msg_, SIZE_MAX, "pre:",
                                          &kp_.pubkey));
  // With the four prefix bytes added, this length would wrap round to 1, and SIZE_MAX in the call
  // before it to 3. A wrapped sum would look like a small, reasonable buffer size, so such lengths
  // have to be turned away.
  EXPECT_EQ(-1, ed25519_sign_prefixed(&sig, msg_, SIZE_MAX - 2, "pre:", &kp_));
  EXPECT_TRUE(logs.has(LOG_WARN, "Failed to get prefixed msg.")) << logs.dump();
  EXPECT_LT(bugs, vek_bug_get_count());
}

// The batch result is minus the number of invalid items, so 0 means that all passed. The okay
// array gets 1 or 0 for each item, which tells the caller which ones failed.
TEST_P(Ed25519Test, BatchCountsInvalidItems) {
  ed25519_checkable_t items[3];
  for (auto &it : items) {
    // The items point at the fixture's key and message, which must outlive the batch calls, but
    // each holds its own signature. Damaging one signature therefore leaves the other items valid.
    it.pubkey = &kp_.pubkey;
    it.msg = msg_;
    it.len = sizeof msg_;
    ASSERT_EQ(0, ed25519_sign(&it.signature, msg_, sizeof msg_, &kp_));
  }
  // A null okay array is accepted when the caller needs just the total.
  EXPECT_EQ(0, ed25519_checksig_batch(nullptr, items, 3));
  items[1].signature.sig[0] ^= 1;
  // Starting from -1, a value the call does not use for a verdict, shows up an entry that was left
  // unwritten.
  int okay[3] = {-1, -1, -1};
  EXPECT_EQ(-1, ed25519_checksig_batch(okay, items, 3));
  EXPECT_EQ(1, okay[0]);
  EXPECT_EQ(0, okay[1]);
  EXPECT_EQ(1, okay[2]);
  // Item 2 now claims to cover just "h", so its signature fails along with that of item 1, and the
  // result moves from -1 to -2.
  items[2].len = 1;
  EXPECT_EQ(-2, ed25519_checksig_batch(okay, items, 3));
  EXPECT_EQ(0, okay[2]);
}

// Blinding the pair and blinding the public key alone must reach the same public key for the same
// parameter. Someone without the secret key can then compute the blinded key and check signatures
// made with the blinded pair, as the last check on b1 does.
TEST_P(Ed25519Test, BlindedPairMatchesBlindedPublicKey) {
  uint8_t param1[32], param2[32];
  crypto_rand(reinterpret_cast<char *>(param1), sizeof param1);
  crypto_rand(reinterpret_cast<char *>(param2), sizeof param2);
  ed25519_keypair_t b1, b2;
  ed25519_public_key_t pub1;
  ASSERT_EQ(0, ed25519_keypair_blind(&b1, &kp_, param1));
  ASSERT_EQ(0, ed25519_keypair_blind(&b2, &kp_, param2));
  ASSERT_EQ(0, ed25519_public_blind(&pub1, &kp_.pubkey, param1));
  EXPECT_TRUE(ed25519_pubkey_eq(&pub1, &b1.pubkey));
  EXPECT_FALSE(ed25519_pubkey_eq(&b1.pubkey, &b2.pubkey));
  // Bytes 32 to 63 of the expanded secret key are hashed with the message to make the signing
  // nonce. They have to change too, so that the blinded key does not share this input with the
  // original key.
  EXPECT_NE(0, memcmp(b1.seckey.seckey + 32, kp_.seckey.seckey + 32, 32));
  ed25519_signature_t sig;
  ASSERT_EQ(0, ed25519_sign(&sig, msg_, sizeof msg_, &b1));
  EXPECT_EQ(0, ed25519_checksig(&sig, msg_, sizeof msg_, &pub1));
  // Blinding a key that is not a point fails.
  ed25519_public_key_t bad = {{2}}, out;
  // The bad key is a 2 followed by zeros, so y = 2, for which no x lies on the curve.
  EXPECT_EQ(-1, ed25519_public_blind(&out, &bad, param1));
}

// Alice's secret key is not clamped; the conversion must still give a pair
// whose public key matches the X25519 one (and not trip its own check).
TEST_P(Ed25519Test, ConvertedRfc7748KeyRoundTrips) {
  curve25519_keypair_t x;
  // The first byte 0x77 has its low three bits set and the last byte 0x2a lacks bit 6. Clamping
  // would turn them into 0x70 and 0x6a, so using the raw bytes as the scalar would give a
  // different public key.
  const auto sk = unhex(
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto pk = unhex(
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  memcpy(x.seckey.secret_key, sk.data(), 32);
  memcpy(x.pubkey.public_key, pk.data(), 32);
  ed25519_keypair_t ed;
  // An X25519 public key does not say which of the two points with opposite x is meant, so the
  // conversion reports the sign bit, and the public-key conversion below needs it to find the same
  // point. The -1 would reveal an output that was never set.
  int signbit = -1;
  ASSERT_EQ(0, ed25519_keypair_from_curve25519_keypair(&ed, &signbit, &x));
  EXPECT_TRUE(signbit == 0 || signbit == 1);
  ed25519_public_key_t back;
  ASSERT_EQ(0, ed25519_public_key_from_curve25519_public_key(&back, &x.pubkey,
                                                              signbit));
  EXPECT_TRUE(ed25519_pubkey_eq(&back, &ed.pubkey));
  ed25519_signature_t sig;
  ASSERT_EQ(0, ed25519_sign(&sig, msg_, sizeof msg_, &ed));
  EXPECT_EQ(0, ed25519_checksig(&sig, msg_, sizeof msg_, &back));
}

// The encoding of P + (0, -1) = (-x, -y): P with a torsion component.
ed25519_public_key_t add_order_two_point(const ed25519_public_key_t &k) {
  edx_point_t p;
  // This helper returns a value, so it has to use EXPECT: the ASSERT macros return from the
  // function without one.
  EXPECT_EQ(0, edx_point_decode(&p, k.pubkey));
  // Negating X and Y turns (x, y) into (-x, -y). The product XY keeps its value because the two
  // signs cancel, so no other coordinate needs a change.
  p.X = edx::fe_neg(p.X);
  p.Y = edx::fe_neg(p.Y);
  ed25519_public_key_t out;
  edx_point_encode(out.pubkey, &p);
  return out;
}

// Multiplying by l gives the identity for prime-order points, but also for the identity itself,
// which therefore has its own check and warning. A part of order 2 survives because l is odd: l(P
// + T) = T. The all-zero key has y = 0, a point of order 4, and fails in the same way.
TEST_P(Ed25519Test, ValidationRejectsAllButPrimeOrderPoints) {
  struct row {
    const char *name;
    std::vector<uint8_t> key;
    const char *warning;  // null when valid
  };
  const ed25519_public_key_t twisted = add_order_two_point(kp_.pubkey);
  // The expected warning shows which step refused the key. Encodings that are not accepted as a
  // point, such as y = p + 1 (which reduces to 1) or x = 0 with the sign bit set, already fail in
  // the scalar multiplication. The others get through it and fail on its result.
  const row rows[] = {
      {"generated", {kp_.pubkey.pubkey, kp_.pubkey.pubkey + 32}, nullptr},
      {"identity", unhex("01"), "ed25519 pubkey is the identity"},
      {"all zero", {}, "ed25519 validation failed"},
      {"(0, -1), order 2",
       unhex("ecffffffffffffffffffffffffffffff"
             "ffffffffffffffffffffffffffffff7f"),
       "ed25519 validation failed"},
      {"key plus a point of order 2",
       {twisted.pubkey, twisted.pubkey + 32},
       "ed25519 validation failed"},
      {"identity with y = p + 1",
       unhex("eeffffffffffffffffffffffffffffff"
             "ffffffffffffffffffffffffffffff7f"),
       "ed25519 group order scalarmult failed"},
      {"identity with the sign bit",
       unhex("01000000000000000000000000000000"
             "00000000000000000000000000000080"),
       "ed25519 group order scalarmult failed"},
      {"not a point", unhex("02"), "ed25519 group order scalarmult failed"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> key = r.key;
    // Pads the short rows with zeros, so "01" becomes y = 1 and the empty vector becomes 32 zero
    // bytes.
    key.resize(32, 0);
    ed25519_public_key_t k;
    memcpy(k.pubkey, key.data(), 32);
    log_capture logs;
    EXPECT_EQ(r.warning ? -1 : 0, ed25519_validate_pubkey(&k));
    if (r.warning) {
      EXPECT_TRUE(logs.has(LOG_WARN, r.warning)) << logs.dump();
    }
  }
}

TEST(Ed25519Choice, StartUpTestPicksTheLibsodiumTable) {
  // Starts from the other table, so the check after ed25519_init proves that the call itself made
  // the choice.
  ed25519_set_impl_params(0);
  EXPECT_EQ(ed25519_own_impl(), ed25519_get_impl_for_test());
  ed25519_init();
  EXPECT_EQ(ed25519_sodium_impl(), ed25519_get_impl_for_test());
}

TEST(Ed25519Keys, SmallHelpers) {
  ed25519_public_key_t zero{}, one{{1}}, copy;
  EXPECT_EQ(1, ed25519_public_key_is_zero(&zero));
  EXPECT_EQ(0, ed25519_public_key_is_zero(&one));
  ed25519_pubkey_copy(&copy, &one);
  EXPECT_EQ(1, ed25519_pubkey_eq(&copy, &one));
  EXPECT_EQ(0, ed25519_pubkey_eq(&copy, &zero));
  ed25519_keypair_t *kp = nullptr;
  ed25519_keypair_free(kp);  // null is accepted
  // The pair comes from the heap because ed25519_keypair_free releases it, and the last check
  // shows that the caller's pointer is set to null as well.
  kp = static_cast<ed25519_keypair_t *>(vek_malloc(sizeof *kp));
  ASSERT_EQ(0, ed25519_keypair_generate(kp, 1));
  ed25519_keypair_free(kp);
  EXPECT_EQ(nullptr, kp);
}

// Both tables must agree on every operation for random keys, and accept
// each other's signatures.
TEST(Ed25519Tables, AgreeOnRandomKeys) {
  // Calls the tables directly, not through the front end, so the result does not depend on which
  // one is selected. Index 0 of each output array is libsodium's and index 1 our own.
  const ed25519_impl_t *sodium = ed25519_sodium_impl();
  const ed25519_impl_t *own = ed25519_own_impl();
  ASSERT_EQ(0, sodium->selftest());
  for (int i = 0; i < 24; ++i) {
    uint8_t seed[32], param[32], msg[40];
    crypto_rand(reinterpret_cast<char *>(seed), sizeof seed);
    crypto_rand(reinterpret_cast<char *>(param), sizeof param);
    crypto_rand(reinterpret_cast<char *>(msg), sizeof msg);
    uint8_t sk[2][64], pk[2][32], sig[2][64], bsk[2][64], bpk[2][32],
        lA[2][32], conv[2][32];
    const ed25519_impl_t *impls[2] = {sodium, own};
    for (int t = 0; t < 2; ++t) {
      const ed25519_impl_t *im = impls[t];
      ASSERT_EQ(0, im->seckey_expand(sk[t], seed));
      ASSERT_EQ(0, im->pubkey(pk[t], sk[t]));
      ASSERT_EQ(0, im->sign(sig[t], msg, sizeof msg, sk[t], pk[t]));
      ASSERT_EQ(0, im->blind_secret_key(bsk[t], sk[t], param));
      ASSERT_EQ(0, im->blind_public_key(bpk[t], pk[t], param));
      ASSERT_EQ(0, im->scalarmult_with_group_order(lA[t], pk[t]));
      // The random param also serves as the X25519 public key to convert. Over the 24 rounds, i &
      // 1 asks for each sign bit 12 times.
      ASSERT_EQ(0, im->pubkey_from_curve25519_pubkey(conv[t], param, i & 1));
    }
    SCOPED_TRACE(i);
    EXPECT_EQ(0, memcmp(sk[0], sk[1], 64));
    EXPECT_EQ(0, memcmp(pk[0], pk[1], 32));
    EXPECT_EQ(0, memcmp(sig[0], sig[1], 64));
    EXPECT_EQ(0, memcmp(bsk[0], bsk[1], 64));
    EXPECT_EQ(0, memcmp(bpk[0], bpk[1], 32));
    EXPECT_EQ(0, memcmp(lA[0], lA[1], 32));
    // Both results are already known to be equal, so one comparison shows that l times a generated
    // key is the identity in both tables.
    EXPECT_EQ(0, memcmp(lA[0], kEdxIdentity, 32));
    EXPECT_EQ(0, memcmp(conv[0], conv[1], 32));
    EXPECT_EQ(0, own->open(sig[0], msg, sizeof msg, pk[0]));
    EXPECT_EQ(0, sodium->open(sig[1], msg, sizeof msg, pk[1]));
  }
}

}  // namespace
