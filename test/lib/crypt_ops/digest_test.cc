// Digests, MACs and SHAKE256 through the front end: published vectors for
// the one-shot and the running interfaces, checkpoints, names, and the
// fatal guards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt_test_util.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

using crypt_test::cstr;
using crypt_test::hex;

namespace {

// 56 bytes. SHA-1 and SHA-256 append a 0x80 byte and an 8-byte length, and 56 + 9 exceeds the
// 64-byte block, so the padding spills into a second block. The kVectors table copies this string
// while it is being built, so the definition has to stay above it.
const std::string k448Bits =
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same case for SHA-512: 112 + 1 + 16 is 129, one more than its 128-byte block.
const std::string k896Bits =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
    "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// One row serves both the one-shot and the running tests. Some tests refer to rows by position (1,
// 4 and 5), so a new row belongs at the end of the table.
struct DigestVector {
  const char *name;
  digest_algorithm_t alg;
  std::string input;
  const char *expected;
};

// FIPS 180-4 examples and the SHA-3 examples.
const DigestVector kVectors[] = {
    {"sha1 empty", DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1 abc", DIGEST_SHA1, "abc",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1 two blocks", DIGEST_SHA1, k448Bits,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha256 empty", DIGEST_SHA256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256 abc", DIGEST_SHA256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256 two blocks", DIGEST_SHA256, k448Bits,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha512 empty", DIGEST_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"sha512 abc", DIGEST_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512 two blocks", DIGEST_SHA512, k896Bits,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
     "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {"sha3-256 empty", DIGEST_SHA3_256, "",
     "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {"sha3-256 abc", DIGEST_SHA3_256, "abc",
     "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {"sha3-512 empty", DIGEST_SHA3_512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
     "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
    {"sha3-512 abc", DIGEST_SHA3_512, "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
     "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
};

// Picks the front-end call by digest width. The SHA-1 call takes no algorithm; the default branch
// serves both 512-bit digests, and crypto_digest512() stops the process when given SHA-1.
int one_shot(const DigestVector &v, char *out) {
  switch (v.alg) {
    case DIGEST_SHA1:
      return crypto_digest(out, v.input.data(), v.input.size());
    case DIGEST_SHA256:
    case DIGEST_SHA3_256:
      return crypto_digest256(out, v.input.data(), v.input.size(), v.alg);
    default:
      return crypto_digest512(out, v.input.data(), v.input.size(), v.alg);
  }
}

crypto_digest_t *new_running(digest_algorithm_t alg) {
  switch (alg) {
    case DIGEST_SHA1:
      return crypto_digest_new();
    case DIGEST_SHA256:
    case DIGEST_SHA3_256:
      return crypto_digest256_new(alg);
    default:
      return crypto_digest512_new(alg);
  }
}

// Reads the current digest at its full length and leaves d usable, so callers can read again or go
// on feeding. The buffer fits the longest digest; just the first len bytes are turned into hex.
std::string digest_of(crypto_digest_t *d, digest_algorithm_t alg) {
  char out[DIGEST512_LEN];
  const size_t len = crypto_digest_algorithm_get_length(alg);
  crypto_digest_get_digest(d, out, len);
  return hex(out, len);
}

TEST(Digest, OneShotVectors) {
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.name);
    char out[DIGEST512_LEN];
    ASSERT_EQ(0, one_shot(v, out));
    EXPECT_EQ(v.expected, hex(out, crypto_digest_algorithm_get_length(v.alg)));
  }
}

// Byte by byte, then read twice: reading does not end the digest.
TEST(Digest, RunningVectors) {
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.name);
    crypto_digest_t *d = new_running(v.alg);
    // One byte per call makes the stream cross block boundaries between calls. For an empty input
    // the loop does not run, and the digest is read from a fresh object.
    for (char c : v.input) crypto_digest_add_bytes(d, &c, 1);
    EXPECT_EQ(v.expected, digest_of(d, v.alg));
    EXPECT_EQ(v.expected, digest_of(d, v.alg));
    crypto_digest_free(d);
    EXPECT_EQ(nullptr, d);
  }
}

TEST(Digest, FeedingAfterReadingDigestsTheWholeStream) {
  for (auto alg : {DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA512, DIGEST_SHA3_256,
                   DIGEST_SHA3_512}) {
    SCOPED_TRACE(crypto_digest_algorithm_get_name(alg));
    crypto_digest_t *d = new_running(alg);
    crypto_digest_add_bytes(d, "ab", 2);
    (void)digest_of(d, alg);
    // The read above must not have closed the stream: "ab" and "c" together have to give the
    // digest of "abc", which the loop below looks up for this algorithm.
    crypto_digest_add_bytes(d, "c", 1);
    for (const auto &v : kVectors) {
      if (v.alg == alg && v.input == "abc") {
        EXPECT_EQ(v.expected, digest_of(d, alg));
      }
    }
    crypto_digest_free(d);
  }
}

TEST(Digest, PartialRead) {
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
  crypto_digest_add_bytes(d, "abc", 3);
  char four[4];
  crypto_digest_get_digest(d, four, 4);
  EXPECT_EQ("ba7816bf", hex(four, 4));
  char big[33];
  // 33 is one more than the length of a SHA-256 digest. EXPECT_DEATH runs the statement in a child
  // process and matches the text against its error output, so d is still valid in the parent and
  // has to be freed there.
  EXPECT_DEATH(crypto_digest_get_digest(d, big, 33), "out_len <=");
  crypto_digest_free(d);
}

// Four routes to the state after "abcd": feeding it straight (ref), going back to a checkpoint
// (d), continuing a duplicate (copy) and assigning over another object (other). Each must give the
// same digest.
TEST(Digest, CheckpointRestoreDupAssign) {
  for (auto alg : {DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA512, DIGEST_SHA3_256,
                   DIGEST_SHA3_512}) {
    SCOPED_TRACE(crypto_digest_algorithm_get_name(alg));
    crypto_digest_t *ref = new_running(alg);
    crypto_digest_add_bytes(ref, "abcd", 4);
    const std::string want = digest_of(ref, alg);

    crypto_digest_t *d = new_running(alg);
    crypto_digest_add_bytes(d, "abc", 3);
    crypto_digest_checkpoint_t cp;
    // Taken after "abc". The 16 bytes fed further down must vanish on restore, so that adding "d"
    // leaves the stream "abcd". The duplicate is made before those bytes and must not see them
    // either.
    crypto_digest_checkpoint(&cp, d);
    crypto_digest_t *copy = crypto_digest_dup(d);
    crypto_digest_add_bytes(d, "whatever was fed", 16);
    crypto_digest_restore(d, &cp);
    crypto_digest_add_bytes(d, "d", 1);
    EXPECT_EQ(want, digest_of(d, alg));

    crypto_digest_add_bytes(copy, "d", 1);
    EXPECT_EQ(want, digest_of(copy, alg));

    crypto_digest_t *other = new_running(alg);
    crypto_digest_assign(other, ref);
    EXPECT_EQ(want, digest_of(other, alg));
    for (auto *p : {ref, d, copy, other}) crypto_digest_free_(p);
  }
}

TEST(Digest, ObjectsAreSizedPerAlgorithm) {
  const size_t sha1 = crypto_digest_alloc_bytes(DIGEST_SHA1);
  const size_t sha512 = crypto_digest_alloc_bytes(DIGEST_SHA512);
  const size_t sha3 = crypto_digest_alloc_bytes(DIGEST_SHA3_256);
  EXPECT_LT(sha1, sha512);
  // A checkpoint has to hold whichever state was saved, so DIGEST_CHECKPOINT_BYTES must not be
  // smaller than these object sizes. SHA3-256 and SHA3-512 need the same size, as both work on the
  // 1600-bit Keccak state.
  EXPECT_LE(sha512, DIGEST_CHECKPOINT_BYTES);
  EXPECT_LE(sha3, DIGEST_CHECKPOINT_BYTES);
  EXPECT_EQ(sha3, crypto_digest_alloc_bytes(DIGEST_SHA3_512));
}

TEST(Digest, MismatchedAlgorithmsAreFatal) {
  crypto_digest_t *a = crypto_digest_new();
  crypto_digest_t *b = crypto_digest256_new(DIGEST_SHA256);
  // The object a is SHA-1 and b is SHA-256. A state copied between algorithms would no longer
  // match the object that holds it, so assign and restore both stop the process.
  EXPECT_DEATH(crypto_digest_assign(a, b),
               "into->algorithm == from->algorithm");
  crypto_digest_checkpoint_t cp;
  crypto_digest_checkpoint(&cp, b);
  EXPECT_DEATH(crypto_digest_restore(a, &cp), "saved_algorithm");
  EXPECT_DEATH(
      crypto_digest256_new(DIGEST_SHA512),
      "algorithm == DIGEST_SHA256 \\|\\| algorithm == DIGEST_SHA3_256");
  char out[64];
  EXPECT_DEATH(
      crypto_digest512(out, "", 0, DIGEST_SHA1),
      "algorithm == DIGEST_SHA512 \\|\\| algorithm == DIGEST_SHA3_512");
  EXPECT_DEATH(crypto_digest(out, nullptr, 0), "m");
  crypto_digest_free(a);
  crypto_digest_free(b);
}

TEST(Digest, Names) {
  struct Row {
    const char *name;
    // The numeric values of the algorithms are pinned here as 0 to 4; 5 and -1 serve further down
    // as values outside that range.
    int alg;
    size_t len;
  };
  const Row rows[] = {{"sha1", 0, 20},
                      {"sha256", 1, 32},
                      {"sha512", 2, 64},
                      {"sha3-256", 3, 32},
                      {"sha3-512", 4, 64}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.alg, crypto_digest_algorithm_parse_name(r.name));
    EXPECT_STREQ(r.name,
                 crypto_digest_algorithm_get_name(digest_algorithm_t(r.alg)));
    EXPECT_EQ(r.len,
              crypto_digest_algorithm_get_length(digest_algorithm_t(r.alg)));
  }
  // Names match exactly: case, hyphens and trailing spaces count. An unknown name gives -1, which
  // is no algorithm's value.
  for (const char *bad : {"SHA1", "sha-1", "sha3_256", "sha256 ", ""})
    EXPECT_EQ(-1, crypto_digest_algorithm_parse_name(bad)) << bad;

  // An out-of-range value gets a placeholder name and raises the bug counter, but asking for its
  // length is fatal, since no number returned could be right for sizing a buffer.
  const uint64_t bugs = vek_bug_get_count();
  EXPECT_STREQ("??unknown_digest??",
               crypto_digest_algorithm_get_name(digest_algorithm_t(5)));
  EXPECT_STREQ("??unknown_digest??",
               crypto_digest_algorithm_get_name(digest_algorithm_t(-1)));
  EXPECT_GT(vek_bug_get_count(), bugs);
  EXPECT_DEATH(crypto_digest_algorithm_get_length(digest_algorithm_t(5)), "");
}

TEST(Digest, CommonDigests) {
  common_digests_t ds;
  // Filled with 0xff so that the zeros after the 20-byte SHA-1 digest must come from the call: the
  // 32-byte slot reads as 40 hex digits of digest and 24 zeros.
  memset(&ds, 0xff, sizeof(ds));
  ASSERT_EQ(0, crypto_common_digests(&ds, "abc", 3));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d000000000000000000000000",
            hex(ds.d[DIGEST_SHA1], DIGEST256_LEN));
  EXPECT_EQ(kVectors[4].expected, hex(ds.d[DIGEST_SHA256], DIGEST256_LEN));
}

TEST(Digest, SmartlistWithPrefixAndSuffix) {
  smartlist_t *sl = smartlist_new();
  smartlist_add(sl, const_cast<char *>("bc"));
  smartlist_add(sl, const_cast<char *>(""));
  smartlist_add(sl,
                const_cast<char *>("dbcdecdefdefgefghfghighijhijkijkljklm"));
  char out[DIGEST256_LEN];
  // Prefix, elements and suffix are hashed as one stream without separators: "a", "bc", the empty
  // element and the rest join up to k448Bits, so the digest must be that of row 5.
  crypto_digest_smartlist_prefix(out, DIGEST256_LEN, "a", sl,
                                 "klmnlmnomnopnopq", DIGEST_SHA256);
  EXPECT_EQ(kVectors[5].expected, hex(out, DIGEST256_LEN));

  smartlist_t *abc = smartlist_new();
  smartlist_add(abc, const_cast<char *>("ab"));
  crypto_digest_smartlist(out, DIGEST_LEN, abc, "c", DIGEST_SHA1);
  EXPECT_EQ(kVectors[1].expected, hex(out, DIGEST_LEN));
  // With a null suffix just the element "ab" is hashed, as the direct call below confirms.
  crypto_digest_smartlist(out, DIGEST256_LEN, abc, nullptr, DIGEST_SHA3_256);
  char ab[DIGEST256_LEN];
  crypto_digest256(ab, "ab", 2, DIGEST_SHA3_256);
  EXPECT_EQ(hex(ab, DIGEST256_LEN), hex(out, DIGEST256_LEN));
  smartlist_free(sl);
  smartlist_free(abc);
}

// RFC 4231 test cases 1 to 7 (case 5 is compared on its 128 bits).
TEST(Digest, HmacSha256Rfc4231) {
  struct Row {
    const char *name;
    std::vector<uint8_t> key;
    std::string msg;
    const char *mac;
  };
  std::vector<uint8_t> key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(uint8_t(i));
  const Row rows[] = {
      {"case 1", std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2",
       {'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", std::vector<uint8_t>(20, 0x0c), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", std::vector<uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", std::vector<uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger "
       "than block-size data. The key needs to be hashed before being used "
       "by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    char mac[DIGEST256_LEN];
    crypto_hmac_sha256(mac, cstr(r.key), r.key.size(), r.msg.data(),
                       r.msg.size());
    // Compares as many bytes as the row spells out: 64 hex digits mean 32 bytes, and the 32 digits
    // of case 5 mean 16.
    EXPECT_EQ(r.mac, hex(mac, strlen(r.mac) / 2));
  }
}

TEST(Digest, MacSha3PrefixesTheKeyLength) {
  const uint8_t msg[] = {'a', 'b', 'c'};
  uint8_t mac[DIGEST256_LEN];
  // Empty key: eight zero bytes still come first.
  crypto_mac_sha3_256(mac, sizeof(mac), msg, 0, msg, sizeof(msg));
  char want[DIGEST256_LEN];
  // The MAC is SHA3-256 over an 8-byte big-endian key length, then the key, then the message. The
  // explicit 11 is needed because the literal contains zero bytes, at which a plain conversion to
  // std::string would stop.
  crypto_digest256(want, std::string("\0\0\0\0\0\0\0\0abc", 11).data(), 11,
                   DIGEST_SHA3_256);
  EXPECT_EQ(hex(want, 32), hex(mac, 32));

  const uint8_t key[] = {'k', 'e', 'y'};
  uint8_t short_mac[10];
  // A shorter MAC is the front of the full one: the requested length does not enter the hash. The
  // length prefix here ends in 3, the size of "key".
  crypto_mac_sha3_256(short_mac, sizeof(short_mac), key, sizeof(key), msg,
                      sizeof(msg));
  crypto_digest256(want, std::string("\0\0\0\0\0\0\0\3keyabc", 14).data(), 14,
                   DIGEST_SHA3_256);
  EXPECT_EQ(hex(want, 10), hex(short_mac, 10));
  EXPECT_DEATH(crypto_mac_sha3_256(mac, 33, key, 3, msg, 3), "len_out");
}

TEST(Digest, XofSqueezesContinueTheStream) {
  const uint8_t in[] = {1, 2, 3};
  crypto_xof_t *a = crypto_xof_new();
  crypto_xof_add_bytes(a, in, 1);
  crypto_xof_add_bytes(a, in + 1, 2);
  uint8_t two[32];
  // Two squeezes of 16 bytes must continue one another and equal a single 32-byte output;
  // restarting the stream would repeat the first half.
  crypto_xof_squeeze_bytes(a, two, 16);
  crypto_xof_squeeze_bytes(a, two + 16, 16);
  uint8_t one[32];
  crypto_xof(one, sizeof(one), in, sizeof(in));
  EXPECT_EQ(hex(one, 32), hex(two, 32));
  // Input is closed once output has begun, so absorbing more is fatal.
  EXPECT_DEATH(crypto_xof_add_bytes(a, in, 1), "i == 0");
  crypto_xof_free(a);
  EXPECT_EQ(nullptr, a);
  crypto_xof_free(a);  // null is accepted

  uint8_t empty[32];
  // No input at all is a legal XOF message, and a null pointer is accepted with length zero.
  crypto_xof(empty, sizeof(empty), nullptr, 0);
  EXPECT_EQ("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f",
            hex(empty, 32));
}

}  // namespace
