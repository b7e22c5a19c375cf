// AES: FIPS 197 single blocks, SP 800-38A F.5 counter mode, the keystream
// carrying over between calls, counter moves, and the IV-prefixed helpers.
// Single-block contexts and their counter mode run on both paths: the
// CPU's instructions (where present) and the library.
#include "lib/crypt_ops/aes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypt_test_util.h"
#include "lib/crypt_ops/crypto_cipher.h"

using crypt_test::cstr;
using crypt_test::hex;
using crypt_test::unhex;

namespace {

// Four 16-byte blocks, shared by all three key sizes.
const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// The last byte is ff, so the first increment already carries: block 1 uses a counter ending in
// ff00 and block 2 one ending in ff01.
const char kCounter[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct CtrVector {
  const char *name;
  int bits;
  const char *key;
  const char *cipher;
};

const CtrVector kCtrVectors[] = {
    {"F.5.1 CTR-AES128", 128, "2b7e151628aed2a6abf7158809cf4f3c",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3 CTR-AES192", 192,
     "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5 CTR-AES256", 256,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

// Encrypts data in place, cycling through steps and clipping the last one to what is left: {15,
// 17, 3} over 64 bytes runs as 15, 17, 3, 15, 14. data is a copy, so the caller's bytes survive.
// steps must not be empty, and must hold a nonzero size or the loop never ends.
std::string crypt_in_steps(crypto_cipher_t *c, std::vector<uint8_t> data,
                           const std::vector<size_t> &steps) {
  size_t off = 0;
  for (size_t k = 0; off < data.size(); ++k) {
    const size_t n = std::min(steps[k % steps.size()], data.size() - off);
    crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(&data[off]), n);
    off += n;
  }
  return hex(data);
}

// Every split of the stream gives the published ciphertext, and
// decryption (the same operation) gives the plaintext back.
TEST(Aes, CounterModeVectorsUnderAnySplit) {
  const auto plain = unhex(kPlain);
  const auto iv = unhex(kCounter);
  // All at once, byte by byte, twice from the middle of blocks, and in exact blocks. The uneven
  // splits check that unused keystream bytes are kept for the next call.
  const std::vector<std::vector<size_t>> splits = {
      {64}, {1}, {10, 22}, {15, 17, 3}, {16}};
  for (const auto &v : kCtrVectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key);
    for (const auto &split : splits) {
      // Each split needs a new context, because the old one has moved 64 bytes along its
      // keystream.
      crypto_cipher_t *c =
          crypto_cipher_new_with_iv_and_bits(key.data(), iv.data(), v.bits);
      EXPECT_EQ(v.cipher, crypt_in_steps(c, plain, split));
      crypto_cipher_free(c);
    }
    crypto_cipher_t *d =
        crypto_cipher_new_with_iv_and_bits(key.data(), iv.data(), v.bits);
    std::vector<char> out(plain.size());
    const auto ct = unhex(v.cipher);
    EXPECT_EQ(0, crypto_cipher_decrypt(d, out.data(), cstr(ct), ct.size()));
    EXPECT_EQ(kPlain, hex(out));
    crypto_cipher_free(d);
  }
}

TEST(Aes, ConstructorsWithoutIvUseAZeroCounter) {
  // A 128-bit key, the size that the constructors without a bits argument are expected to use.
  const auto key = unhex(kCtrVectors[0].key);
  const std::vector<uint8_t> zero_iv(16, 0);
  crypto_cipher_t *a = crypto_cipher_new(cstr(key));
  crypto_cipher_t *b = crypto_cipher_new_with_bits(cstr(key), 128);
  crypto_cipher_t *c = crypto_cipher_new_with_iv(cstr(key), cstr(zero_iv));
  const std::vector<uint8_t> zeros(40, 0);
  // Encrypting zeros gives the keystream itself. The three contexts must agree on it although a is
  // read in steps of 7.
  const std::string ks = crypt_in_steps(c, zeros, {40});
  EXPECT_EQ(ks, crypt_in_steps(a, zeros, {7}));
  EXPECT_EQ(ks, crypt_in_steps(b, zeros, {40}));
  // Counter block zero, encrypted: the first keystream block.
  aes_raw_t *raw = aes_raw_new(key.data(), 128, true);
  uint8_t block[16] = {0};
  aes_raw_encrypt(raw, block);
  // 32 hex digits are the first 16 bytes of keystream.
  EXPECT_EQ(ks.substr(0, 32), hex(block, 16));
  aes_raw_free(raw);
  for (auto *p : {a, b, c}) crypto_cipher_free_(p);
}

TEST(Aes, SetKeyRestartsAtCounterZero) {
  const auto k1 = unhex(kCtrVectors[0].key);
  const auto k2 = unhex("000102030405060708090a0b0c0d0e0f");
  const std::vector<uint8_t> zeros(32, 0);
  crypto_cipher_t *fresh = crypto_cipher_new(cstr(k2));
  const std::string want = crypt_in_steps(fresh, zeros, {32});
  // The first 16 characters of the hex text itself serve as the IV here. Its value does not
  // matter, only that the context does not start at counter zero.
  crypto_cipher_t *c = crypto_cipher_new_with_iv(cstr(k1), kCounter);
  // 21 bytes stop five bytes into the second block. The new key must discard the rest of that
  // block as well as reset the counter, or the output would start with old keystream.
  crypt_in_steps(c, zeros, {21});
  aes_cipher_set_key(c, k2.data(), 128);
  EXPECT_EQ(want, crypt_in_steps(c, zeros, {32}));
  crypto_cipher_free(fresh);
  crypto_cipher_free(c);
}

// Moving the counter to block 2 of F.5.1 continues with that block.
TEST(Aes, SetIvAlignedMovesTheCounter) {
  const auto key = unhex(kCtrVectors[0].key);
  const auto plain = unhex(kPlain);
  // kCounter plus 2, after the carry out of the last byte.
  const auto iv2 = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff01");
  crypto_cipher_t *c = crypto_cipher_new(cstr(key));
  std::vector<uint8_t> junk(48, 0);
  // 48 bytes are three whole blocks, so the context stands at a block boundary when the counter is
  // moved.
  crypt_in_steps(c, junk, {48});
  aes_cipher_set_iv_aligned(c, iv2.data());
  // Block 2 starts at byte 32, which is digit 64 of the hex ciphertext below.
  std::vector<uint8_t> tail(plain.begin() + 32, plain.end());
  EXPECT_EQ(std::string(kCtrVectors[0].cipher).substr(64),
            crypt_in_steps(c, tail, {5, 11}));
  crypto_cipher_free(c);
}

// Parameter: whether the instructions are wanted (skipped without them).
class AesRawPaths : public ::testing::TestWithParam<bool> {
 protected:
  // The choice of path is global, so it is made before any context is created. The query after it
  // tells whether the CPU can take the instruction path; if not, the skip keeps the test body from
  // running.
  void SetUp() override {
    aes_raw_force_library_for_testing(!GetParam());
    if (GetParam() && !aes_raw_using_instructions())
      GTEST_SKIP() << "no AES instructions";
  }
  // Runs after a skip too, so later tests do not inherit a forced library path.
  void TearDown() override { aes_raw_force_library_for_testing(false); }
};

TEST_P(AesRawPaths, RawBlocksFips197) {
  struct Row {
    int bits;
    const char *key;
    const char *cipher;
  };
  const Row rows[] = {
      {128, "000102030405060708090a0b0c0d0e0f",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {192, "000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.bits);
    const auto key = unhex(r.key);
    auto block = unhex("00112233445566778899aabbccddeeff");
    aes_raw_t *enc = aes_raw_new(key.data(), r.bits, true);
    // The last argument picks the direction the key is set up for: true to encrypt, false to
    // decrypt.
    aes_raw_t *dec = aes_raw_new(key.data(), r.bits, false);
    aes_raw_encrypt(enc, block.data());
    EXPECT_EQ(r.cipher, hex(block));
    aes_raw_decrypt(dec, block.data());
    EXPECT_EQ("00112233445566778899aabbccddeeff", hex(block));
    // Re-keying an encrypting context for decryption inverts it too.
    aes_raw_encrypt(enc, block.data());
    aes_raw_set_key(&enc, key.data(), r.bits, false);
    aes_raw_decrypt(enc, block.data());
    EXPECT_EQ("00112233445566778899aabbccddeeff", hex(block));
    aes_raw_free(enc);
    aes_raw_free(dec);
    // Freeing also clears the caller's pointer.
    EXPECT_EQ(nullptr, enc);
  }
}

// Counter mode from a given counter block: the published vectors from
// their first block and from a later one, lengths around the eight-block
// groups of the instruction path, and a counter that carries out of its
// low 64 bits, all against the stream contexts.
TEST_P(AesRawPaths, CounterModeFromACounterBlock) {
  const auto plain = unhex(kPlain);
  for (const auto &v : kCtrVectors) {
    SCOPED_TRACE(v.name);
    const auto key = unhex(v.key);
    aes_raw_t *raw = aes_raw_new(key.data(), v.bits, true);
    // The XOR works in place, so each run starts from a new copy of the plaintext.
    auto data = plain;
    aes_raw_ctr_xor(raw, unhex(kCounter).data(), data.data(), data.size());
    EXPECT_EQ(v.cipher, hex(data));
    // Starts again at block 2 with the matching counter; no state is carried over from the call
    // above, since the counter is given each time.
    data.assign(plain.begin() + 32, plain.end());
    aes_raw_ctr_xor(raw, unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff01").data(),
                    data.data(), data.size());
    EXPECT_EQ(std::string(v.cipher).substr(64), hex(data));
    aes_raw_free(raw);
  }
  const auto key = unhex(kCtrVectors[2].key);
  // The second counter wraps its low 64 bits at block 6 (fa plus 6), so the carry has to reach the
  // upper half within the first group of eight; inputs of 97 bytes or more get that far. The third
  // wraps all 128 bits to zero at block 2.
  for (const char *counter : {"000102030405060708090a0b0c0d0e0f",
                              "0001020304050607fffffffffffffffa",
                              "fffffffffffffffffffffffffffffffe"}) {
    // One byte, one block, five blocks, then one byte either side of a full group of 128. 493 is
    // three groups, six blocks and 13 bytes; 1000 is seven groups, six blocks and 8 bytes.
    for (size_t n : {size_t(1), size_t(16), size_t(80), size_t(127),
                     size_t(128), size_t(129), size_t(493), size_t(1000)}) {
      SCOPED_TRACE(std::string(counter) + " " + std::to_string(n));
      // Both buffers start with the same fill, so equal results mean equal keystreams.
      std::vector<uint8_t> want(n, 0x5a), got(n, 0x5a);
      crypto_cipher_t *c = crypto_cipher_new_with_iv_and_bits(
          key.data(), unhex(counter).data(), 256);
      crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(want.data()),
                                  n);
      crypto_cipher_free(c);
      aes_raw_t *raw = aes_raw_new(key.data(), 256, true);
      aes_raw_ctr_xor(raw, unhex(counter).data(), got.data(), n);
      aes_raw_free(raw);
      EXPECT_EQ(hex(want), hex(got));
    }
  }
}

// The generated names replace the parameter index, so a failure says which path it was on.
INSTANTIATE_TEST_SUITE_P(Paths, AesRawPaths, ::testing::Values(false, true),
                         [](const auto &info) {
                           return info.param ? "Instructions" : "Library";
                         });

TEST(Aes, LengthAndSizeGuards) {
  const auto key = unhex(kCtrVectors[0].key);
  crypto_cipher_t *c = crypto_cipher_new(cstr(key));
  char buf[4] = {0};
  // Decrypting nothing is allowed and returns 0, while encrypting nothing aborts.
  EXPECT_EQ(0, crypto_cipher_decrypt(c, buf, buf, 0));
  EXPECT_DEATH(crypto_cipher_encrypt(c, buf, buf, 0), "fromlen");
  // 100 is not an AES key size.
  EXPECT_DEATH(aes_new_cipher(key.data(), key.data(), 100),
               "line should be unreached");
  EXPECT_DEATH(crypto_cipher_new_with_iv_and_bits(nullptr, key.data(), 128),
               "key");
  crypto_cipher_free(c);
  crypto_cipher_free(c);  // null is accepted
}

TEST(Aes, IvPrefixedHelpers) {
  const auto key = unhex(kCtrVectors[0].key);
  char out[64];
  // The output is the 16-byte IV and then the message, so one byte needs 17. A buffer of 16 is
  // refused, and so is an empty message however large the buffer.
  EXPECT_EQ(17, crypto_cipher_encrypt_with_iv(cstr(key), out, 17, "x", 1));
  EXPECT_EQ(-1, crypto_cipher_encrypt_with_iv(cstr(key), out, 16, "x", 1));
  EXPECT_EQ(-1, crypto_cipher_encrypt_with_iv(cstr(key), out, 64, "x", 0));

  const char msg[] = "attack at dawn";
  char sealed[64], opened[64];
  // sizeof counts the terminating NUL, so 15 bytes are sealed and n is 31. The NUL travels with
  // the text, which lets the string comparisons below work on the decrypted buffers.
  const int n =
      crypto_cipher_encrypt_with_iv(cstr(key), sealed, 64, msg, sizeof(msg));
  ASSERT_EQ(int(sizeof(msg) + 16), n);
  // The body is counter mode under the IV in front.
  crypto_cipher_t *c = crypto_cipher_new_with_iv(cstr(key), sealed);
  char body[sizeof(msg)];
  crypto_cipher_decrypt(c, body, sealed + 16, sizeof(msg));
  EXPECT_STREQ(msg, body);
  crypto_cipher_free(c);

  EXPECT_EQ(int(sizeof(msg)),
            crypto_cipher_decrypt_with_iv(cstr(key), opened, 64, sealed, n));
  EXPECT_STREQ(msg, opened);
  // Sixteen bytes are an IV with no body, which is refused.
  EXPECT_EQ(-1,
            crypto_cipher_decrypt_with_iv(cstr(key), opened, 64, sealed, 16));
  // The opened buffer is declared one byte too small for the message.
  EXPECT_EQ(-1, crypto_cipher_decrypt_with_iv(cstr(key), opened,
                                              sizeof(msg) - 1, sealed, n));
  // Two encryptions of one message use different IVs.
  char again[64];
  crypto_cipher_encrypt_with_iv(cstr(key), again, 64, msg, sizeof(msg));
  EXPECT_NE(hex(sealed, 16), hex(again, 16));
}

}  // namespace
