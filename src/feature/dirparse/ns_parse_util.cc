/*
 * Small checks shared by the parsers of network-status documents: whether an argument holds "="
 * and an integer, and whether hex text is exactly one digest.
 */
#include <cstdint>
#include <cstring>

#include "feature/dirparse/ns_parse_internal.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/string/parse_int.h"

bool ns_element_is_valid(const char *element) {
  const char *eq = strchr(element, '=');
  if (!eq)
    return false;
  int ok = 0;
  vek_parse_long(eq + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr);
  return ok;
}

bool ns_decode_hex_digest(char *digest_out, const char *hex) {
  // A wrong length fails before any decoding, leaving digest_out untouched.
  return strlen(hex) == HEX_DIGEST_LEN &&
         base16_decode(digest_out, DIGEST_LEN, hex, HEX_DIGEST_LEN) ==
             int(DIGEST_LEN);
}
