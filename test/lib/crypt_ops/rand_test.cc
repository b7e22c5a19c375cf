// Random numbers: the strong sources, uniform ranges, host names, list
// helpers, and the fast generator's exact stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypt_test_util.h"
#include "lib/crypt_ops/aes.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/intmath/weakrng.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

using crypt_test::hex;
using crypt_test::unhex;

namespace {

// Checks the random-number functions in two ways. The strong sources have no predictable output,
// so those tests look at ranges, preconditions and buffers that must not stay zero. The fast
// generator is deterministic for a given 48-byte seed, so its tests work out the expected bytes
// themselves: f55_seed joins key and counter, f55_keystream_block derives blocks from published
// vectors, and keystream_block computes further blocks with the bare AES cipher. The environment
// declared here runs the fast generator's process-wide set-up before the first test and its
// shutdown after the last.
class FastRngSlot : public ::testing::Environment {
 public:
  // A fatal failure here keeps gtest from running the tests at all.
  void SetUp() override { ASSERT_EQ(0, crypto_rand_fast_init()); }
  void TearDown() override { crypto_rand_fast_shutdown(); }
};
// The initialiser registers the environment before main runs, and gtest takes ownership of the
// object, so it must not be deleted here. The pointer itself is not read again.
[[maybe_unused]] auto *const kSlotEnv =
    ::testing::AddGlobalTestEnvironment(new FastRngSlot);

// Returns true for n == 0, so callers must pass a non-empty range for the answer to mean anything.
bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return std::all_of(b, b + n, [](uint8_t c) { return c == 0; });
}

TEST(StrongRand, SourcesFillTheirBuffers) {
  crypto_rand(nullptr, 0);  // no effect, no crash
  char a[32] = {0};
  crypto_rand(a, sizeof(a));
  // A working source leaves 32 zero bytes with a chance of 2^-256, so this does not fail at
  // random.
  EXPECT_FALSE(all_zero(a, sizeof(a)));
  // 100 is not a multiple of the 64-byte hash output.
  uint8_t s[100] = {0};
  crypto_strongest_rand(s, sizeof(s));
  // Looks at the 36 bytes past the first 64-byte block (100 - 64). They began as zero, so a tail
  // left unfilled would show.
  EXPECT_FALSE(all_zero(s + 64, 36));
  uint8_t raw[64];
  EXPECT_EQ(0, crypto_strongest_rand_raw(raw, sizeof(raw)));
  EXPECT_FALSE(all_zero(raw, sizeof(raw)));
  EXPECT_EQ(0, crypto_seed_rng());
  EXPECT_EQ(0, crypto_force_rand_ssleay());
  vek_weak_rng_t weak;
  crypto_seed_weak_rng(&weak);
  // The seeded state must fit in 31 bits.
  EXPECT_LT(weak.state, 0x80000000u);
}

TEST(StrongRand, UniformRanges) {
  for (int i = 0; i < 50; ++i) {
    // A limit is exclusive, so a limit of 1 leaves 0 as the sole result.
    EXPECT_EQ(0u, crypto_rand_uint(1));
    EXPECT_EQ(5, crypto_rand_int_range(5, 6));
    // 2^31 is the largest max accepted, as its top result, 2^31 - 1, still fits an int. The bound
    // is added in long long because the int sum would overflow.
    EXPECT_LT(crypto_rand_int(0x80000000u), 0x7fffffff + 1ll);
    const uint64_t r = crypto_rand_uint64_range(1000, 1003);
    EXPECT_TRUE(r >= 1000 && r < 1003);
    const time_t t = crypto_rand_time_range(-5, -3);
    // Ranges are half-open for negative bounds too: -3 is excluded.
    EXPECT_TRUE(t == -5 || t == -4);
    // A width above INT64_MAX.
    const time_t wide = crypto_rand_time_range(-(1ll << 62) - 5, 1ll << 62);
    // The width is 2^62 + 2^62 + 5 = 2^63 + 5, so a signed max - min would overflow.
    EXPECT_TRUE(wide >= -(1ll << 62) - 5 && wide < (1ll << 62));
    const double d = crypto_rand_double();
    EXPECT_TRUE(d >= 0.0 && d < 1.0);
  }
  // Both values of a two-value range show up.
  bool seen[2] = {false, false};
  // With fair draws, one of the two values stays unseen in 200 tries with a chance of 2^-199.
  for (int i = 0; i < 200; ++i) seen[crypto_rand_uint64(2)] = true;
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(StrongRand, RangePreconditionsAreFatal) {
  // EXPECT_DEATH runs the call in a child process and matches the pattern against its stderr. The
  // parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH(crypto_rand_uint(0), "\\(limit\\) > 0");
  EXPECT_DEATH(crypto_rand_uint(0xffffffff), "limit < 0xffffffff");
  EXPECT_DEATH(crypto_rand_int_range(6, 6), "min < max");
  // One above the 2^31 that UniformRanges shows to be accepted.
  EXPECT_DEATH(crypto_rand_int(0x80000001u), "max <=");
  EXPECT_DEATH(crypto_rand_uint64(UINT64_MAX), "max < 0xffffffffffffffff");
}

TEST(StrongRand, Hostnames) {
  // min_len and max_len go to the function; lo and hi bound the random label that must come back.
  // A DNS label holds at most 63 characters, so 1..100 becomes 1..63 and 70..100 collapses to
  // exactly 63.
  struct Row {
    const char *name;
    int min_len, max_len;
    size_t lo, hi;
  };
  const Row rows[] = {
      {"8 to 20", 8, 20, 8, 20},
      {"max above a label", 1, 100, 1, 63},
      {"min above the cut max", 70, 100, 63, 63},
      {"fixed length", 16, 16, 16, 16},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < 20; ++i) {
      char *h = crypto_random_hostname(r.min_len, r.max_len, "www.", ".net");
      const std::string s(h);
      // Prefix and suffix take 4 characters each. Stopping here on a shorter name keeps s.size() -
      // 8 below from wrapping around.
      ASSERT_GE(s.size(), 8u);
      EXPECT_EQ("www.", s.substr(0, 4));
      EXPECT_EQ(".net", s.substr(s.size() - 4));
      const std::string mid = s.substr(4, s.size() - 8);
      EXPECT_GE(mid.size(), r.lo);
      EXPECT_LE(mid.size(), r.hi);
      // The label uses the lower-case base32 alphabet, which has no 0, 1, 8 or 9.
      EXPECT_EQ(std::string::npos,
                mid.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"));
      vek_free(h);
    }
  }
}

TEST(StrongRand, ChooseAndShuffle) {
  smartlist_t *sl = smartlist_new();
  EXPECT_EQ(nullptr, smartlist_choose(sl));
  // The values are not read; the list holds just the addresses of these stack slots.
  int items[10];
  smartlist_add(sl, &items[0]);
  EXPECT_EQ(&items[0], smartlist_choose(sl));
  smartlist_shuffle(sl);
  EXPECT_EQ(&items[0], smartlist_get(sl, 0));
  for (int i = 1; i < 10; ++i) smartlist_add(sl, &items[i]);
  smartlist_shuffle(sl);
  std::vector<void *> after;
  for (int i = 0; i < smartlist_len(sl); ++i)
    after.push_back(smartlist_get(sl, i));
  // Order after a shuffle is unpredictable and may even be unchanged, so the test sorts the
  // addresses and compares them with array order. This proves that no item was lost or duplicated.
  std::sort(after.begin(), after.end());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(&items[i], after[i]);
  smartlist_free(sl);
}

// SP 800-38A F.5.5: the AES-256 key and initial counter block.
const char kF55Key[] =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kF55Counter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Its plaintext and ciphertext blocks: keystream block i is their XOR.
const char *const kF55Plain[] = {
    "6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
    "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};
const char *const kF55Cipher[] = {
    "601ec313775789a5b7a7f504bbf3d228", "f443e3ca4d62b59aca84e990cacaf5c5",
    "2b0930daa23de94ce87017ba2d84988d", "dfc9c58db67aada613c2dd08457941a6"};

// i must be 0 to 3, as the vectors hold four blocks. CTR mode XORs plaintext with keystream, so a
// second XOR gives the keystream back.
std::vector<uint8_t> f55_keystream_block(int i) {
  auto p = unhex(kF55Plain[i]), c = unhex(kF55Cipher[i]);
  for (size_t k = 0; k < p.size(); ++k) p[k] ^= c[k];
  return p;
}

// The layout is 32 key bytes followed by 16 counter bytes, which is why keystream_block reads its
// counter at offset 32.
std::vector<uint8_t> f55_seed() {
  auto seed = unhex(kF55Key);
  const auto ctr = unhex(kF55Counter);
  seed.insert(seed.end(), ctr.begin(), ctr.end());
  return seed;
}

// Block N (counting from 0) of the AES-256-CTR keystream of a 48-byte seed.
std::string keystream_block(const std::vector<uint8_t> &seed, unsigned n) {
  uint8_t block[16];
  memcpy(block, seed.data() + 32, 16);
  // Adds n to the big-endian counter, last byte first, carrying through n. With a counter ending
  // in fe ff and n = 1, byte 15 gives 0x100, stores 00 and carries 1; byte 14 becomes ff and n is
  // 0, which ends the loop.
  for (int i = 15; i >= 0 && n; --i) {
    const unsigned sum = block[i] + (n & 0xff);
    block[i] = uint8_t(sum);
    n = (n >> 8) + (sum >> 8);
  }
  aes_raw_t *aes = aes_raw_new(seed.data(), 256, true);
  aes_raw_encrypt(aes, block);
  aes_raw_free(aes);
  return hex(block, 16);
}

// The first refill turns keystream blocks 1..3 into the next seed, so the
// first output block is keystream block 4.
TEST(FastRng, KnownAnswerFromSp800_38aF55) {
  const auto seed = f55_seed();
  crypto_fast_rng_t *rng = crypto_fast_rng_new_from_seed(seed.data());
  uint8_t out[48];
  crypto_fast_rng_getbytes(rng, out, 16);
  EXPECT_EQ(hex(f55_keystream_block(3)), hex(out, 16));
  // The same block as a literal, so that a mistake in the XOR helper cannot hide by agreeing with
  // itself.
  EXPECT_EQ("2956e1c8693536b1bee99c73a31576b6", hex(out, 16));
  crypto_fast_rng_getbytes(rng, out, 32);
  EXPECT_EQ(keystream_block(seed, 4) + keystream_block(seed, 5), hex(out, 32));

  // Rest of the first buffer, then the second refill's first block: its
  // seed was keystream blocks 1..3.
  std::vector<uint8_t> rest(4044 - 48);
  crypto_fast_rng_getbytes(rng, rest.data(), rest.size());
  // A refill makes 48 + 4044 = 4092 bytes, which is 255 whole blocks and 12 bytes of block 255.
  // The last 4 output bytes are therefore bytes 8 to 11 of that block, or hex digits 16 to 23.
  EXPECT_EQ(keystream_block(seed, 255).substr(16, 8),
            hex(rest.data() + rest.size() - 4, 4));
  std::vector<uint8_t> next_seed;
  for (int i = 0; i < 3; ++i) {
    const auto b = f55_keystream_block(i);
    next_seed.insert(next_seed.end(), b.begin(), b.end());
  }
  crypto_fast_rng_getbytes(rng, out, 16);
  // The second refill also spends its first three blocks on a new seed, so output starts at block
  // 3 of the new keystream.
  EXPECT_EQ(keystream_block(next_seed, 3), hex(out, 16));
  crypto_fast_rng_free(rng);
  EXPECT_EQ(nullptr, rng);
}

// A request above 4044 bytes takes 48 buffered bytes as key and counter of
// a keystream of its own; the buffer then goes on after those 48 bytes.
TEST(FastRng, LargeRequestsBypassTheBuffer) {
  const auto seed = f55_seed();
  crypto_fast_rng_t *rng = crypto_fast_rng_new_from_seed(seed.data());
  std::vector<uint8_t> big(4045);
  crypto_fast_rng_getbytes(rng, big.data(), big.size());
  std::vector<uint8_t> sub_seed;
  // Blocks 0 to 2 went into the next seed, so the first 48 buffered bytes are blocks 3 to 5.
  for (unsigned i = 3; i < 6; ++i) {
    const auto b = unhex(keystream_block(seed, i));
    sub_seed.insert(sub_seed.end(), b.begin(), b.end());
  }
  EXPECT_EQ(keystream_block(sub_seed, 0), hex(big.data(), 16));
  // Block 252 starts at byte 252 * 16 = 4032, and 13 of the 4045 bytes lie beyond it; five of them
  // are compared.
  EXPECT_EQ(keystream_block(sub_seed, 252).substr(0, 10),
            hex(big.data() + 4032, 5));
  uint8_t out[16];
  crypto_fast_rng_getbytes(rng, out, 16);
  EXPECT_EQ(keystream_block(seed, 6), hex(out, 16));
  crypto_fast_rng_free(rng);
}

// Fifteen refills come from the seed alone; the sixteenth mixes in strong
// entropy.
TEST(FastRng, SameSeedSameStreamUntilTheFirstReseed) {
  const auto seed = f55_seed();
  crypto_fast_rng_t *a = crypto_fast_rng_new_from_seed(seed.data());
  crypto_fast_rng_t *b = crypto_fast_rng_new_from_seed(seed.data());
  std::vector<uint8_t> out_a(4044), out_b(4044);
  for (int refill = 1; refill <= 15; ++refill) {
    // 4044 bytes drain exactly one buffer without crossing into the large-request path, so each
    // pass uses up one refill.
    crypto_fast_rng_getbytes(a, out_a.data(), out_a.size());
    crypto_fast_rng_getbytes(b, out_b.data(), out_b.size());
    ASSERT_EQ(out_a, out_b) << "refill " << refill;
  }
  crypto_fast_rng_getbytes(a, out_a.data(), out_a.size());
  crypto_fast_rng_getbytes(b, out_b.data(), out_b.size());
  EXPECT_NE(out_a, out_b);
  crypto_fast_rng_free(a);
  crypto_fast_rng_free(b);
}

TEST(FastRng, UniformValues) {
  crypto_fast_rng_t *rng = crypto_fast_rng_new();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(0u, crypto_fast_rng_get_uint(rng, 1));
    EXPECT_LT(crypto_fast_rng_get_uint(rng, 3), 3u);
    EXPECT_LT(crypto_fast_rng_get_uint64(rng, 5), 5u);
    const uint64_t r = crypto_fast_rng_uint64_range(rng, 10, 12);
    EXPECT_TRUE(r == 10 || r == 11);
    const double d = crypto_fast_rng_get_double(rng);
    EXPECT_TRUE(d >= 0 && d < 1);
  }
  // An empty range is a bug report, every time, and yields min.
  const uint64_t bugs = vek_bug_get_count();
  EXPECT_EQ(7u, crypto_fast_rng_uint64_range(rng, 7, 7));
  EXPECT_EQ(9u, crypto_fast_rng_uint64_range(rng, 9, 3));
  EXPECT_GE(vek_bug_get_count(), bugs + 2);
  // Unlike the empty range above, a bad limit ends the process.
  EXPECT_DEATH(crypto_fast_rng_get_uint(rng, 0), "\\(limit\\) > 0");
  EXPECT_DEATH(crypto_fast_rng_get_uint64(rng, UINT64_MAX),
               "limit < 0xffffffffffffffff");
  crypto_fast_rng_free(rng);
}

TEST(FastRng, EachThreadHasItsOwn) {
  crypto_fast_rng_t *mine = get_thread_fast_rng();
  EXPECT_EQ(mine, get_thread_fast_rng());
  crypto_fast_rng_t *theirs = nullptr;
  std::thread t([&theirs] {
    theirs = get_thread_fast_rng();
    uint8_t b[8];
    crypto_fast_rng_getbytes(theirs, b, sizeof(b));
    destroy_thread_fast_rng();
  });
  // The join must come before theirs is read, as the other thread writes it.
  t.join();
  // mine was still allocated when theirs was created, so the two addresses cannot coincide through
  // reuse.
  EXPECT_NE(mine, theirs);
  destroy_thread_fast_rng();
  destroy_thread_fast_rng();  // nothing left to destroy
  uint8_t b[8];
  // After a destroy, the next call must make a fresh, usable generator for this thread.
  crypto_fast_rng_getbytes(get_thread_fast_rng(), b, sizeof(b));
}

// A forked child sees the generator's page zeroed: its countdown is 0, so
// the first refill stops it instead of repeating the parent's bytes.
TEST(FastRngDeathTest, ForkedChildCannotUseTheParentsGenerator) {
  // The fast style forks in place, so the child inherits rng. The threadsafe style would start the
  // test again in a new process, which would build a generator of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto seed = f55_seed();
  crypto_fast_rng_t *rng = crypto_fast_rng_new_from_seed(seed.data());
  uint8_t b[4];
  crypto_fast_rng_getbytes(rng, b, sizeof(b));
  EXPECT_DEATH(crypto_fast_rng_getbytes(rng, b, sizeof(b)),
               "line should be unreached");
  crypto_fast_rng_getbytes(rng, b, sizeof(b));  // the parent goes on
  crypto_fast_rng_free(rng);
}

}  // namespace
