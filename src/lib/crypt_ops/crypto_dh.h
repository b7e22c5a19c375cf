// Finite-field Diffie-Hellman in two fixed groups: the 1024-bit Second
// Oakley Group of RFC 2409 (circuit and rendezvous handshakes of the
// legacy protocol, which peers still require) and the 2048-bit ffdhe2048
// group of RFC 7919 (offered by TLS contexts).
//
// The shared group parameters are created by crypto_dh_init at crypto
// start-up and freed by crypto_dh_free_all at shutdown, on the main thread;
// in between they are read-only and DH objects may be used on any thread.
// A crypto_dh_t belongs to its creator (crypto_dh_free); a duplicate
// shares the library object, which the library frees with its last holder.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct crypto_dh_t;
struct dh_st;  // the library's DH object

inline constexpr int DH_GENERATOR = 2;
inline constexpr size_t DH1024_KEY_LEN = 128;  // bytes of the 1024-bit group
// Group selectors: circuit and rendezvous use the 1024-bit group, TLS the
// 2048-bit one. Any other type is a fatal assertion.
inline constexpr int DH_TYPE_CIRCUIT = 1;
inline constexpr int DH_TYPE_REND = 2;
inline constexpr int DH_TYPE_TLS = 3;

// The primes as upper-case hex without separators.
extern const char OAKLEY_PRIME_2[];
extern const char TLS_DH_PRIME[];

// Creates the shared parameters unless they exist. Main thread.
void crypto_dh_init(void);
// Clear-frees the shared parameters. Main thread.
void crypto_dh_free_all(void);

// A new DH state of DH_TYPE, or null (library errors logged).
crypto_dh_t *crypto_dh_new(int dh_type);
// A new library DH object with the TLS group, owned by the caller, or null.
dh_st *crypto_dh_new_openssl_tls(void);
// A new record sharing DH's library object.
crypto_dh_t *crypto_dh_dup(const crypto_dh_t *dh);
// Modulus size in bytes: 128 or 256.
int crypto_dh_get_bytes(crypto_dh_t *dh);
// Generates the key pair. 0 or -1.
int crypto_dh_generate_public(crypto_dh_t *dh);
// Writes our public value big-endian, right-aligned and zero-padded, into
// all PUBKEY_OUT_LEN bytes, generating the key pair if needed. 0, or -1
// when the buffer is shorter than the value.
int crypto_dh_get_public(crypto_dh_t *dh, char *pubkey_out,
                         size_t pubkey_out_len);
// Agreement with the peer's public value (rejected at SEVERITY unless
// 2 <= value <= p-2). Writes the raw, unpadded secret into SECRET_OUT,
// which must hold the modulus size (SECRET_BYTES_OUT < 5120); returns its
// length, or -1.
ssize_t crypto_dh_handshake(int severity, crypto_dh_t *dh,
                            const char *pubkey, size_t pubkey_len,
                            unsigned char *secret_out,
                            size_t secret_bytes_out);
// Agreement followed by KDF-TAP into SECRET_BYTES_OUT (<= 5119) bytes.
// Returns SECRET_BYTES_OUT, or -1.
ssize_t crypto_dh_compute_secret(int severity, crypto_dh_t *dh,
                                 const char *pubkey, size_t pubkey_len,
                                 char *secret_out, size_t secret_bytes_out);

void crypto_dh_free_(crypto_dh_t *dh);  // accepts null
inline void crypto_dh_free(crypto_dh_t *&dh) {
  crypto_dh_free_(dh);
  dh = nullptr;
}
