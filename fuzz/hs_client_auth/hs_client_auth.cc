// Fuzzes the content of a client-authorization credential file. A
// credential that parses holds at most 56 address characters and a
// non-zero key, and the line this program writes for it parses back to the
// same address and key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/hs/hs_client.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  crypto_early_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const std::string text = fuzz_text(data, size);
  hs_client_service_authorization_t *creds =
      hs_client_parse_auth_file_content(text.c_str());
  if (!creds)
    return 0;
  fuzz_require(strlen(creds->onion_address) <= HS_SERVICE_ADDR_LEN_BASE32,
               "address within 56 characters");
  static const uint8_t zero[CURVE25519_SECKEY_LEN] = {};
  fuzz_require(memcmp(creds->enc_seckey.secret_key, zero, sizeof(zero)) != 0,
               "key not all zero");
  fuzz_require(creds->flags & CLIENT_AUTH_FLAG_IS_PERMANENT,
               "file credentials are permanent");
  // An address with a colon or blanks cannot be written back as one field.
  const std::string addr = creds->onion_address;
  if (addr.find_first_of(": \t\r\n\v\f") == std::string::npos && !addr.empty()) {
    char key[53];
    base32_encode(key, sizeof(key), creds->enc_seckey.secret_key,
                  sizeof(creds->enc_seckey.secret_key));
    const std::string line = addr + ":descriptor:x25519:" + key;
    hs_client_service_authorization_t *back =
        hs_client_parse_auth_file_content(line.c_str());
    fuzz_require(back != nullptr, "a written credential parses");
    fuzz_require(strcmp(back->onion_address, creds->onion_address) == 0 &&
                     memcmp(back->enc_seckey.secret_key,
                            creds->enc_seckey.secret_key,
                            CURVE25519_SECKEY_LEN) == 0,
                 "same address and key");
    client_service_authorization_free(back);
  }
  client_service_authorization_free(creds);
  return 0;
}
