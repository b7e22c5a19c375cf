// The strong (library) and strongest (library + operating system) sources
// of random bytes, and seeding of the library generator.
#include "lib/crypt_ops/crypto_rand.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/fdio/fdio.h"
#include "lib/intmath/weakrng.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Retries cover just the case of a buffer that comes back all zero; a source that fails outright
// ends the call at once.
constexpr int kMaxStrongEntropyAttempts = 3;
// Strongest bytes: 64 library bytes, 64 zero bytes, 64 entropy bytes.
constexpr size_t kStrongestInputLen = 192;
constexpr size_t kStrongestLibOffset = 0;
constexpr size_t kStrongestRawOffset = 128;
constexpr size_t kStrongestPartLen = 64;
constexpr size_t kSeedBytes = 32;

// Tried in this order, and the first device that opens is used. If reading from it then fails, the
// later ones are not tried.
const char *const kEntropyFiles[] = {"/dev/srandom", "/dev/urandom",
                                     "/dev/random"};

}  // namespace

// Reads OUT_LEN bytes from the first entropy device that opens; 0 or -1.
static int crypto_strongest_rand_fallback(uint8_t *out, size_t out_len) {
  int fd = -1;
  const char *source = nullptr;
  for (const char *path : kEntropyFiles) {
    log_debug(LD_FS, "Considering %s as entropy source", path);
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      source = path;
      break;
    }
  }
  if (fd < 0) {
    log_warn(LD_CRYPTO, "Cannot get strong entropy: no entropy source found.");
    return -1;
  }
  log_info(LD_CRYPTO, "Reading entropy from \"%s\"", source);
  const ssize_t n =
      read_all_from_fd(fd, reinterpret_cast<char *>(out), out_len);
  close(fd);
  // A short read counts as failure, because the caller would otherwise use the unfilled tail of
  // the buffer as if it were random.
  if (n < 0 || size_t(n) != out_len) {
    log_notice(LD_CRYPTO,
               "Error reading from entropy source %s (read only %lu bytes).",
               source, n < 0 ? 0ul : static_cast<unsigned long>(n));
    log_warn(LD_CRYPTO, "Cannot get strong entropy: no entropy source found.");
    return -1;
  }
  return 0;
}

// Asks getentropy first and falls back to the device files when it fails. getentropy refuses
// requests above 256 bytes, so larger ones are served by the devices.
int crypto_strongest_rand_raw(uint8_t *out, size_t out_len) {
  // Zeroing first lets the check below notice a source that reports success without writing
  // anything.
  memset(out, 0, out_len);
  for (int i = 0; i < kMaxStrongEntropyAttempts; ++i) {
    if (getentropy(out, out_len) != 0 &&
        crypto_strongest_rand_fallback(out, out_len) < 0)
      return -1;
    // A genuine all-zero result is negligible at the 32 and 64 bytes requested in this module, but
    // a one-byte request would hit it once in 256 attempts.
    if (!safe_mem_is_zero(out, out_len)) return 0;
  }
  log_warn(LD_CRYPTO, "Strong OS entropy returned all zero buffer.");
  return -1;
}

void crypto_rand(char *to, size_t n) { crypto_rand_unmocked(to, n); }

void crypto_rand_unmocked(char *to, size_t n) {
  // Returning before the pointer check means a null buffer is accepted when N is 0.
  if (n == 0) return;
  // RAND_bytes takes an int length, so this bound keeps the cast below from changing the value.
  vek_assert(n < 0x7fffffff);
  vek_assert(to);
  const int r = RAND_bytes(reinterpret_cast<unsigned char *>(to), int(n));
  // Failure is fatal, so callers have no error to check and cannot go on with unfilled bytes.
  vek_assert(r == 1);
}

uint32_t crypto_rand_u32(void) {
  uint32_t v;
  crypto_rand(reinterpret_cast<char *>(&v), sizeof(v));
  return v;
}

void crypto_strongest_rand(uint8_t *out, size_t out_len) {
  crypto_strongest_rand_(out, out_len);
}

void crypto_strongest_rand_(uint8_t *out, size_t out_len) {
  vek_assert(out);
  uint8_t inp[kStrongestInputLen];
  uint8_t tmp[DIGEST512_LEN];
  // Each round hashes newly gathered input into at most 64 output bytes. A 100-byte request takes
  // two rounds, giving 64 and then 36 bytes.
  while (out_len > 0) {
    // The result of the library call is ignored: the round does not depend on it, since the
    // operating-system part must succeed or the process stops.
    memset(inp, 0, sizeof(inp));
    (void)RAND_bytes(inp + kStrongestLibOffset, int(kStrongestPartLen));
    if (crypto_strongest_rand_raw(inp + kStrongestRawOffset,
                                  kStrongestPartLen) < 0) {
      log_err(LD_CRYPTO,
              "Failed to load strong entropy when generating an important "
              "key. Exiting.");
      vek_assert(0);
    }
    const char *in = reinterpret_cast<const char *>(inp);
    if (out_len >= DIGEST512_LEN) {
      crypto_digest512(reinterpret_cast<char *>(out), in, sizeof(inp),
                       DIGEST_SHA512);
      out += DIGEST512_LEN;
      out_len -= DIGEST512_LEN;
    } else {
      // The digest is 64 bytes long, so a shorter tail goes through tmp to avoid writing past the
      // end of OUT.
      crypto_digest512(reinterpret_cast<char *>(tmp), in, sizeof(inp),
                       DIGEST_SHA512);
      memcpy(out, tmp, out_len);
      out_len = 0;
    }
  }
  memwipe(tmp, 0, sizeof(tmp));
  memwipe(inp, 0, sizeof(inp));
}

// Steps of crypto_seed_rng; named for its log line.
static int crypto_seed_openssl_rng(void) {
  const int rand_poll_ok = RAND_poll();
  if (rand_poll_ok == 0) log_warn(LD_CRYPTO, "RAND_poll() failed.");
  uint8_t buf[kSeedBytes];
  const int load_entropy_ok = crypto_strongest_rand_raw(buf, sizeof(buf)) == 0;
  if (load_entropy_ok) RAND_seed(buf, int(sizeof(buf)));
  memwipe(buf, 0, sizeof(buf));
  // Either source alone is enough to continue, but the library must still report itself seeded
  // below.
  if (!rand_poll_ok && !load_entropy_ok) return -1;
  return RAND_status() == 1 ? 0 : -1;
}

int crypto_seed_rng(void) { return crypto_seed_openssl_rng(); }

int crypto_force_rand_ssleay(void) {
  RAND_METHOD *default_method = RAND_OpenSSL();
  if (RAND_get_rand_method() == default_method) return 0;
  log_notice(LD_CRYPTO,
             "It appears that one of our engines has provided "
             "a replacement the OpenSSL RNG. Resetting it to the default "
             "implementation.");
  RAND_set_rand_method(default_method);
  return 1;
}

void crypto_seed_weak_rng(vek_weak_rng_t *rng) {
  // The seed is a 32-bit value, so the weak generator has at most 2^32 starting points, however
  // strong the source.
  vek_init_weak_random(rng, crypto_rand_u32());
}
