// The relay's keys: the RSA identity and onion keys, the client-side TLS
// identity, the Ed25519 master, signing, authentication and link keys and
// their certificates, and the relay-family keys. The module owns every key
// it hands out; accessors return borrowed pointers that stay valid until
// the keys are replaced or routerkeys_free_all runs. Main thread only.
//
// This build has no relay key store yet. Until it does, a client starts
// without any key, a relay refuses to start (init_keys fails with a clear
// log line rather than pretending to hold keys), no key is ever set, and
// the key commands fail the way a key loader failure makes them fail. The
// relay subsystem will load and create the key files here, rotate the
// onion keys and renew the certificates.
#pragma once

#include <ctime>

struct ed25519_public_key_t;
struct networkstatus_t;
struct or_options_t;
struct sandbox_cfg_t;

// Loads or creates the Ed25519 identity and signing keys: -1 on failure,
// 1 when the signing key changed, else 0. Now: always -1 (logged).
int load_ed_keys(const or_options_t *options, time_t now);

// Makes the Ed25519 certificate of the TLS link key when FORCE is set or
// the current one is missing, stale or for another TLS certificate. 0 or
// -1. Now: 0 for a client; -1 in server mode (no TLS link certificate).
int generate_ed_link_cert(const or_options_t *options, time_t now,
                          bool force);

// Reloads the family-ID keys listed by FamilyId against CONSENSUS (may be
// null). 0 or -1. Now: 0 when no FamilyId is configured (nothing to
// hold); -1 (logged) when one is.
int load_family_id_keys(const or_options_t *options,
                        const networkstatus_t *consensus);

// The relay's Ed25519 master identity public key, or null when none is
// loaded. Now: always null.
const ed25519_public_key_t *get_master_identity_key(void);

// Creates a new family key pair, writes its secret key to FNAME and puts
// the public key in *PK_OUT. 0 or -1. Now: always -1 (logged); FNAME is
// not touched.
int create_family_id_key(const char *fname, ed25519_public_key_t *pk_out);

// The "--key-expiration" command: with the command argument "sign",
// reports when the signing certificate expires; returns 1 when the keys
// could not be loaded, else 0. Any other argument writes the usage lines
// to standard error and returns -1. Now: after the argument check it
// always returns 1, since no signing certificate can be loaded.
int log_cert_expiration(const or_options_t *options);

// Frees every key at exit. Now: nothing to free.
void routerkeys_free_all(void);

// Adds every family key file of the family-key directory to a sandbox
// permission set (open). Now: family keys are never loaded, so there is
// nothing to add.
void routerkeys_register_with_sandbox(const or_options_t *options,
                                      sandbox_cfg_t **cfg);
