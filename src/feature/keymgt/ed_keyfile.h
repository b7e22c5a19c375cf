// Ed25519 key pairs on disk, with their certificates: what is read, what
// is generated, what is repaired and what each failure says. One key with
// base name B lives in "B_secret_key" (tagged "ed25519v1-secret"),
// optionally "B_secret_key_encrypted" (a password box), "B_public_key"
// ("ed25519v1-public") and "B_cert" ("ed25519v1-cert"); each carries the
// tag "type<N>" of the key's certificate type N.
//
// Ownership: returned key pairs and certificates belong to the caller
// (ed25519_keypair_free, vek_cert_free). A failed call leaves no file that
// it wrote. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_ed25519.h"

struct or_options_t;
struct vek_cert_t;

// Flags of ed_key_init_from_file and ed_key_new.
inline constexpr uint32_t KEYFILE_CREATE = 1u << 0;   // make one if missing
inline constexpr uint32_t KEYFILE_REPLACE = 1u << 1;  // load nothing; make
// The public key file stands alone and may exist without the secret key.
inline constexpr uint32_t KEYFILE_SPLIT = 1u << 2;
// A public key without its secret key is accepted.
inline constexpr uint32_t KEYFILE_SECRET_MAY_BE_ABSENT = 1u << 3;
// A certificate is required: loaded and checked, or made.
inline constexpr uint32_t KEYFILE_WANT_CERT = 1u << 4;
// Generate with the extra-strong random source.
inline constexpr uint32_t KEYFILE_STRONG_RANDOM = 1u << 5;
// Certificates made here include the signing key.
inline constexpr uint32_t KEYFILE_CERT_WITH_SIGNER = 1u << 6;
// Do not read the secret key when the public key file exists.
inline constexpr uint32_t KEYFILE_SKIP_SECRET = 1u << 7;
// Read and write the passphrase-encrypted secret key file.
inline constexpr uint32_t KEYFILE_ENCRYPTED = 1u << 8;
// A read error other than a missing file fails instead of being repaired.
// Never together with KEYFILE_WANT_CERT.
inline constexpr uint32_t KEYFILE_STRICT_READ = 1u << 9;
// The missing-secret message suggests the key-generation command.
inline constexpr uint32_t KEYFILE_HINT_KEYGEN = 1u << 10;
// The secret key is kept off this machine: never read it.
inline constexpr uint32_t KEYFILE_SECRET_OFFLINE = 1u << 11;
// FNAME is the secret key file itself (and the encrypted one).
inline constexpr uint32_t KEYFILE_GIVEN_PATH = 1u << 12;

// Loads, creates or repairs the key whose base name is FNAME (see above),
// logging at SEVERITY (domain OR). With KEYFILE_WANT_CERT its certificate
// of type CERT_TYPE is loaded and checked against SIGNING_KEY (may be
// null) at NOW, or made with SIGNING_KEY for LIFETIME seconds; it goes to
// *CERT_OUT (may be null: then it is freed). OPTIONS (may be null) says
// whether "--newpass" asks to write a loaded key again. Returns a new key
// pair, whose secret half is all zero when only the public key is known,
// or null.
ed25519_keypair_t *ed_key_init_from_file(
    const char *fname, uint32_t flags, int severity,
    const ed25519_keypair_t *signing_key, time_t now, time_t lifetime,
    uint8_t cert_type, vek_cert_t **cert_out, const or_options_t *options);

// A new key pair; with KEYFILE_WANT_CERT also a new certificate of
// CERT_TYPE signed by SIGNING_KEY in *CERT_OUT (both then required).
// Writes no file. Null on failure.
ed25519_keypair_t *ed_key_new(const ed25519_keypair_t *signing_key,
                              uint32_t flags, time_t now, time_t lifetime,
                              uint8_t cert_type, vek_cert_t **cert_out);
