// POLYVAL: RFC 8452 vectors on both multiplications, the eight-block
// aggregation against single blocks, and zero padding.
#include "lib/crypt_ops/polyval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt_test_util.h"

using crypt_test::hex;
using crypt_test::unhex;

namespace {

struct PolyvalVector {
  const char *name;
  const char *key;
  const char *input;  // whole blocks
  const char *tag;
};

const PolyvalVector kPolyvalVectors[] = {
    {"appendix A", "25629347589242761d31f826ba4b757b",
     "4f4f95668c83dfb6401762bb2d01a262d1a24ddd2721d006bbe45f20d3c9f362",
     "f7a3b47b846119fae5b7866cf5e5b77e"},
    {"C.1 8-byte plaintext", "d9b360279694941ac5dbc6987ada7377",
     "0100000000000000000000000000000000000000000000004000000000000000",
     "eb93b7740962c5e49d2a90a7dc5cec74"},
    {"C.1 12-byte plaintext", "d9b360279694941ac5dbc6987ada7377",
     "0100000000000000000000000000000000000000000000006000000000000000",
     "48eb6c6c5a2dbe4a1dde508fee06361b"},
};

// 300 bytes of (7i + 3) mod 256 under the appendix A key, computed with a
// bit-at-a-time reference implementation of the field.
const char kLongTag[] = "c9399608e39539e1af6d288ed0c826b6";

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The conversion keeps the low 8 bits: i = 36 gives 255, and i = 37 gives 262 - 256 = 6.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
  return v;
}

// Runs every case once with the portable multiplication and once with the
// instruction (when the processor has it).
class PolyvalTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter true asks for the instruction, so its negation forces the portable code. The
  // choice belongs to no single state object, and TearDown(), which gtest runs after a skip too,
  // puts the detected one back.
  void SetUp() override {
    polyval_force_portable_for_testing(!GetParam());
    if (GetParam() && !polyval_using_pclmul())
      GTEST_SKIP() << "no carry-less multiply instruction";
  }
  void TearDown() override { polyval_detect_implementation(); }
};

TEST_P(PolyvalTest, Rfc8452Vectors) {
  for (const auto &v : kPolyvalVectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key), in = unhex(v.input);
    polyval_t pv;
    polyval_init(&pv, key.data());
    for (size_t i = 0; i < in.size(); i += 16)
      polyval_add_block(&pv, in.data() + i);
    uint8_t tag[16];
    polyval_get_tag(&pv, tag);
    EXPECT_EQ(v.tag, hex(tag, 16));
    polyval_get_tag(&pv, tag);  // reading twice changes nothing
    EXPECT_EQ(v.tag, hex(tag, 16));

    // The second state kind, set up from a separate polyval_key_t, has to give the same tag. Its
    // input goes in with one call; 32 bytes are two whole blocks, so no padding is involved.
    polyvalx_t px;
    polyval_key_t k;
    polyval_key_init(&k, key.data());
    polyvalx_init_from_key(&px, &k);
    polyvalx_add_zpad(&px, in.data(), in.size());
    polyvalx_get_tag(&px, tag);
    EXPECT_EQ(v.tag, hex(tag, 16));
  }
}

// Lengths around the 128-byte aggregation threshold and odd tails, in one
// call and in 16-byte steps, for both state kinds.
TEST_P(PolyvalTest, AggregationEqualsSingleBlocks) {
  const auto key = unhex(kPolyvalVectors[0].key);
  const auto data = pattern(300);
  for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(17), size_t(127),
                   size_t(128), size_t(129), size_t(144), size_t(200),
                   size_t(256), size_t(257), size_t(300)}) {
    SCOPED_TRACE(n);
    polyval_t ref;
    polyval_init(&ref, key.data());
    // The reference is given at most 16 bytes per call, so eight blocks are not available to it at
    // once. For n = 17 the calls take 16 bytes and 1; for n = 0 there is no call.
    for (size_t i = 0; i < n; i += 16)
      polyval_add_zpad(&ref, data.data() + i, std::min<size_t>(16, n - i));
    uint8_t want[16], got[16];
    polyval_get_tag(&ref, want);

    polyval_t pv;
    polyval_init(&pv, key.data());
    // The same bytes in one call. From 128 bytes on, eight blocks can be taken together; 129
    // leaves a one-byte tail after one such group and 257 after two.
    polyval_add_zpad(&pv, data.data(), n);
    polyval_get_tag(&pv, got);
    EXPECT_EQ(hex(want, 16), hex(got, 16));

    polyvalx_t px;
    polyvalx_init(&px, key.data());
    polyvalx_add_zpad(&px, data.data(), n);
    polyvalx_get_tag(&px, got);
    EXPECT_EQ(hex(want, 16), hex(got, 16));
    // The checks above compare the library with itself; the fixed tag ties the 300-byte case to a
    // separately computed value.
    if (n == 300) {
      EXPECT_EQ(kLongTag, hex(got, 16));
    }
  }
}

TEST_P(PolyvalTest, ZeroPaddingAndReset) {
  const auto key = unhex(kPolyvalVectors[0].key);
  const auto data = pattern(17);
  polyval_t a, b;
  polyval_init(&a, key.data());
  polyval_add_zpad(&a, data.data(), 17);
  polyval_init(&b, key.data());
  polyval_add_block(&b, data.data());
  // 17 bytes are one block and one byte over, so the padded block is that byte followed by 15
  // zeros.
  uint8_t last[16] = {data[16]};
  polyval_add_block(&b, last);
  uint8_t ta[16], tb[16];
  polyval_get_tag(&a, ta);
  polyval_get_tag(&b, tb);
  EXPECT_EQ(hex(ta, 16), hex(tb, 16));

  polyval_reset(&a);
  polyval_get_tag(&a, ta);
  EXPECT_EQ(std::string(32, '0'), hex(ta, 16));
  // The key must survive the reset: the vector's two blocks give its tag without another init. The
  // temporary from unhex() lives until the end of the statement, so the pointer is valid during
  // the call.
  polyval_add_block(&a, unhex(kPolyvalVectors[0].input).data());
  polyval_add_block(&a, unhex(kPolyvalVectors[0].input).data() + 16);
  polyval_get_tag(&a, ta);
  EXPECT_EQ(kPolyvalVectors[0].tag, hex(ta, 16));

  polyvalx_t x;
  polyvalx_init(&x, key.data());
  polyvalx_add_block(&x, data.data());
  polyvalx_reset(&x);
  polyvalx_get_tag(&x, ta);
  EXPECT_EQ(std::string(32, '0'), hex(ta, 16));
}

INSTANTIATE_TEST_SUITE_P(Paths, PolyvalTest, ::testing::Values(false, true),
                         [](const auto &info) {
                           return info.param ? "Pclmul" : "Portable";
                         });

// Random keys and data: both multiplications give the same tags.
TEST(Polyval, PathsAgree) {
  polyval_detect_implementation();
  if (!polyval_using_pclmul())
    GTEST_SKIP() << "no carry-less multiply instruction";
  // A fixed seed gives the same keys and data on every run, so a failing round can be repeated.
  // Each step of the generator yields bits 16 to 23 of the new seed.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return uint8_t(seed >> 16);
  };
  for (int round = 0; round < 50; ++round) {
    uint8_t key[16];
    for (auto &b : key) b = next();
    // 1 to 511 bytes and always an odd number, so the input ends in a partial block.
    std::vector<uint8_t> data(size_t(next()) * 2 + 1);
    for (auto &b : data) b = next();
    uint8_t tags[2][16];
    for (int path = 0; path < 2; ++path) {
      // The implementation is chosen before the key is set up, so init, input and tag all run
      // under the same choice.
      polyval_force_portable_for_testing(path == 0);
      polyvalx_t px;
      polyvalx_init(&px, key);
      polyvalx_add_zpad(&px, data.data(), data.size());
      polyvalx_get_tag(&px, tags[path]);
    }
    EXPECT_EQ(hex(tags[0], 16), hex(tags[1], 16)) << "round " << round;
  }
  // Ends the forced choice, so that later tests start from the detected one.
  polyval_detect_implementation();
}

}  // namespace
