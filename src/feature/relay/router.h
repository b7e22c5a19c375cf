// The relay's RSA keys and what is derived from them at start-up: the
// identity key and its digest, the TLS identity for links this process
// opens, the current and previous onion keys (RSA "TAP" keys and
// Curve25519 "ntor" pairs), the TLS contexts and the fingerprint files.
// Also the relay's own router descriptor and extra-info document.
//
// The module owns every key; accessors return borrowed pointers valid
// until the key is replaced or router_free_all runs. Main thread only,
// except that the onion keys sit behind a mutex so that worker threads'
// snapshots (dup_onion_keys, construct_ntor_key_map) never see a half
// rotation.
//
// Not built yet: the router descriptor and extra-info document. No
// descriptor is ever built (router_get_my_routerinfo answers null and
// advertised_server_mode false; marking
// it dirty only drops the exit policy kept for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct authority_cert_t;
struct crypto_pk_t;
struct curve25519_keypair_t;
struct digest256map_t;
struct networkstatus_t;
struct or_options_t;
struct routerinfo_t;
struct vek_addr_t;

// ---- Start-up ----

// Loads or creates every key the installed options' role needs (a
// client gets only its TLS identity, see init_keys_client), builds the
// TLS contexts and writes the fingerprint files. 0, or -1 (logged). Runs
// again on reconfiguration: keys already held are kept when the files
// agree with them.
int init_keys(void);
// A client's start-up: a fresh 1024-bit RSA key as the TLS identity and
// the TLS contexts. 0, or -1 (logged).
int init_keys_client(void);

// ---- The identity ----

// Takes over KEY as the relay's identity key (freeing the old one) and
// recomputes its digest.
void set_server_identity_key(crypto_pk_t *key);
// The identity key: fatal unless it is set and this process is a relay or
// runs the key-expiration command.
crypto_pk_t *get_server_identity_key(void);
// True only in those two modes when the identity key exists.
bool server_identity_key_is_set(void);
// True when DIGEST (20 bytes) is the held identity key's digest.
bool router_digest_is_me(const char *digest);
// True when RI's identity is the held identity key's.
bool router_is_me(const routerinfo_t *ri);

// The TLS identity of links this process opens: the identity key itself
// on a public relay, else a throwaway key. set_ takes over KEY.
void set_client_identity_key(crypto_pk_t *key);
crypto_pk_t *get_tlsclient_identity_key(void);  // fatal when unset
bool client_identity_key_is_set(void);

// Rebuilds the TLS contexts with the held keys. The certificate lifetime
// is SSLKeyLifetime, or when that is 0 a random number of whole days
// between 5 and 365 (sometimes minus a second, so that it does not stand
// out). 0 or -1.
int router_initialize_tls_context(void);

// ---- Onion keys ----

// The current TAP onion key (fatal when unset) and when the current onion
// keys were made.
crypto_pk_t *get_onion_key(void);
time_t get_onion_key_set_at(void);
// Full private copies of the current and previous TAP keys (null where
// there is none), taken under the onion-key lock. The caller frees them.
void dup_onion_keys(crypto_pk_t **key, crypto_pk_t **last);
// A map from each held ntor public key (current, then a distinct previous
// one; all-zero keys are skipped) to a private copy of its key pair, for
// the worker threads. Free it with ntor_key_map_free.
digest256map_t *construct_ntor_key_map(void);
void ntor_key_map_free_(digest256map_t *map);  // wipes every pair; accepts null
inline void ntor_key_map_free(digest256map_t *&map) {
  ntor_key_map_free_(map);
  map = nullptr;
}
// Makes new TAP and ntor onion keys, keeping the current ones (and their
// files, as "<name>.old") as the previous keys. 1 on success; 0 on
// failure, leaving the held keys as they were.
int rotate_onion_key(void);
// Forgets the previous onion keys and removes their files.
void expire_old_onion_keys(void);
// How long onion keys are used, and how long previous ones are still
// answered, in seconds (consensus parameters, in days).
int get_onion_key_lifetime(void);
int get_onion_key_grace_period(void);

// Loads the ntor key pair in FNAME into *KEYPAIR, or with CREATE makes and
// writes one when the file is missing or empty. Without CREATE a missing
// file leaves *KEYPAIR alone and succeeds. 0 or -1 (logged).
int init_curve25519_keypair_from_file(curve25519_keypair_t *keypair,
                                      const char *fname, int create);

// The DER form of an RSA onion key as a descriptor record stores it:
// *OUT (new) and *OUT_LEN; on an encoding failure (a bug) both stay as
// they were. The reverse gives a new key, or null for missing bytes.
void router_set_rsa_onion_pkey(const crypto_pk_t *pk, char **out,
                               size_t *out_len);
crypto_pk_t *router_get_rsa_onion_pkey(const char *pkey, size_t pkey_len);

// ---- Fingerprint files ----

// Writes "<Nickname> <value>\n" to "fingerprint" (HASHED and ED25519
// false), "hashed-fingerprint" (HASHED) or "fingerprint-ed25519"
// (ED25519) in the data directory, unless it already says so, and logs
// the value. 0 or -1 (logged).
int router_write_fingerprint(int hashed, int ed25519);

// ---- The descriptor ----

// True when the rates let a relay serve directory documents: BandwidthRate
// at least 51200, and RelayBandwidthRate 0 or at least that.
bool router_has_bandwidth_to_be_dirserver(const or_options_t *options);

// The relay's own descriptor. Now: always null.
const routerinfo_t *router_get_my_routerinfo(void);
// Whether the relay currently publishes itself. Now: never (no descriptor
// is built).
bool advertised_server_mode(void);
// Whether ADDR is an address our descriptor publishes (IPv4 or IPv6).
bool router_addr_is_my_published_addr(const vek_addr_t *addr);
// The descriptor must be rebuilt (REASON goes to the log). Now: no
// descriptor is built; the exit policy below is rebuilt on next use.
void mark_my_descriptor_dirty(const char *reason);
// This relay's own exit policy, as its descriptor will state it: "reject
// *:*" while the resolver failed to configure or seems useless
// (has_dns_init_failed, dns_seems_to_be_broken), else the policy built
// from the options with the relay's own addresses; rebuilt after the
// descriptor is marked dirty or the resolver's health changes.
// router_compare_to_my_exit_policy: 0 when that policy accepts ADDR and
// PORT exactly, 1 otherwise, -1 when not a server, for a null address or
// another family, or when the policy cannot be built.
int router_compare_to_my_exit_policy(const vek_addr_t *addr, uint16_t port);
// Whether that policy rejects every IPv4 and IPv6 address (1 or 0); -1
// (which counts as true) when not a server or it cannot be built.
int router_my_exit_policy_is_reject_star(void);
// Brings the relay's next descriptor check forward. Now: there is no
// descriptor to check, so nothing is brought forward.
void reschedule_descriptor_update_check(void);
// Why this relay has no descriptor to give.
inline constexpr int VEK_ROUTERINFO_ERROR_NO_EXT_ADDR = -1;
inline constexpr int VEK_ROUTERINFO_ERROR_CANNOT_PARSE = -2;
inline constexpr int VEK_ROUTERINFO_ERROR_NOT_A_SERVER = -3;
inline constexpr int VEK_ROUTERINFO_ERROR_DIGEST_FAILED = -4;
inline constexpr int VEK_ROUTERINFO_ERROR_CANNOT_GENERATE = -5;
inline constexpr int VEK_ROUTERINFO_ERROR_DESC_REBUILDING = -6;
inline constexpr int VEK_ROUTERINFO_ERROR_BUG = -7;

// This relay's current descriptor, or NULL with the reason in *ERR. Now:
// always NULL, "not a server" unless server_mode, else "cannot generate".
const routerinfo_t *router_get_my_routerinfo_with_err(int *err);
// The text of a reason above; any other code is fatal.
const char *routerinfo_err_to_string(int err);
// Every reason but "not a server" may go away by itself.
bool routerinfo_err_is_transient(int err);
// ROUTER's exit policy as descriptor lines (a new string), "reject *:*"
// when it has none. Now: no descriptor has one.
char *router_dump_exit_policy_to_string(const routerinfo_t *router,
                                        int include_ipv4, int include_ipv6);
// Whether our descriptor lists the relay family by its members' names as
// well as by family keys, as the consensus asks. Now: always (there is no
// descriptor yet).
bool should_publish_family_list(const networkstatus_t *consensus);

// Forgets the warnings already given about the relay's configuration
// (family names), so a reload gives them again. Now: none are kept.
void router_reset_warnings(void);

// Frees the relay's RSA keys, onion keys and descriptors at exit.
void router_free_all(void);

// ---- A v3 directory authority's keyset (router_authority_keys.cc) ----
// The signing key and key certificate an outside tool wrote to the key
// directory ("authority_signing_key", "authority_certificate"; the legacy
// pair "legacy_signing_key", "legacy_certificate"). Any RSA size is taken.

// Loads the main (LEGACY false) or legacy keyset into *KEY_OUT and
// *CERT_OUT, replacing what they held. 0, or -1 (logged) leaving both.
int load_authority_keyset(bool legacy, crypto_pk_t **key_out,
                          authority_cert_t **cert_out);
// init_keys' authority steps. The keysets (the legacy one with
// V3AuthUseLegacyKey) and the v3 identity digest; the own fingerprint and
// descriptor handed to the authority's store; the approved-routers file,
// this authority in the trusted list and its certificate in the store.
// Each 0 or -1 (logged).
int init_authority_keysets(const or_options_t *options);
int init_authority_own_descriptor(void);
int init_authority_listing(const or_options_t *options);
// Warns that the v3 certificate runs out: hourly in its last day (and
// after), daily in its last week, every five days in its last 30 days.
void v3_authority_check_key_expiry(void);
// The keysets held; borrowed, or null when not loaded.
authority_cert_t *get_my_v3_authority_cert(void);
crypto_pk_t *get_my_v3_authority_signing_key(void);
authority_cert_t *get_my_v3_legacy_cert(void);
crypto_pk_t *get_my_v3_legacy_signing_key(void);
// Forgets both keysets (exit; router_free_all calls it).
void router_authority_keys_free_all(void);

// Re-reads the relay's consensus parameters from NS. Not built yet:
// nothing of the descriptor depends on them.
void router_new_consensus_params(const networkstatus_t *ns);
