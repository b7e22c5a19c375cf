// What the writers of the relay's own descriptor and extra-info document
// share: the Ed25519 key-chain check, the armoured blocks, and the two
// signatures that end both documents. Main thread only.
#pragma once

#include <string>
#include <string_view>

struct crypto_pk_t;
struct ed25519_keypair_t;
struct vek_cert_t;

// Whether CERT (the document's signing-key certificate) carries the key
// that signed it and certifies SIGNING's public key. The warning names
// WHAT ("router descriptor" or "extrainfo descriptor") when it does not.
bool relay_doc_ed_chain_ok(const vek_cert_t *cert,
                           const ed25519_keypair_t *signing,
                           const char *what);
// "-----BEGIN TYPE-----\n", RAW in base64 lines of 64, "-----END
// TYPE-----\n". False when RAW cannot be encoded.
bool relay_doc_armour(std::string *out, std::string_view type,
                      std::string_view raw);
// CERT's encoded bytes armoured the same way.
bool relay_doc_armour_cert(std::string *out, std::string_view type,
                           const vek_cert_t *cert);
// The base64 Ed25519 signature by SIGNING over the SHA-256 of the
// documents' signature prefix and DOC (which ends in "router-sig-ed25519
// "), without "=" padding.
std::string relay_doc_ed_signature(std::string_view doc,
                                   const ed25519_keypair_t *signing);
// The RSA signature block by IDENTITY over DIGEST (20 bytes), or "" when
// it could not be made (logged).
std::string relay_doc_rsa_signature(const char *digest,
                                    crypto_pk_t *identity);
