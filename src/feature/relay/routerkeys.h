// The relay's Ed25519 keys and certificates: the permanent master
// identity key (held public only), the medium-term signing key with its
// certificate, the link certificate over the current TLS certificate, the
// link-authentication key with its certificate, the RSA-to-Ed25519
// cross-certificate, the onion-key cross-certificates of the descriptor,
// and the relay-family keys. Also the key commands "--keygen" (through
// load_ed_keys) and "--key-expiration".
//
// The module owns every key it holds; accessors return borrowed pointers
// that stay valid until the keys are replaced (load_ed_keys,
// generate_ed_link_cert, load_family_id_keys) or routerkeys_free_all runs.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct crypto_pk_t;
struct networkstatus_t;
struct or_options_t;
struct sandbox_cfg_t;
struct smartlist_t;
struct vek_cert_t;

// Loads, creates and renews the master, signing and authentication keys
// and the RSA cross-certificate as their expiry at NOW requires. 1 when
// the signing key changed, 0 when not, -1 on failure (logged; the keys
// held before stay).
int load_ed_keys(const or_options_t *options, time_t now);

// Makes a new link certificate over the current TLS certificate when FORCE
// is set (the signing key changed) or the held one is missing, about to
// expire or for another TLS certificate. 0, or -1 (logged) when a relay
// has no TLS certificate; a certificate that cannot be made keeps the old.
int generate_ed_link_cert(const or_options_t *options, time_t now, bool force);

// True when load_ed_keys and generate_ed_link_cert must run again at NOW.
bool should_make_new_ed_keys(const or_options_t *options, time_t now);

// The "--key-expiration" command: with the command argument "sign",
// reports when the signing certificate expires (standard error and the
// log). 0, 1 when the keys could not be loaded, -1 for another argument
// (the usage lines go to standard error).
int log_cert_expiration(const or_options_t *options);

// ---- What the link handshake and the descriptor read ----------------------

// Each null when not held.
const ed25519_public_key_t *get_master_identity_key(void);
const ed25519_keypair_t *get_master_signing_keypair(void);
const vek_cert_t *get_master_signing_key_cert(void);
const vek_cert_t *get_current_link_cert_cert(void);
const ed25519_keypair_t *get_current_auth_keypair(void);
const vek_cert_t *get_current_auth_key_cert(void);
// The RSA-to-Ed25519 cross-certificate and its length (0 when none).
const uint8_t *get_master_rsa_crosscert(size_t *len_out);
// The family-ID key pairs held (ed25519_keypair_t); never null.
const smartlist_t *get_current_family_id_keys(void);
// True when ID is given, the master key is held and they are equal.
bool router_ed25519_id_is_me(const ed25519_public_key_t *id);

// The ntor onion key's certification of MASTER_ID_KEY (type 10) from NOW
// for LIFETIME seconds, made with ONION_KEY converted to Ed25519; the sign
// bit of the converted key goes to *SIGN_OUT. New, or null.
vek_cert_t *make_ntor_onion_key_crosscert(
    const curve25519_keypair_t *onion_key,
    const ed25519_public_key_t *master_id_key, time_t now, time_t lifetime,
    int *sign_out);
// ONION_KEY's RSA signature over the identity digest of RSA_ID_KEY and
// MASTER_ID_KEY: new bytes and their count in *LEN_OUT, or null with 0.
uint8_t *make_tap_onion_key_crosscert(const crypto_pk_t *onion_key,
                                      const ed25519_public_key_t *master_id_key,
                                      const crypto_pk_t *rsa_id_key,
                                      int *len_out);

// ---- Family-ID keys --------------------------------------------------------

// The paths of every "*.secret_family_key" file in KEYDIR (new strings in
// a new list), or null when the directory cannot be listed. With Sandbox
// set the directory is listed once and copies of that list come back.
smartlist_t *list_family_key_files(const or_options_t *options,
                                   const char *keydir);
// Makes a new family key pair, writes its secret key to FNAME (which must
// not exist yet) and puts the public key in *PK_OUT. 0 or -1 (logged).
int create_family_id_key(const char *fname, ed25519_public_key_t *pk_out);
// Reloads the family keys that the FamilyId lines of OPTIONS ask for from
// FamilyKeyDirectory. 0, or -1 (logged; a file that is not a family key
// keeps the previous keys).
int load_family_id_keys(const or_options_t *options,
                        const networkstatus_t *consensus);
// Gives, once per process each, the migration messages about FamilyId and
// MyFamily, judged by CONSENSUS (may be null).
void warn_about_family_id_config(const or_options_t *options,
                                 const networkstatus_t *consensus);

// Frees every key at exit.
void routerkeys_free_all(void);

// Adds every family key file of the family-key directory to a sandbox
// permission set (open).
void routerkeys_register_with_sandbox(const or_options_t *options,
                                      sandbox_cfg_t **cfg);
