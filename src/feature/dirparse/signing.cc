/*
 * Signs a digest with an RSA key and wraps the signature as an armoured text block. One function
 * builds the block in a buffer of its own; the other calls it and copies the result onto the end
 * of the caller's text. Failures are logged as bugs and leave the caller's text unchanged.
 */
#include "feature/dirparse/signing.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN SIGNATURE-----\n";
constexpr std::string_view kEnd = "-----END SIGNATURE-----\n";

// The block comes from vek_malloc, so an early return must release it with vek_free, not delete.
struct free_deleter {
  void operator()(char *p) const { vek_free(p); }
};

}  // namespace

char *router_get_dirobj_signature(const char *digest, size_t digest_len,
                                  const crypto_pk_t *private_key) {
  const size_t sig_len = crypto_pk_keysize(private_key);
  std::unique_ptr<char[]> sig(new char[sig_len]);
  const int n = crypto_pk_private_sign(private_key, sig.get(), sig_len,
                                       digest, digest_len);
  if (n < 0) {
    log_warn(LD_BUG, "Couldn't sign digest.");
    return nullptr;
  }
  // Base64 in lines of 64 characters needs less than 1.4 times the
  // signature; twice it plus the armour lines is always enough.
  const size_t buf_len = sig_len * 2 + 64;
  // For a 128-byte signature buf_len is 320, while the block takes 26 bytes of begin line, 175 of
  // base64 with newlines, 24 of end line and the NUL: 226.
  std::unique_ptr<char, free_deleter> buf(
      static_cast<char *>(vek_malloc(buf_len)));
  if (kBegin.size() + 1 > buf_len) {
    log_warn(LD_BUG, "tried to exceed string length.");
    return nullptr;
  }
  memcpy(buf.get(), kBegin.data(), kBegin.size());
  size_t used = kBegin.size();
  const int enc = base64_encode(buf.get() + used, buf_len - used, sig.get(),
                                size_t(n), BASE64_ENCODE_MULTILINE);
  if (enc < 0) {
    log_warn(LD_BUG, "couldn't base64-encode signature");
    return nullptr;
  }
  used += size_t(enc);
  if (used + kEnd.size() + 1 > buf_len) {
    log_warn(LD_BUG, "tried to exceed string length.");
    return nullptr;
  }
  memcpy(buf.get() + used, kEnd.data(), kEnd.size());
  buf.get()[used + kEnd.size()] = '\0';
  return buf.release();
}

int router_append_dirobj_signature(char *buf, size_t buf_len,
                                   const char *digest, size_t digest_len,
                                   crypto_pk_t *private_key) {
  std::unique_ptr<char, free_deleter> block(
      router_get_dirobj_signature(digest, digest_len, private_key));
  if (!block) {
    log_warn(LD_BUG, "No signature generated");
    return -1;
  }
  const size_t have = strlen(buf);
  const size_t add = strlen(block.get());
  if (have + add + 1 > buf_len) {
    log_warn(LD_BUG, "Not enough room for signature");
    return -1;
  }
  // Overwrites the old NUL at buf[have]; the extra byte brings the block's own NUL, which ends the
  // joined text.
  memcpy(buf + have, block.get(), add + 1);
  return 0;
}
