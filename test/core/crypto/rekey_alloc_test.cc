// Re-keying AES contexts with an unchanged key length, and every per-cell
// relay-crypto operation, must not allocate: each would otherwise cost a
// library allocation per cell. OpenSSL's allocations are counted through
// CRYPTO_set_mem_functions, installed before the library allocates.
#include <gtest/gtest.h>

#include "core/crypto/evp_reference.h"
#include "core/crypto/relay_crypto.h"
#include "lib/crypt_ops/aes.h"
#include "lib/crypt_ops/crypt_test_util.h"
#include "support/openssl_alloc_counter.h"

namespace {

using evp_ref::bytes;

// Takes a snapshot of the OpenSSL allocation counter, runs re-keying or cell operations, and
// expects the counter unchanged. The output is also compared with an independent result, so a
// re-key that saves an allocation by keeping old key state fails too. The counter is shared by the
// whole process, so contexts are created before the snapshot and freed after the comparison.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  // The sum wraps modulo 256. Because the step 3 is odd, the values repeat only after 256 bytes,
  // so neighbouring AES blocks differ.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 3);
  return b;
}

// Guards the other tests: if the counter were never advanced, their equality checks would pass
// without proving anything.
TEST(Rekey, TheCountingAllocatorIsInstalled) {
  const long before = openssl_alloc_counter::allocations;
  aes_cnt_cipher_t *c = aes_new_cipher(pattern(16, 1).data(),
                                       bytes(16, 0).data(), 128);
  EXPECT_GT(openssl_alloc_counter::allocations, before);
  aes_cipher_free(c);
}

TEST(Rekey, CounterModeWithTheSameKeyLengthMatchesAFreshContext) {
  for (int bits : {128, 192, 256}) {
    SCOPED_TRACE(bits);
    const bytes first = pattern(size_t(bits / 8), 1);
    const bytes second = pattern(size_t(bits / 8), 77);
    const bytes data = pattern(509, 5);
    aes_cnt_cipher_t *c = aes_new_cipher(first.data(), bytes(16, 0).data(), bits);
    bytes scratch = data;
    // Leaves the context in the middle of a block: 100 bytes are six blocks and 4 bytes of the
    // seventh. The re-key must therefore drop both the advanced counter and the leftover
    // keystream, or the output below differs from that of a fresh context.
    aes_crypt_inplace(c, reinterpret_cast<char *>(scratch.data()), 100);

    const long before = openssl_alloc_counter::allocations;
    aes_cipher_set_key(c, second.data(), bits);
    // This vector copy inside the measured span does no harm, because the counter sees OpenSSL's
    // allocations and not those of C++ containers.
    bytes got = data;
    aes_crypt_inplace(c, reinterpret_cast<char *>(got.data()), got.size());
    EXPECT_EQ(before, openssl_alloc_counter::allocations);
    aes_cipher_free(c);

    if (bits != 192) {  // the reference knows 128- and 256-bit keys
      EXPECT_EQ(crypt_test::hex(evp_ref::aes_ctr(second, data)),
                crypt_test::hex(got));
    }
    // For 192-bit keys this is the sole check of the output. The zero IV here states the rule that
    // setting a key restarts the stream at counter zero.
    aes_cnt_cipher_t *fresh =
        aes_new_cipher(second.data(), bytes(16, 0).data(), bits);
    bytes want = data;
    aes_crypt_inplace(fresh, reinterpret_cast<char *>(want.data()), want.size());
    EXPECT_EQ(crypt_test::hex(want), crypt_test::hex(got));
    aes_cipher_free(fresh);
  }
}

TEST(Rekey, ChangingTheKeyLengthStillWorks) {
  aes_cnt_cipher_t *c = aes_new_cipher(pattern(16, 1).data(),
                                       bytes(16, 0).data(), 128);
  const bytes key = pattern(32, 9), data = pattern(64, 2);
  // Goes from a 16-byte to a 32-byte key, so the cipher itself changes. Just the output is checked
  // here; no promise is made about allocations.
  aes_cipher_set_key(c, key.data(), 256);
  bytes got = data;
  aes_crypt_inplace(c, reinterpret_cast<char *>(got.data()), got.size());
  EXPECT_EQ(crypt_test::hex(evp_ref::aes_ctr(key, data)), crypt_test::hex(got));
  aes_cipher_free(c);
}

TEST(Rekey, SingleBlockWithTheSameKeyLengthAndEitherDirection) {
  struct row {
    const char *name;
    bool first_encrypt, then_encrypt;
  };
  const row rows[] = {{"encrypt, then encrypt", true, true},
                      {"encrypt, then decrypt", true, false},
                      {"decrypt, then encrypt", false, true}};
  const bytes k1 = pattern(16, 3), k2 = pattern(16, 99);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    aes_raw_t *raw = aes_raw_new(k1.data(), 128, r.first_encrypt);
    const long before = openssl_alloc_counter::allocations;
    // Takes the address of the pointer, so later calls must use raw as it stands after this call.
    aes_raw_set_key(&raw, k2.data(), 128, r.then_encrypt);
    bytes block = pattern(16, 40);
    if (r.then_encrypt)
      aes_raw_encrypt(raw, block.data());
    else
      aes_raw_decrypt(raw, block.data());
    EXPECT_EQ(before, openssl_alloc_counter::allocations);
    aes_raw_free(raw);
    // Starts from the same block as the library did. The reference runs after the counter
    // comparison so that its own OpenSSL use is not counted.
    bytes want = pattern(16, 40);
    evp_ref::aes_block(k2, want.data(), r.then_encrypt);
    EXPECT_EQ(crypt_test::hex(want), crypt_test::hex(block));
  }
}

TEST(Rekey, PerCellOperationsAllocateNothing) {
  struct row {
    const char *name;
    int client_alg, relay_alg;
  };
  const row rows[] = {{"vek1", RELAY_CRYPTO_ALG_VEK1, RELAY_CRYPTO_ALG_VEK1},
                      {"CGO", RELAY_CRYPTO_ALG_CGO_CLIENT,
                       RELAY_CRYPTO_ALG_CGO_RELAY}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    const bytes k = pattern(relay_crypto_key_material_len(r.client_alg), 17);
    // CLIENT and RELAY recognise each other's cells; the PASSING pair only
    // adds layers, as for cells of other hops.
    relay_crypto_t client{}, relay{}, passing_client{}, passing_relay{};
    ASSERT_EQ(0, relay_crypto_init(r.client_alg, &client, k.data(), k.size()));
    ASSERT_EQ(0, relay_crypto_init(r.relay_alg, &relay, k.data(), k.size()));
    ASSERT_EQ(0, relay_crypto_init(r.client_alg, &passing_client, k.data(),
                                   k.size()));
    ASSERT_EQ(0, relay_crypto_init(r.relay_alg, &passing_relay, k.data(),
                                   k.size()));
    bytes body(509, 0), other(509, 1);
    const long before = openssl_alloc_counter::allocations;
    // Repeating the round trip takes the measurement past the first cell. In CGO each recognised
    // or originated cell also replaces the keys, so re-keying falls inside the measured span.
    for (int i = 0; i < 20; ++i) {
      relay_crypt_client_originate(&client, 3, body.data());
      // Checking recognition here shows that the path for accepted cells is what gets measured,
      // not merely the one for passing cells.
      EXPECT_TRUE(relay_crypt_relay_forward(&relay, 3, body.data()));
      relay_crypt_relay_originate(&relay, 3, body.data());
      EXPECT_TRUE(relay_crypt_client_backward(&client, 3, body.data()));
      relay_crypt_client_forward(&passing_client, 3, other.data());
      relay_crypt_relay_backward(&passing_relay, 3, other.data());
    }
    EXPECT_EQ(before, openssl_alloc_counter::allocations);
    relay_crypto_clear(&client);
    relay_crypto_clear(&relay);
    relay_crypto_clear(&passing_client);
    relay_crypto_clear(&passing_relay);
  }
}

}  // namespace
