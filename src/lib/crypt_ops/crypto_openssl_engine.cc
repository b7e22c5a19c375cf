// Optional OpenSSL engines. A loaded engine stays referenced for the life
// of the process, as the library keeps it as the default implementation.
#include "lib/crypt_ops/crypto_openssl_engine.h"

#include <openssl/engine.h>
#include <openssl/obj_mac.h>

#include "lib/log/log.h"

namespace {

const char *or_unknown(const char *s) { return s ? s : "?"; }

// Reports E (a functional reference, released here; may be null) as the
// default engine for FN.
void log_engine(const char *fn, ENGINE *e) {
  if (e) {
    log_notice(LD_CRYPTO, "Default OpenSSL engine for %s is %s [%s]", fn,
               or_unknown(ENGINE_get_name(e)), or_unknown(ENGINE_get_id(e)));
    ENGINE_finish(e);
  } else {
    log_info(LD_CRYPTO, "Using default implementation for %s", fn);
  }
}

// The "dynamic" engine told to load engine NAME from directory DIR.
ENGINE *load_dynamic_engine(const char *name, const char *dir) {
  ENGINE *e = ENGINE_by_id("dynamic");
  if (!e)
    return nullptr;
  if (!ENGINE_ctrl_cmd_string(e, "ID", name, 0) ||
      !ENGINE_ctrl_cmd_string(e, "DIR_LOAD", "2", 0) ||
      !ENGINE_ctrl_cmd_string(e, "DIR_ADD", dir, 0) ||
      !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
    ENGINE_free(e);
    return nullptr;
  }
  return e;
}

// Loads and installs the named engine. 0, or -1 when it was required and
// could not be loaded.
int install_engine(const char *accelName, const char *accelDir) {
  const bool required = accelName[0] == '!';
  if (required)
    ++accelName;
  ENGINE *e;
  if (accelDir) {
    log_info(LD_CRYPTO, "Trying to load dynamic OpenSSL engine \"%s\" via "
             "path \"%s\".", accelName, accelDir);
    e = load_dynamic_engine(accelName, accelDir);
  } else {
    log_info(LD_CRYPTO, "Initializing dynamic OpenSSL engine \"%s\" "
             "acceleration support.", accelName);
    e = ENGINE_by_id(accelName);
  }
  if (!e) {
    log_warn(LD_CRYPTO, "Unable to load %sdynamic OpenSSL engine \"%s\".",
             required ? "required " : "", accelName);
    return required ? -1 : 0;
  }
  log_info(LD_CRYPTO, "Loaded dynamic OpenSSL engine \"%s\".", accelName);
  log_info(LD_CRYPTO, "Loaded OpenSSL hardware acceleration engine, setting "
           "default ciphers.");
  ENGINE_set_default(e, ENGINE_METHOD_ALL);
  return 0;
}

struct nid_label {
  const char *label;
  int nid;
};

constexpr nid_label kEngineDigests[] = {{"SHA1", NID_sha1}};
constexpr nid_label kCiphers[] = {
    {"3DES-CBC", NID_des_ede3_cbc},  {"AES-128-ECB", NID_aes_128_ecb},
    {"AES-128-CBC", NID_aes_128_cbc}, {"AES-128-CTR", NID_aes_128_ctr},
    {"AES-128-GCM", NID_aes_128_gcm}, {"AES-256-CBC", NID_aes_256_cbc},
    {"AES-256-GCM", NID_aes_256_gcm},
};

void log_default_engines(void) {
  log_engine("RSA", ENGINE_get_default_RSA());
  log_engine("DH", ENGINE_get_default_DH());
  log_engine("EC", ENGINE_get_default_EC());
  log_engine("RAND", ENGINE_get_default_RAND());
  log_engine("RAND (which we will not use)", ENGINE_get_default_RAND());
  for (const nid_label &d : kEngineDigests)
    log_engine(d.label, ENGINE_get_digest_engine(d.nid));
  for (const nid_label &c : kCiphers)
    log_engine(c.label, ENGINE_get_cipher_engine(c.nid));
}

}  // namespace

int crypto_openssl_init_engines(const char *accelName, const char *accelDir) {
  log_info(LD_CRYPTO, "Initializing OpenSSL engine support.");
  ENGINE_load_builtin_engines();
  ENGINE_register_all_complete();
  if (accelName && install_engine(accelName, accelDir) < 0)
    return -1;
  log_default_engines();
  return 0;
}
