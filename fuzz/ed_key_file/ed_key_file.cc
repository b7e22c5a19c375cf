// Fuzzes the key files of one Ed25519 key with its certificate as an
// operator's disk may hold them. The first input byte picks the file that
// the rest of the input replaces (0 certificate, 1 secret key, 2 public
// key, 3 none); the others hold a good key and its certificate. Whatever the
// loader accepts must be a key whose certificate certifies it, is signed
// by the expected signer and has not expired.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "feature/keymgt/ed_keyfile.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"

namespace {

constexpr time_t kNow = 1800000000;
constexpr time_t kLifetime = 30 * 86400;
constexpr uint8_t kCertType = CERT_TYPE_ID_SIGNING;
constexpr char kTag[] = "type4";

struct fixture {
  std::string dir, base;
  ed25519_keypair_t signer, key;
  vek_cert_t *cert;
};

void remove_files();

fixture &files() {
  static fixture *f = [] {
    init_logging(1);
    if (crypto_early_init() < 0)
      abort();
    auto *fx = new fixture{};
    char tmpl[] = "/tmp/ed_key_file_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
      abort();
    fx->dir = tmpl;
    fx->base = fx->dir + "/k";
    if (ed25519_keypair_generate(&fx->signer, 0) < 0 ||
        ed25519_keypair_generate(&fx->key, 0) < 0)
      abort();
    fx->cert = vek_cert_create_ed25519(&fx->signer, kCertType,
                                       &fx->key.pubkey, kNow, kLifetime,
                                       CERT_FLAG_INCLUDE_SIGNING_KEY);
    if (!fx->cert)
      abort();
    atexit(remove_files);
    return fx;
  }();
  return *f;
}

std::string file(const char *suffix) { return files().base + suffix; }

void remove_files() {
  for (const char *s : {"_secret_key", "_public_key", "_cert"})
    unlink(file(s).c_str());
  rmdir(files().dir.c_str());
}

void check(bool ok) {
  if (!ok)
    abort();
}

void write_raw(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  check(f != nullptr);
  fwrite(data, 1, size, f);
  fclose(f);
}

// The good files of the key, each rewritten for every input.
void write_good_files() {
  fixture &fx = files();
  check(ed25519_seckey_write_to_file(&fx.key.seckey,
                                     file("_secret_key").c_str(), kTag) == 0);
  check(ed25519_pubkey_write_to_file(&fx.key.pubkey,
                                     file("_public_key").c_str(), kTag) == 0);
  check(crypto_write_tagged_contents_to_file(
            file("_cert").c_str(), "ed25519v1-cert", kTag, fx.cert->encoded,
            fx.cert->encoded_len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fixture &fx = files();
  if (size == 0)
    return 0;
  write_good_files();
  static const char *const kTargets[] = {"_cert", "_secret_key",
                                         "_public_key", nullptr};
  if (const char *target = kTargets[data[0] % 4])
    write_raw(file(target), data + 1, size - 1);

  vek_cert_t *cert = nullptr;
  ed25519_keypair_t *kp = ed_key_init_from_file(
      fx.base.c_str(),
      KEYFILE_WANT_CERT | KEYFILE_SPLIT | KEYFILE_SECRET_MAY_BE_ABSENT,
      LOG_INFO, &fx.signer, kNow + 3600, kLifetime, kCertType, &cert,
      nullptr);
  check((kp == nullptr) == (cert == nullptr));
  check(kp || data[0] % 4 != 3);  // the good files load
  if (kp) {
    check(ed25519_pubkey_eq(&cert->signed_key, &kp->pubkey));
    check(cert->valid_until >= kNow + 3600);
    check(vek_cert_checksig(cert, &fx.signer.pubkey, kNow + 3600) == 0);
    ed25519_keypair_free(kp);
    vek_cert_free(cert);
  }
  return 0;
}
