// The first figures of relay-cell cost: AES-128-CTR, SHA-1 and SHA3-256
// over 509-byte cell bodies, and fast-generator bytes, each beside the raw
// OpenSSL call that does the same work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/crypt_ops/aes.h"
#include "lib/crypt_ops/crypto_cipher.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"

namespace {

// Times the library's cipher, digest and fast-generator wrappers next to direct OpenSSL calls on
// inputs of the same size, so that the gap within a group is the cost of the wrapper. Contexts and
// fetched algorithm descriptions are set up before the timed loop and released after it; only the
// keystream benchmark builds contexts inside the loop, because there they are part of the work
// measured. The byte counts reported at the end turn iterations into rates that can be compared
// directly, and DoNotOptimize keeps the compiler from dropping results that nothing reads.
constexpr size_t kCellBody = 509;
// Shared by both key sizes: OpenSSL's AES-128 reads only the first 16 bytes, while AES-256 in the
// keystream benchmark reads all 32.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                          12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                          23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {0};

void BM_Aes128Ctr_Vek(benchmark::State &state) {
  crypto_cipher_t *c = crypto_cipher_new(reinterpret_cast<const char *>(kKey));
  std::vector<char> cell(kCellBody, 'x');
  for (auto _ : state) {
    crypto_cipher_crypt_inplace(c, cell.data(), cell.size());
    benchmark::DoNotOptimize(cell.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
  crypto_cipher_free(c);
}
BENCHMARK(BM_Aes128Ctr_Vek);

void BM_Aes128Ctr_OpenSSL(benchmark::State &state) {
  // Fetching once, outside the loop, keeps the provider lookup of OpenSSL 3 out of the timing; the
  // description is reference-counted and must be freed after use.
  EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", "");
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, aes, nullptr, kKey, kIv);
  std::vector<uint8_t> cell(kCellBody, 'x');
  for (auto _ : state) {
    int outl;
    // Encrypts in place and never resets the counter, so the keystream runs on from cell to cell.
    // As 509 = 31 * 16 + 13, the first cell ends 13 bytes into a block and the next one begins
    // with that block's last 3 bytes.
    EVP_EncryptUpdate(ctx, cell.data(), &outl, cell.data(), int(cell.size()));
    benchmark::DoNotOptimize(cell.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
}
BENCHMARK(BM_Aes128Ctr_OpenSSL);

void BM_Sha1_Vek(benchmark::State &state) {
  std::vector<char> cell(kCellBody, 'x');
  char out[DIGEST_LEN];
  for (auto _ : state) {
    crypto_digest(out, cell.data(), cell.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
}
BENCHMARK(BM_Sha1_Vek);

void BM_Sha1_OpenSSL(benchmark::State &state) {
  std::vector<uint8_t> cell(kCellBody, 'x');
  uint8_t out[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(cell.data(), cell.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
}
BENCHMARK(BM_Sha1_OpenSSL);

// The relay-cell form: a running digest fed one cell and read.
void BM_Sha1Running_Vek(benchmark::State &state) {
  crypto_digest_t *d = crypto_digest_new();
  std::vector<char> cell(kCellBody, 'x');
  // Only the first four digest bytes are asked for, and the digest is never restarted, so it goes
  // on covering every cell fed so far.
  char out[4];
  for (auto _ : state) {
    crypto_digest_add_bytes(d, cell.data(), cell.size());
    crypto_digest_get_digest(d, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
  crypto_digest_free(d);
}
BENCHMARK(BM_Sha1Running_Vek);

void BM_Sha1Running_OpenSSL(benchmark::State &state) {
  EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", "");
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Scratch context, allocated once and overwritten by a copy in each iteration, so that no
  // context is allocated inside the loop.
  EVP_MD_CTX *tmp = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, sha1, nullptr);
  std::vector<uint8_t> cell(kCellBody, 'x');
  uint8_t out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    EVP_DigestUpdate(ctx, cell.data(), cell.size());
    // Finalising ends a context, so the copy is finalised and ctx stays open for the next cell.
    // Finalising ctx itself would break the running digest after one iteration.
    EVP_MD_CTX_copy_ex(tmp, ctx);
    EVP_DigestFinal_ex(tmp, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
  EVP_MD_CTX_free(tmp);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha1);
}
BENCHMARK(BM_Sha1Running_OpenSSL);

void BM_Sha3_256_Vek(benchmark::State &state) {
  std::vector<char> cell(kCellBody, 'x');
  char out[DIGEST256_LEN];
  for (auto _ : state) {
    crypto_digest256(out, cell.data(), cell.size(), DIGEST_SHA3_256);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
}
BENCHMARK(BM_Sha3_256_Vek);

// The cheapest library form: a fetched description and a reused context.
void BM_Sha3_256_OpenSSL(benchmark::State &state) {
  EVP_MD *sha3 = EVP_MD_fetch(nullptr, "SHA3-256", "");
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  std::vector<uint8_t> cell(kCellBody, 'x');
  uint8_t out[32];
  for (auto _ : state) {
    // Initialising again discards the finished state, which lets one context hash each cell as a
    // fresh message.
    EVP_DigestInit_ex2(ctx, sha3, nullptr);
    EVP_DigestUpdate(ctx, cell.data(), cell.size());
    EVP_DigestFinal_ex(ctx, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCellBody);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha3);
}
BENCHMARK(BM_Sha3_256_OpenSSL);

void BM_FastRng_Vek(benchmark::State &state) {
  // The argument is the number of bytes per request, so small requests show the fixed cost of a
  // call and large ones the cost of producing bytes.
  const size_t n = size_t(state.range(0));
  crypto_fast_rng_t *rng = crypto_fast_rng_new();
  std::vector<uint8_t> out(n);
  for (auto _ : state) {
    crypto_fast_rng_getbytes(rng, out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  crypto_fast_rng_free(rng);
}
BENCHMARK(BM_FastRng_Vek)->Arg(4)->Arg(16)->Arg(509)->Arg(4044);

// The library's own generator for the same requests.
void BM_FastRng_OpenSSLRandBytes(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> out(n);
  for (auto _ : state) {
    RAND_bytes(out.data(), int(n));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_FastRng_OpenSSLRandBytes)->Arg(4)->Arg(16)->Arg(509)->Arg(4044);

// The same work from raw library calls: every 4044 bytes served cost one
// fresh AES-256-CTR context over 4092 zero bytes (no copying, zeroing or
// reseeding).
void BM_FastRng_OpenSSLKeystream(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", "");
  std::vector<uint8_t> buf(4092), out(n);
  // Unserved bytes in buf. It lives outside the timed loop so that one refill is shared by many
  // small requests: with n = 4, a refill lasts 1011 iterations.
  size_t left = 0;
  for (auto _ : state) {
    // A request may span two buffers. With n = 509, seven requests use 3563 bytes and leave 481;
    // the eighth takes those 481, refills, and takes its last 28 from the new buffer.
    for (size_t done = 0; done < n;) {
      if (left == 0) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit(ctx, aes, kKey, kIv);
        // Encrypting zeros in place leaves the bare keystream in buf. Key and IV are the same at
        // every refill, so without this the old keystream would be XORed with itself and come out
        // as zeros.
        memset(buf.data(), 0, buf.size());
        int outl;
        EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), int(buf.size()));
        EVP_CIPHER_CTX_free(ctx);
        // Less than the 4092 bytes generated: the first 48 are never handed out.
        left = 4044;
      }
      const size_t k = std::min(n - done, left);
      // The unserved bytes are the tail of buf, so reading starts at 4092 - left: offset 48 just
      // after a refill, and 557 once a request of 509 has been served.
      memcpy(out.data() + done, buf.data() + 4092 - left, k);
      left -= k;
      done += k;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  EVP_CIPHER_free(aes);
}
BENCHMARK(BM_FastRng_OpenSSLKeystream)->Arg(4)->Arg(16)->Arg(509)->Arg(4044);

}  // namespace
