// Fuzzes Ed25519 certificates as peers send them in CERTS cells and
// descriptors and as key files hold them. What parses must be the record
// it came from: re-encoding the record gives back the same bytes. A parsed
// certificate is then checked, copied, compared and armoured.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/ed25519_cert.h"

namespace {

void set_up_once() {
  static const bool ready = [] {
    init_logging(1);
    return crypto_early_init() == 0;
  }();
  if (!ready)
    abort();
}

void check(bool ok) {
  if (!ok)
    abort();
}

// The record codec's view: the bytes re-encode to themselves.
bool record_round_trips(const uint8_t *data, size_t size) {
  ed25519_cert_t *rec = nullptr;
  const ssize_t got = ed25519_cert_parse(&rec, data, size);
  if (got < 0 || size_t(got) != size) {
    ed25519_cert_free(rec);
    return false;
  }
  const ssize_t len = ed25519_cert_encoded_len(rec);
  check(len == got);
  auto again = std::make_unique<uint8_t[]>(size_t(len));
  check(ed25519_cert_encode(again.get(), size_t(len), rec) == len);
  check(memcmp(again.get(), data, size) == 0);
  ed25519_cert_free(rec);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up_once();
  const bool whole_record = record_round_trips(data, size);
  vek_cert_t *cert = vek_cert_parse(data, size);
  if (!cert)
    return 0;
  // A certificate is always exactly one whole record.
  check(whole_record);
  check(cert->encoded_len == size && memcmp(cert->encoded, data, size) == 0);
  check(cert->valid_until >= 0 && cert->valid_until % 3600 == 0);

  vek_cert_t *copy = vek_cert_dup(cert);
  check(vek_cert_eq(cert, copy) && vek_cert_opt_eq(cert, copy));
  // With its own included key, or none: either way a verdict, no crash.
  const int with_included = vek_cert_checksig(copy, nullptr, 0);
  check(with_included == 0 || with_included == -1);
  check(with_included < 0 || cert->signing_key_included);
  // Checked with a key that did not sign it, at a time: refused or, for
  // a certificate signed by itself, accepted; never a crash.
  (void)vek_cert_checksig(cert, &cert->signed_key, 1);
  (void)vek_cert_describe_signature_status(cert);

  char *armoured = nullptr;
  check(vek_cert_encode_ed22519(cert, &armoured) == 0 && armoured);
  vek_free(armoured);
  vek_cert_free(copy);
  vek_cert_free(cert);
  return 0;
}
