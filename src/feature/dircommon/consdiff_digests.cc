/*
 * Computes the SHA3-256 digests that name a diff's two ends and formats them as its hash line. The
 * two digest functions are not interchangeable: the base one leaves out signatures, the target one
 * covers every byte.
 */
#include "feature/dircommon/consdiff_digests.h"

#include "feature/dirparse/sigcommon.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"

int consdiff_base_digest(consdiff_digest_t *out, const char *text,
                         size_t len) {
  return router_get_networkstatus_v3_sha3_as_signed(out->data(), text, len) <
                 0
             ? -1
             : 0;
}

int consdiff_text_digest(consdiff_digest_t *out, const char *text,
                         size_t len) {
  return crypto_digest256(reinterpret_cast<char *>(out->data()), text, len,
                          DIGEST_SHA3_256);
}

consdiff_hex_t consdiff_digest_hex(const consdiff_digest_t &digest) {
  consdiff_hex_t hex;
  // The 32 bytes give 64 digits; the 65th char is the NUL consdiff_hash_line relies on.
  base16_encode(hex.data(), hex.size(), digest.data(), digest.size());
  return hex;
}

std::string consdiff_hash_line(const consdiff_digest_t &base,
                               const consdiff_digest_t &target) {
  return std::string("hash ") + consdiff_digest_hex(base).data() + " " +
         consdiff_digest_hex(target).data();
}
