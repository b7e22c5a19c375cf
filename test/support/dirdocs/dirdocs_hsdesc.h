// Onion-service descriptors made with the daemon's own encoder: fresh
// service, blinded and signing keys for one time period, intro points on
// loopback with their certificates, optional legacy keys, and optional
// authorized clients. A test edits the outer text and signs it again with
// resign(). For tests, fuzz seeds and benchmarks.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "feature/hs/hs_descriptor.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct dirdocs_hsdesc_params {
  time_t now = 0;           // certificates are valid from here; 0: now
  uint64_t period = 0;      // time period of the blinded key
  uint64_t revision = 1;
  uint32_t lifetime_sec = 3 * 3600;
  int n_intro_points = 3;
  bool legacy_keys = false;
  int n_clients = 0;        // authorized clients; 0: authorization off
  const ed25519_keypair_t *identity = nullptr;  // null: a fresh one
  const ed25519_keypair_t *signing = nullptr;   // null: a fresh one
  const curve25519_keypair_t *first_client = nullptr;  // null: a fresh one
};


class dirdocs_hsdesc {
 public:
  explicit dirdocs_hsdesc(const dirdocs_hsdesc_params &params);
  ~dirdocs_hsdesc();
  dirdocs_hsdesc(const dirdocs_hsdesc &) = delete;
  dirdocs_hsdesc &operator=(const dirdocs_hsdesc &) = delete;

  // The signed document (the encoder refusing is fatal).
  std::string encode() const;
  // TEXT with its signature line replaced by a fresh signature of
  // everything before it, by this descriptor's signing key.
  std::string resign(const std::string &text) const;
  // The service's 56-character onion address.
  std::string onion_address() const;

  ed25519_keypair_t identity{};
  ed25519_keypair_t blinded{};
  ed25519_keypair_t signing{};
  hs_subcredential_t subcred{};
  uint8_t cookie[HS_DESC_DESCRIPTOR_COOKIE_LEN]{};
  std::vector<curve25519_keypair_t> clients;  // their secret keys open it
  hs_descriptor_t *desc = nullptr;            // owned
};

// Signs TEXT (everything up to and including the newline before its
// "signature " line, which is replaced) with SIGNING.
std::string dirdocs_hsdesc_resign(const std::string &text,
                                  const ed25519_keypair_t &signing);
