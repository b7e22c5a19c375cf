// Independent computations for the relay-crypto and handshake tests: every
// primitive straight from OpenSSL's EVP interface or libsodium, so that a
// fault in our wrappers cannot hide in both sides of a comparison.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace evp_ref {

using bytes = std::vector<uint8_t>;

// Parts are joined in the given order with no separator or length, so a caller that needs a
// boundary wraps the part in encap first.
inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The range is not checked: OFF + LEN must not exceed the size of B. The casts are there because
// iterator offsets are signed.
inline bytes slice(const bytes &b, size_t off, size_t len) {
  return bytes(b.begin() + long(off), b.begin() + long(off + len));
}

inline bytes from_str(const std::string &s) { return bytes(s.begin(), s.end()); }

// DATA under AES-CTR with KEY (16 or 32 bytes) from counter block IV.
inline bytes aes_ctr(const bytes &key, const bytes &data,
                     const bytes &iv = bytes(16, 0)) {
  // Only the key length picks the cipher: 16 bytes give AES-128 and any other length AES-256,
  // which reads 32 bytes from the key.
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data());
  bytes out(data.size());
  int outl = 0;
  // CTR is a stream mode, so the output is as long as the input and no final call is needed. Empty
  // input skips the update and returns empty.
  if (!data.empty())
    EVP_EncryptUpdate(ctx, out.data(), &outl, data.data(), int(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// One AES block with KEY (16 bytes), encrypting or decrypting.
inline void aes_block(const bytes &key, uint8_t *block, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                    encrypt);
  // With padding on, a decryption would hold back its last block until a final call; with it off,
  // the one update delivers all 16 bytes, written over the input.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int outl = 0;
  EVP_CipherUpdate(ctx, block, &outl, block, 16);
  EVP_CIPHER_CTX_free(ctx);
}

inline bytes digest(const EVP_MD *md, const bytes &data) {
  bytes out(EVP_MD_get_size(md));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}
inline bytes sha1(const bytes &d) { return digest(EVP_sha1(), d); }
inline bytes sha3_256(const bytes &d) { return digest(EVP_sha3_256(), d); }

// SHAKE256 has no fixed output size, so the XOF form of the final call takes the wanted length. A
// shorter output is a prefix of a longer one for the same data.
inline bytes shake256(const bytes &data, size_t out_len) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  bytes out(out_len);
  EVP_DigestFinalXOF(ctx, out.data(), out_len);
  EVP_MD_CTX_free(ctx);
  return out;
}

inline bytes hmac_sha256(const bytes &key, const bytes &msg) {
  bytes out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(),
       out.data(), &len);
  return out;
}

// Runs extract and expand in one derivation, the default mode of this KDF. HKDF limits the output
// to 255 hash lengths, which is 8160 bytes for SHA-256.
inline bytes hkdf_sha256(const bytes &ikm, const bytes &salt,
                         const bytes &info, size_t out_len) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  char md[] = "SHA256";
  // The parameters hold pointers and not copies, so the inputs and the digest name have to live
  // until the derive call. A length of 0 for the name means that it is measured with strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  bytes out(out_len);
  EVP_KDF_derive(ctx, out.data(), out_len, params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// An 8-byte big-endian length, then S.
inline bytes encap(const bytes &s) {
  bytes out(8 + s.size());
  // The most significant byte comes first, with shifts going from 56 down to 0. A size of 300
  // gives six zero bytes, then 0x01 and 0x2C.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(uint64_t(s.size()) >> (56 - 8 * i));
  std::copy(s.begin(), s.end(), out.begin() + 8);
  return out;
}

// Takes all N elements of a constant label, so the array's declared size decides how many bytes
// enter a hash.
template <size_t N>
inline bytes of(const std::array<uint8_t, N> &a) {
  return bytes(a.begin(), a.end());
}

}  // namespace evp_ref
