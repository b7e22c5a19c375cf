// RSA key encodings: DER (PKCS#1), PEM, base64 and key files.
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>

#include "lib/crypt_ops/crypto_openssl_mgt.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_rsa_st.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/pem.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Largest private key file we agree to read.
constexpr size_t MAX_PRIVKEY_FILE_LEN = 16 * 1024 * 1024;

// DER output of an i2d function into DEST; the length, or -1.
template <typename I2d>
int encode_der(const crypto_pk_t *pk, char *dest, size_t dest_len, I2d i2d) {
  vek_assert(pk && pk->key);
  // A null pointer makes the i2d function allocate the output itself, so the length can be checked
  // before anything is written to dest.
  unsigned char *buf = nullptr;
  const int len = i2d(pk->key, &buf);
  int result = -1;
  // If dest is too small, nothing is copied and the result is -1.
  if (len >= 0 && buf && size_t(len) <= dest_len) {
    memcpy(dest, buf, size_t(len));
    result = len;
  }
  if (buf) {
    // The encoding may be a private key, so it is cleared before OpenSSL gets the memory back.
    OPENSSL_cleanse(buf, len > 0 ? size_t(len) : 0);
    OPENSSL_free(buf);
  }
  return result;
}

// False when the modulus or any component of RSA is longer than MAX_BITS.
bool rsa_fits_bits(const RSA *rsa, int max_bits) {
  // The modulus alone is not enough to bound a private key, since the encoding states each of the
  // other numbers separately and any of them could be longer.
  if (RSA_bits(rsa) > max_bits)
    return false;
  for (const BIGNUM *bn :
       {RSA_get0_n(rsa), RSA_get0_e(rsa), RSA_get0_p(rsa), RSA_get0_q(rsa),
        RSA_get0_d(rsa), RSA_get0_dmp1(rsa), RSA_get0_dmq1(rsa),
        RSA_get0_iqmp(rsa)}) {
    // The getters return null for components the key lacks, and those are skipped.
    if (bn && BN_num_bits(bn) > max_bits)
      return false;
  }
  return true;
}

// Writing and reading both take the label from here, so the two directions stay in step.
const char *pem_label(bool is_private) {
  return is_private ? "RSA PRIVATE KEY" : "RSA PUBLIC KEY";
}

}  // namespace

int crypto_pk_asn1_encode(const crypto_pk_t *pk, char *dest, size_t dest_len) {
  return encode_der(pk, dest, dest_len, i2d_RSAPublicKey);
}

int crypto_pk_asn1_encode_private(const crypto_pk_t *pk, char *dest,
                                  size_t dest_len) {
  return encode_der(pk, dest, dest_len, i2d_RSAPrivateKey);
}

crypto_pk_t *crypto_pk_asn1_decode(const char *str, size_t len) {
  vek_assert(len < INT32_MAX);
  // Keys come in documents and cells: no bytes is no key.
  if (!str || len == 0) {
    log_warn(LD_CRYPTO, "decoding public key: no bytes to decode");
    return nullptr;
  }
  // The d2i function advances the pointer it is given, so it gets a copy and str stays unchanged.
  const unsigned char *cp = reinterpret_cast<const unsigned char *>(str);
  RSA *rsa = d2i_RSAPublicKey(nullptr, &cp, long(len));
  if (!rsa) {
    crypto_openssl_log_errors(LOG_WARN, "decoding public key");
    return nullptr;
  }
  return crypto_new_pk_from_openssl_rsa_(rsa);
}

// A negative max_bits means no limit. Otherwise the modulus and every component must fit: with
// 1024, a 2048-bit key is refused and a shorter one passes.
crypto_pk_t *crypto_pk_asn1_decode_private(const char *str, size_t len,
                                           int max_bits) {
  vek_assert(len < INT32_MAX);
  const unsigned char *cp = reinterpret_cast<const unsigned char *>(str);
  RSA *rsa = d2i_RSAPrivateKey(nullptr, &cp, long(len));
  if (!rsa) {
    crypto_openssl_log_errors(LOG_WARN, "decoding private key");
    return nullptr;
  }
  // Comes before RSA_check_key, whose primality tests grow expensive with the size of the numbers.
  if (max_bits >= 0 && !rsa_fits_bits(rsa, max_bits)) {
    log_info(LD_CRYPTO, "Private key longer than expected.");
    RSA_free(rsa);
    return nullptr;
  }
  // The function returns 0 for an inconsistent key and -1 for an error, so only 1 counts as
  // success.
  if (RSA_check_key(rsa) != 1) {
    crypto_openssl_log_errors(LOG_WARN, "checking RSA key");
    RSA_free(rsa);
    return nullptr;
  }
  return crypto_new_pk_from_openssl_rsa_(rsa);
}

namespace {

// The text form of ENV's DER encoding (private or public): ENCODE writes
// the DER bytes into a new buffer of SIZE(der_len) bytes. The buffer, or
// null; *LEN_OUT gets its size. The DER scratch is wiped.
template <typename Size, typename Encode>
char *der_to_text(const crypto_pk_t *env, bool is_private, Size size,
                  Encode encode, size_t *len_out) {
  // Generous upper bounds on the DER size. A private key holds two numbers of modulus size and
  // five of about half that, roughly 4.5 times the modulus plus headers: some 610 bytes for a
  // 128-byte modulus, against 2048 allocated. A public key is the modulus and a normally short
  // exponent.
  const size_t buflen = crypto_pk_keysize(env) * (is_private ? 16 : 3);
  char *der = static_cast<char *>(vek_malloc(buflen));
  const int der_len = is_private
                          ? crypto_pk_asn1_encode_private(env, der, buflen)
                          : crypto_pk_asn1_encode(env, der, buflen);
  char *out = nullptr;
  if (der_len >= 0) {
    // The text buffer is sized from the real DER length, not from the larger scratch buffer.
    const size_t outlen = size(size_t(der_len));
    out = static_cast<char *>(vek_malloc(outlen));
    if (encode(out, outlen, der, size_t(der_len)) < 0) {
      memwipe(out, 0, outlen);
      vek_free(out);
    } else {
      *len_out = outlen;
    }
  }
  // Wipes the whole scratch buffer, whether or not encoding worked.
  memwipe(der, 0, buflen);
  vek_free(der);
  return out;
}

// On success the caller owns *dest and must free it; *len is the allocated size, which need not
// equal strlen. On failure neither is set.
int crypto_pk_write_to_string_generic(crypto_pk_t *env, char **dest,
                                      size_t *len, bool is_private) {
  vek_assert(env && dest && len);
  const char *label = pem_label(is_private);
  char *pem = der_to_text(
      env, is_private,
      [label](size_t n) { return pem_encoded_size(n, label); },
      [label](char *out, size_t outlen, const char *der, size_t n) {
        return pem_encode(out, outlen, der, n, label);
      },
      len);
  if (!pem)
    return -1;
  *dest = pem;
  return 0;
}

// Unwraps the PEM, parses the DER and moves the result into env, which keeps its old key if either
// step fails. A len of size_t(-1) means that src ends in a NUL. The severity covers only the
// messages logged here, not those of the DER decoders.
int crypto_pk_read_from_string_generic(crypto_pk_t *env, const char *src,
                                       size_t len, int severity,
                                       bool is_private, int max_bits) {
  vek_assert(env && src);
  if (len == size_t(-1))
    len = strlen(src);
  const char *what = is_private ? "private key" : "public key";
  // PEM turns every 3 bytes into 4 characters, so the decoded data never needs more than len
  // bytes. The minimum of 1 avoids a zero-size allocation.
  char *buf = static_cast<char *>(vek_malloc(len ? len : 1));
  const int n = pem_decode(buf, len, src, len, pem_label(is_private));
  int result = -1;
  if (n < 0) {
    log_fn(severity, LD_CRYPTO, "Error decoding PEM wrapper while reading %s",
           what);
  } else {
    crypto_pk_t *pk =
        is_private ? crypto_pk_asn1_decode_private(buf, size_t(n), max_bits)
                   : crypto_pk_asn1_decode(buf, size_t(n));
    if (!pk) {
      log_fn(severity, LD_CRYPTO,
             "Error decoding ASN.1 while reading %s", what);
    } else {
      // The parsed object is temporary: env is given the key through the assign call for its kind,
      // and the temporary's reference is then dropped.
      if (is_private)
        crypto_pk_assign_private(env, pk);
      else
        crypto_pk_assign_public(env, pk);
      crypto_pk_free(pk);
      result = 0;
    }
  }
  memwipe(buf, 0, len ? len : 1);
  vek_free(buf);
  return result;
}

}  // namespace

int crypto_pk_write_public_key_to_string(crypto_pk_t *env, char **dest,
                                         size_t *len) {
  return crypto_pk_write_to_string_generic(env, dest, len, false);
}

int crypto_pk_write_private_key_to_string(crypto_pk_t *env, char **dest,
                                          size_t *len) {
  return crypto_pk_write_to_string_generic(env, dest, len, true);
}

// The -1 passed as bit limit has no effect here, since only private keys are checked against one.
int crypto_pk_read_public_key_from_string(crypto_pk_t *env, const char *src,
                                          size_t len) {
  return crypto_pk_read_from_string_generic(env, src, len, LOG_INFO, false,
                                            -1);
}

int crypto_pk_read_private_key_from_string(crypto_pk_t *env, const char *src,
                                           size_t len) {
  return crypto_pk_read_from_string_generic(env, src, len, LOG_INFO, true,
                                            -1);
}

// The limit is an upper bound, not an exact size, so shorter keys are accepted too.
int crypto_pk_read_private_key1024_from_string(crypto_pk_t *env,
                                               const char *src, size_t len) {
  return crypto_pk_read_from_string_generic(env, src, len, LOG_INFO, true,
                                            1024);
}

int crypto_pk_read_private_key_from_filename(crypto_pk_t *env,
                                             const char *keyfile) {
  struct stat st;
  // Also fills st, whose size is used below for the length limit and for the final wipe.
  char *contents = read_file_to_str(keyfile, 0, &st);
  if (!contents) {
    log_warn(LD_CRYPTO, "Unable to read file for private key in %s",
             escaped(keyfile));
    return -1;
  }
  const size_t file_len = size_t(st.st_size);
  int result = -1;
  if (file_len > MAX_PRIVKEY_FILE_LEN) {
    log_warn(LD_CRYPTO, "Private key file %s was far too large.",
             escaped(keyfile));
  } else {
    // The length is taken with strlen, not from st, so parsing ends at the first NUL byte in the
    // file.
    result = crypto_pk_read_from_string_generic(env, contents, size_t(-1),
                                                LOG_WARN, true, -1);
    if (result < 0)
      log_warn(LD_CRYPTO, "Unable to decode private key from file %s",
               escaped(keyfile));
  }
  // The text holds the private key, so it is wiped on every path that read it, including a refused
  // or undecodable file.
  memwipe(contents, 0, file_len);
  vek_free(contents);
  return result;
}

// The key goes to disk as unencrypted PEM, so access to the file is access to the key.
int crypto_pk_write_private_key_to_filename(crypto_pk_t *env,
                                            const char *fname) {
  char *s = nullptr;
  size_t n = 0;
  if (crypto_pk_write_private_key_to_string(env, &s, &n) < 0)
    return -1;
  const int r = write_bytes_to_file(fname, s, n, 0);
  // Runs whether or not the write succeeded; the result of the write is what the caller gets.
  memwipe(s, 0, n);
  vek_free(s);
  return r;
}

// Encodes the private DER without a PEM wrapper. The caller owns the string and gets no length for
// it, and it is key material to be wiped before it is freed.
int crypto_pk_base64_encode_private(const crypto_pk_t *pk, char **priv_out) {
  vek_assert(pk && priv_out);
  size_t unused_len = 0;
  *priv_out = der_to_text(
      pk, true, [](size_t n) { return base64_encode_size(n, 0) + 1; },
      [](char *out, size_t outlen, const char *der, size_t n) {
        return base64_encode(out, outlen, der, n, 0);
      },
      &unused_len);
  return *priv_out ? 0 : -1;
}

crypto_pk_t *crypto_pk_base64_decode_private(const char *str, size_t len) {
  vek_assert(len < INT32_MAX);
  // Base64 decodes to fewer bytes than it has characters, so len + 1 is ample, and the extra byte
  // keeps the size above zero when len is 0.
  char *der = static_cast<char *>(vek_malloc_zero(len + 1));
  const int der_len = base64_decode(der, len + 1, str, len);
  crypto_pk_t *pk = nullptr;
  // Zero decoded bytes count as corruption too, so an empty string fails here and never reaches
  // the DER parser.
  if (der_len <= 0)
    log_warn(LD_CRYPTO, "Stored RSA private key seems corrupted (base64).");
  else
    pk = crypto_pk_asn1_decode_private(der, size_t(der_len), -1);
  memwipe(der, 0, len + 1);
  vek_free(der);
  return pk;
}
