// Fuzzes RSA-to-Ed25519 cross-certificates as peers send them in CERTS
// cells, and TAP onion-key cross-certifications as descriptors carry them.
// What parses must be the record it came from (re-encoding gives back the
// same bytes); the check must call exactly the unparseable inputs
// unparseable and, for the rest, refuse by expiry before it looks at the
// signature. A cross-certificate made by us over the same key and hour
// must then pass the check up to its expiry and fail after it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/fuzz_harness.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/link_handshake.h"

namespace {

constexpr time_t kHour = 3600;
// Our own cross-certificates never expire earlier than this.
constexpr time_t kEarliestExpiry = 15 * 365 * 86400;

// The RSA identity every input is checked against: made once per run, so
// a fuzzed signature never verifies; our own certificates use it too.
crypto_pk_t *identity_key() {
  static crypto_pk_t *key = [] {
    init_logging(1);
    if (crypto_early_init() < 0)
      abort();
    crypto_pk_t *k = crypto_pk_new();
    if (!k || crypto_pk_generate_key(k) < 0)
      abort();
    return k;
  }();
  return key;
}

void check(bool ok) {
  if (!ok)
    abort();
}

// The expiry hour of the whole record DATA, or -1 when DATA is not one
// record. Re-encoding a parsed record gives back DATA.
int64_t parse_round_trip(const uint8_t *data, size_t size) {
  rsa_ed_crosscert_t *rec = nullptr;
  const ssize_t got = rsa_ed_crosscert_parse(&rec, data, size);
  if (got < 0 || size_t(got) != size) {
    rsa_ed_crosscert_free(rec);
    return -1;
  }
  const ssize_t len = rsa_ed_crosscert_encoded_len(rec);
  check(len == got);
  auto again = std::make_unique<uint8_t[]>(size_t(len));
  check(rsa_ed_crosscert_encode(again.get(), size_t(len), rec) == len);
  check(memcmp(again.get(), data, size) == 0);
  const int64_t hours = rsa_ed_crosscert_get_expiration(rec);
  rsa_ed_crosscert_free(rec);
  return hours;
}

}  // namespace

// The key is made before the first input: its generation can take longer
// than one input may on a busy machine.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  identity_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  crypto_pk_t *rsa = identity_key();
  // The record starts with the Ed25519 key it ties to: checking against
  // that key takes the check past the key comparison.
  ed25519_public_key_t master{};
  if (size >= sizeof(master.pubkey))
    memcpy(master.pubkey, data, sizeof(master.pubkey));
  const int64_t hours = parse_round_trip(data, size);

  const int r = rsa_ed25519_crosscert_check(data, size, rsa, &master, 0);
  check((r == -2) == (hours < 0));
  check(r == 0 || (r <= -2 && r >= -6));
  if (hours >= 0) {
    check(rsa_ed25519_crosscert_check(data, size, rsa, &master, -1) == -4);
    // Our own certificate over the same key and hour.
    const time_t expires = std::max<time_t>(hours * kHour, kEarliestExpiry);
    uint8_t *made = nullptr;
    const ssize_t len = vek_make_rsa_ed25519_crosscert(&master, rsa, expires,
                                                       &made);
    check(len > 0 && made);
    check(rsa_ed25519_crosscert_check(made, size_t(len), rsa, &master,
                                      expires) == 0);
    check(rsa_ed25519_crosscert_check(made, size_t(len), rsa, &master,
                                      expires + kHour) == -4);
    vek_free(made);
  }

  // The same bytes as a TAP onion key's signature over both identities.
  const uint8_t rsa_id_digest[20] = {0};
  const int len = size > 4096 ? 4096 : int(size);
  check(check_tap_onion_key_crosscert(data, len, rsa, &master,
                                      rsa_id_digest) == -1);
  return 0;
}
