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
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct authority_cert_t;
struct crypto_pk_t;
struct curve25519_keypair_t;
struct ed25519_keypair_t;
struct extrainfo_t;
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
// The DirPort the "router" line gives: DIRPORT on an authority, else 0.
uint16_t router_should_advertise_dirport(const or_options_t *options,
                                         uint16_t dirport);
// The current ntor onion key pair (borrowed; all zero before start-up).
const curve25519_keypair_t *get_current_curve25519_keypair(void);
// The 20-byte digest of the identity key (borrowed).
const char *router_get_my_id_digest(void);

// Why this relay has no descriptor to give (routerinfo_err_to_string).
inline constexpr int VEK_ROUTERINFO_ERROR_NO_EXT_ADDR = -1;
inline constexpr int VEK_ROUTERINFO_ERROR_CANNOT_PARSE = -2;
inline constexpr int VEK_ROUTERINFO_ERROR_NOT_A_SERVER = -3;
inline constexpr int VEK_ROUTERINFO_ERROR_DIGEST_FAILED = -4;
inline constexpr int VEK_ROUTERINFO_ERROR_CANNOT_GENERATE = -5;
inline constexpr int VEK_ROUTERINFO_ERROR_DESC_REBUILDING = -6;
inline constexpr int VEK_ROUTERINFO_ERROR_BUG = -7;
// The text of a reason above; any other code is fatal.
const char *routerinfo_err_to_string(int err);
// Every reason but "not a server" may go away by itself.
bool routerinfo_err_is_transient(int err);

// Builds a new descriptor record and extra-info record (new, into *R and
// *E; *E may stay null when the extra-info could not be made) from the
// options, the keys and our addresses, both signed and parsed back. 0, or
// a negative reason above (nothing built). Without an IPv4 address it
// launches the address-learning circuit (relay_find_addr.h).
int router_build_fresh_descriptor(routerinfo_t **r, extrainfo_t **e);
// The signed text of ROUTER (new), or null (logged): ROUTER's fields in
// descriptor order, the Ed25519 parts when SIGNING_KEYPAIR is given and
// ROUTER holds a signing-key certificate certifying it, the onion-key
// cross-certificates from TAP_KEY and NTOR_KEYPAIR (each may be null),
// an Ed25519 and an RSA signature by IDENT_KEY (which must be ROUTER's
// identity), and one empty line. The text is parsed back before it is
// returned.
char *router_dump_router_to_string(routerinfo_t *router,
                                   crypto_pk_t *ident_key,
                                   const crypto_pk_t *tap_key,
                                   const curve25519_keypair_t *ntor_keypair,
                                   const ed25519_keypair_t *signing_keypair);
// ROUTER's exit policy as descriptor lines (a new string): "reject *:*"
// when it has none or it rejects everything, else the rules of the asked
// families.
char *router_dump_exit_policy_to_string(const routerinfo_t *router,
                                        int include_ipv4, int include_ipv6);

// Rebuilds the descriptor when it is dirty or FORCE is set. 1 when a
// descriptor is current afterwards, 0 when the build failed (the previous
// one is kept).
int router_rebuild_descriptor(int force);
// The relay's own descriptor, or null outside server mode or before the
// first build. The _with_err form gives the reason in *ERR.
const routerinfo_t *router_get_my_routerinfo(void);
const routerinfo_t *router_get_my_routerinfo_with_err(int *err);
// The extra-info document matching it (rebuilt first when dirty), or null.
extrainfo_t *router_get_my_extrainfo(void);
// The descriptor's signed text (borrowed), or null.
const char *router_get_my_descriptor(void);
// Whether the descriptor changed since the last upload; clearing it
// records an upload.
bool router_descriptor_upload_pending(void);
void router_descriptor_clear_upload_pending(void);
// Why the current descriptor was built (borrowed).
const char *router_get_descriptor_gen_reason(void);
// True when DIGEST is that of our current extra-info document.
bool router_extrainfo_digest_is_me(const char *digest);
// Whether ADDR is an address our descriptor publishes (IPv4 or IPv6).
bool router_addr_is_my_published_addr(const vek_addr_t *addr);

// The descriptor must be rebuilt; REASON (the first since the last build
// is kept) goes to the log and to the upload. Brings the next descriptor
// check forward.
void mark_my_descriptor_dirty(const char *reason);
// Marks it dirty when it is 18 hours old, or 90 minutes old while the
// live consensus does not list us or lists us as stale.
void mark_my_descriptor_dirty_if_too_old(time_t now);
// Marks it dirty when the measured bandwidth changed much in the first
// day of uptime or while hibernating (at most every 3 hours).
void check_descriptor_bandwidth_changed(time_t now);
// Tells the main loop when the addresses to publish differ from the
// descriptor's.
void check_descriptor_ipaddress_changed(time_t now);
// Sets whether the descriptor leaves out its IPv6 ORPort, marking it
// dirty with REASON when that changes.
void mark_my_descriptor_if_omit_ipv6_changes(const char *reason, bool omit);
// Whether the descriptor leaves out its IPv6 ORPort.
bool router_get_publish_without_ipv6(void);
// Whether the consensus lets us publish without a reachable IPv4 or IPv6
// ORPort ("assume-reachable", "assume-reachable-ipv6").
bool router_assume_ipv4_reachable(void);
bool router_assume_ipv6_reachable(void);
// Logs that our address changed from PREV (null: first guess) to CUR.
void log_addr_has_changed(int severity, const vek_addr_t *prev,
                          const vek_addr_t *cur, const char *source);

// This relay's exit policy answers, from its descriptor.
// router_compare_to_my_exit_policy: 0 when that policy accepts ADDR and
// PORT, 1 otherwise, -1 (refuse) when not a server, without a descriptor,
// for a null address or another family.
int router_compare_to_my_exit_policy(const vek_addr_t *addr, uint16_t port);
// Whether that policy rejects every address (1 or 0); -1 (which counts as
// true) without a descriptor.
int router_my_exit_policy_is_reject_star(void);
// Brings the relay's next descriptor check forward (to one second).
void reschedule_descriptor_update_check(void);
// Whether our descriptor lists the relay family by its members' names as
// well as by family keys ("publish-family-list", default 1).
bool should_publish_family_list(const networkstatus_t *consensus);
// Whether the relay currently publishes itself.
bool advertised_server_mode(void);
void set_server_advertised(bool advertised);

// Forgets the warnings already given about the relay's configuration
// (family names), so a reload gives them again.
void router_reset_warnings(void);

// Forgets the current descriptor and extra-info document (exit: before
// the address-policy table goes, since the descriptor holds policies).
void router_descriptor_free_all(void);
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

// Re-reads the relay's consensus parameters from NS.
void router_new_consensus_params(const networkstatus_t *ns);
