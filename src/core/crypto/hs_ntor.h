// The onion-service handshake: the keys of the encrypted section of
// INTRODUCE1/INTRODUCE2 (one set per subcredential on the service), the
// rendezvous MAC and key seed, and the expansion of that seed into the
// keys of the end-to-end hop. Pure functions of their arguments; any
// thread. Every pointer argument is required (a null one is fatal);
// results are 0, or -1 with the outputs zeroed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/crypto/relay_crypto_vek1.h"  // HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_digest.h"

struct ed25519_public_key_t;
struct hs_subcredential_t;

// The keys of one INTRODUCE encrypted section.
struct hs_ntor_intro_cell_keys_t {
  uint8_t encryption_key[32];  // AES-256 in counter mode
  uint8_t mac_key[32];         // key of the INTRODUCE MAC
};

// What the rendezvous half yields.
struct hs_ntor_rend_cell_keys_t {
  uint8_t rend_cell_auth_mac[32];  // carried in RENDEZVOUS1/2
  uint8_t ntor_key_seed[32];       // expanded into the hop's keys
};

// Introduction keys of the client: DH(x, B) with the authentication key
// AUTH_KEY, B and X, under SUBCREDENTIAL.
int hs_ntor_client_get_introduce1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_public_key_t *intro_enc_pubkey,
    const curve25519_keypair_t *client_ephemeral_enc_keypair,
    const hs_subcredential_t *subcredential,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out);

// Introduction keys of the service, DH(b, X), one set per subcredential:
// slot i of KEYS_OUT for SUBCREDENTIALS[i], N_SUBCREDENTIALS (at least 1).
int hs_ntor_service_get_introduce1_keys_multi(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    size_t n_subcredentials, const hs_subcredential_t *subcredentials,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out);
int hs_ntor_service_get_introduce1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    const hs_subcredential_t *subcredential,
    hs_ntor_intro_cell_keys_t *hs_ntor_intro_cell_keys_out);

// Rendezvous values of the service (its fresh pair y, Y) and the client.
int hs_ntor_service_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *intro_enc_keypair,
    const curve25519_keypair_t *service_ephemeral_rend_keypair,
    const curve25519_public_key_t *client_ephemeral_enc_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out);
int hs_ntor_client_get_rendezvous1_keys(
    const ed25519_public_key_t *intro_auth_pubkey,
    const curve25519_keypair_t *client_ephemeral_enc_keypair,
    const curve25519_public_key_t *intro_enc_pubkey,
    const curve25519_public_key_t *service_ephemeral_rend_pubkey,
    hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys_out);

// True when the 32-byte RCVD_MAC equals the expected MAC (constant time).
bool hs_ntor_client_rendezvous2_mac_is_good(
    const hs_ntor_rend_cell_keys_t *hs_ntor_rend_cell_keys,
    const uint8_t *rcvd_mac);

// KEYS_OUT_LEN (128) bytes of hop keys from the 32-byte NTOR_KEY_SEED.
// Other lengths: a bug report, -1 and nothing written.
int hs_ntor_circuit_key_expansion(const uint8_t *ntor_key_seed,
                                  size_t seed_len, uint8_t *keys_out,
                                  size_t keys_out_len);
