// Test helper: OpenSSL's raw PKCS#1 v1.5 type-1 RSA operations over bare
// data (no digest wrapper), the independent judge of the project's
// signature blocks, and the decoded body of an armoured object.
// Header-only; link vek_crypt_ops, vek_encoding and OpenSSL::Crypto.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"

// KEY's private-key operation over DATA.
inline std::string openssl_sign_raw(crypto_pk_t *key, const std::string &data) {
  EVP_PKEY *pkey = crypto_pk_get_openssl_evp_pkey_(key, 1);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EXPECT_EQ(1, EVP_PKEY_sign_init(ctx));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
  size_t len = 0;
  EXPECT_EQ(1, EVP_PKEY_sign(ctx, nullptr, &len,
                             reinterpret_cast<const uint8_t *>(data.data()),
                             data.size()));
  std::string sig(len, '\0');
  EXPECT_EQ(1, EVP_PKEY_sign(ctx, reinterpret_cast<uint8_t *>(sig.data()),
                             &len,
                             reinterpret_cast<const uint8_t *>(data.data()),
                             data.size()));
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return sig;
}

// The data SIG opens to with KEY's public part, or "<failed>".
inline std::string openssl_recover_raw(crypto_pk_t *key,
                                       const std::string &sig) {
  EVP_PKEY *pkey = crypto_pk_get_openssl_evp_pkey_(key, 0);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EXPECT_EQ(1, EVP_PKEY_verify_recover_init(ctx));
  EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
  std::string out(sig.size(), '\0');
  size_t len = out.size();
  const int ok = EVP_PKEY_verify_recover(
      ctx, reinterpret_cast<uint8_t *>(out.data()), &len,
      reinterpret_cast<const uint8_t *>(sig.data()), sig.size());
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok == 1 ? out.substr(0, len) : "<failed>";
}

// The decoded base64 body of the armoured block at the start of BLOCK
// (its BEGIN line through the first "-----END"); "" when it does not
// decode.
inline std::string armoured_body(const std::string &block) {
  const size_t from = block.find('\n') + 1;
  const size_t to = block.find("-----END", from);
  const std::string b64 = block.substr(from, to - from);
  std::string out(b64.size(), '\0');
  const int n = base64_decode(out.data(), out.size(), b64.data(), b64.size());
  return n < 0 ? "" : out.substr(0, size_t(n));
}
