// A self-contained description of a relay that a circuit can extend to:
// how to reach it and how to authenticate it. Every holder owns its own
// copy (extend_info_dup); none is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/net/address.h"

// A nickname, or "$" and 40 hex digits, with its NUL.
inline constexpr size_t EXTEND_INFO_NICKNAME_LEN = 42;
inline constexpr int EXTEND_INFO_MAX_ORPORTS = 2;

struct extend_info_t {
  char nickname[EXTEND_INFO_NICKNAME_LEN];
  // SHA-1 digest of the relay's RSA identity key.
  char identity_digest[DIGEST_LEN];
  ed25519_public_key_t ed_identity;  // all zero: none
  // A slot whose address family is AF_UNSPEC is empty; addresses fill the
  // first empty slot.
  vek_addr_port_t orports[EXTEND_INFO_MAX_ORPORTS];
  curve25519_public_key_t curve25519_onion_key;  // all zero: none
  bool supports_ntor_v3;
  // The relay offers congestion control and it is on here.
  bool exit_supports_congestion_control;
  // The above, and the relay offers the CGO relay-cell crypto.
  bool enable_cgo;
};
