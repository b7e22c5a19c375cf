// Onion services hosted here: the service object with its keys,
// configuration and running state; the global service map keyed by the
// identity key; the staging list through which a configuration reload
// replaces the map; the ephemeral services controllers add and delete; the
// files a service keeps in its directory ("hs_ed25519_secret_key",
// "hs_ed25519_public_key", "hostname", "authorized_clients/*.auth"); and
// the questions other subsystems ask about services.
//
// Ownership: the map owns its services; a service owns its descriptors,
// its configuration lists (ports, clients, master keys), its replay cache,
// its subcredential array and its metrics store. Main thread only.
//
// Not built yet: descriptors, introduction points and circuits. No
// descriptor is built, rotated or uploaded and no introduction point is
// picked (hs_service_run_scheduled_events does nothing); there is
// no hs_service_lookup_current_desc; a reload that changes a kept
// service's clients drops its descriptors instead of rebuilding their
// client part, and neither a reload nor a deletion closes the circuits of
// a service that goes; the statistics dump names the services only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "app/config/or_options_st.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_intropoint.h"
#include "feature/hs/replaycache.h"
#include "lib/container/ht.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct circuit_t;
struct crypto_ope_t;
struct crypto_pk_t;
struct digest256map_t;
struct digestmap_t;
struct edge_connection_t;
struct hs_descriptor_t;
struct metrics_store_t;
struct networkstatus_t;
struct origin_circuit_t;
struct smartlist_t;

// ---- Modes the options select -------------------------------------------------
// Pure functions of the options, inline so that option validation and the
// circuit code can ask them without linking the onion-service module. The
// two mode options are set together or not at all (option validation
// refuses anything else).

// True when HiddenServiceNonAnonymousMode is on: every service here is a
// single onion service.
inline bool hs_service_non_anonymous_mode_enabled(const or_options_t *options) {
  return options->HiddenServiceNonAnonymousMode != 0;
}
// True when HiddenServiceSingleHopMode is on: services build one-hop
// circuits.
inline bool hs_service_allow_non_anonymous_connection(
    const or_options_t *options) {
  return options->HiddenServiceSingleHopMode != 0;
}
// True when a non-anonymous service may reveal its start-up time.
inline bool hs_service_reveal_startup_time(const or_options_t *options) {
  return options->HiddenServiceNonAnonymousMode != 0;
}

// ---- Records --------------------------------------------------------------------

// Introduction points a service may want per descriptor (at most
// HS_CONFIG_V3_MAX_INTRO_POINTS, hs_descriptor.h).
inline constexpr int HS_CONFIG_V3_MIN_INTRO_POINTS = 3;
// The most streams one rendezvous circuit may be limited to.
inline constexpr int HS_CONFIG_MAX_STREAMS_PER_RDV_CIRCUIT = 65535;

// How a service tells its application which circuit a stream came from.
enum hs_circuit_id_protocol_t {
  HS_CIRCUIT_ID_PROTOCOL_NONE = 0,
  HS_CIRCUIT_ID_PROTOCOL_HAPROXY = 1,
};

// One authorized client: its X25519 public key. Wiped when freed.
struct hs_service_authorized_client_t {
  curve25519_public_key_t client_pk;
};
void service_authorized_client_free_(hs_service_authorized_client_t *client);
inline void service_authorized_client_free(
    hs_service_authorized_client_t *&client) {
  service_authorized_client_free_(client);
  client = nullptr;
}

// One introduction point chosen by a service; owned by the map of one
// descriptor.
struct hs_service_intro_point_t {
  hs_intropoint_t base;  // link specifiers, including the RSA identity
  // The relay does not support Ed25519 introduction: LEGACY_KEY is used.
  unsigned legacy_only : 1;
  // The relay understands the DoS extension of ESTABLISH_INTRO.
  unsigned supports_dos_extension : 1;
  curve25519_public_key_t onion_key;  // the relay's ntor key
  ed25519_keypair_t auth_key_kp;      // key of both maps
  curve25519_keypair_t enc_key_kp;    // the introduction handshake's (b, B)
  ed25519_public_key_t blinded_pk;    // of the descriptor it was picked for
  crypto_pk_t *legacy_key;            // owned; may be null
  uint8_t legacy_key_digest[20];
  uint64_t introduce2_count;  // INTRODUCE2 cells accepted through it
  uint64_t introduce2_max;    // INTRODUCE2 cells it may accept
  time_t expires_at;
  uint32_t circuit_retries;   // circuits launched to it
  replaycache_t *replay_cache;  // encrypted sections accepted; owned
};
// Wipes the keys, frees the legacy key, the replay cache and the link
// specifiers; null is ignored.
void service_intro_point_free_(hs_service_intro_point_t *ip);
inline void service_intro_point_free(hs_service_intro_point_t *&ip) {
  service_intro_point_free_(ip);
  ip = nullptr;
}

// The introduction points of one descriptor.
struct hs_service_intropoints_t {
  // 32-byte authentication key -> hs_service_intro_point_t; owned.
  digest256map_t *map;
  // 20-byte RSA identity of a relay given up -> time_t* when; owned.
  digestmap_t *failed_id;
};

// One descriptor of one service for one time period.
struct hs_service_descriptor_t {
  curve25519_keypair_t auth_ephemeral_kp;
  uint8_t descriptor_cookie[16];
  ed25519_keypair_t signing_kp;
  ed25519_keypair_t blinded_kp;
  uint64_t time_period_num;
  crypto_ope_t *ope_cipher;  // owned; revision counters
  hs_descriptor_t *desc;     // owned; the content encoded for upload
  time_t next_upload_time;
  hs_service_intropoints_t intro_points;
  unsigned missing_intro_points : 1;
  smartlist_t *previous_hsdirs;  // owned strings (base64 identity digests)
};
// Frees everything a descriptor holds (keys wiped); null is ignored.
void service_descriptor_free_(hs_service_descriptor_t *desc);
inline void service_descriptor_free(hs_service_descriptor_t *&desc) {
  service_descriptor_free_(desc);
  desc = nullptr;
}

// One service's configuration.
struct hs_service_config_t {
  uint32_t version;  // only 3 is served
  unsigned version_explicit : 1;  // HiddenServiceVersion was given
  smartlist_t *ports;  // hs_port_config_t, in configuration order; owned
  char *directory_path;  // owned; null for an ephemeral service
  uint64_t max_streams_per_circuit;  // 0: no limit
  unsigned close_circuit_on_max_streams : 1;
  uint32_t num_intro_points;
  // hs_service_authorized_client_t, owned; null until the keys are loaded
  // (a loaded configured service always has a list, possibly empty).
  smartlist_t *clients;
  unsigned allow_unknown_ports : 1;
  unsigned is_single_onion : 1;
  unsigned dir_group_readable : 1;
  unsigned is_ephemeral : 1;
  hs_circuit_id_protocol_t export_circuit_id;
  // Ask introduction points for INTRODUCE2 rate limiting, with these
  // values in the DoS extension of ESTABLISH_INTRO.
  unsigned intro_dos_enabled : 1;
  uint32_t intro_dos_rate;
  uint32_t intro_dos_burst;
  unsigned pow_enabled : 1;
  uint32_t pow_queue_rate;
  uint32_t pow_queue_burst;
  // ed25519_public_key_t of the master addresses of a load-balanced
  // instance, in file order; owned; null when there is none.
  smartlist_t *fw_master_keys;
};

// What a service keeps across a reload that keeps its identity key.
struct hs_service_state_t {
  time_t launch_window_start;
  uint32_t launches_in_window;
  replaycache_t *rend_cookie_replay_cache;  // owned
  time_t next_rotation_time;  // 0: not yet set
  // Subcredentials an instance tries on every INTRODUCE2; owned; null
  // outside instances.
  hs_subcredential_t *fw_subcreds;
  size_t fw_subcred_count;
};

struct hs_service_keys_t {
  ed25519_public_key_t identity_pk;
  ed25519_secret_key_t identity_sk;
};

// One onion service hosted here.
struct hs_service_t {
  char onion_address[HS_SERVICE_ADDR_BUFLEN];  // for logs; "" until keyed
  ht_entry<hs_service_t> hs_service_node;  // membership in a service map
  hs_service_state_t state;
  hs_service_keys_t keys;
  hs_service_config_t config;
  hs_service_descriptor_t *desc_current;  // owned; may be null
  hs_service_descriptor_t *desc_next;     // owned; may be null
  metrics_store_t *metrics_store;         // owned; may be null
};

// ---- Lifetime and the service map -----------------------------------------------

// Creates the empty map and staging list (start-up); either existing
// already is fatal.
void hs_service_init(void);
// Frees every service of the map and of the staging list, both, and the
// configuration manager of the service option block (exit).
void hs_service_free_all(void);

// A new service with the defaults: version 3, no ports, 3 introduction
// points, DoS rate 25 and burst 200, proof-of-work rate 250 and burst
// 2500, and a new rendezvous-cookie replay cache. OPTIONS is unused by the
// defaults but names what the service is configured from.
hs_service_t *hs_service_new(const or_options_t *options);
// Frees SERVICE and everything it owns (secret key wiped); null ignored.
void hs_service_free_(hs_service_t *service);
inline void hs_service_free(hs_service_t *&service) {
  hs_service_free_(service);
  service = nullptr;
}

// Moves every service of SERVICE_LIST (hs_service_t) to the staging list;
// the caller frees only its list.
void hs_service_stage_services(const smartlist_t *service_list);
// Loads or creates the keys, "hostname" and clients of every staged
// service and installs the staged services as the new map. 0, or -1 when
// one service fails: then nothing is installed and the old map stays.
int hs_service_load_all_keys(void);

// The service with identity key PK (required), or null.
hs_service_t *hs_service_find(const ed25519_public_key_t *pk);
// The number of services in the map (0 without a map).
unsigned hs_service_get_num_services(void);
// The map gained or lost a service: which periodic events run changes.
void hs_service_map_has_changed(void);
// A new list (the caller frees the list only) of every service's metrics
// store.
smartlist_t *hs_service_get_metrics_stores(void);

// ---- Ephemeral services ----------------------------------------------------------

enum hs_service_add_ephemeral_status_t {
  RSAE_OKAY = 0,
  RSAE_BADPRIVKEY = -2,
  RSAE_ADDREXISTS = -3,
  RSAE_BADVIRTPORT = -4,
};
// Adds a service that lives in memory only. Takes SK (64-byte expanded
// secret key), PORTS (hs_port_config_t) and AUTH_CLIENTS (may be null;
// hs_service_authorized_client_t) on every status. On success *ADDRESS_OUT
// receives a new copy of the onion address.
hs_service_add_ephemeral_status_t hs_service_add_ephemeral(
    ed25519_secret_key_t *sk, smartlist_t *ports, int max_streams_per_rdv_circuit,
    int max_streams_close_circuit, int pow_defenses_enabled,
    uint32_t pow_queue_rate, uint32_t pow_queue_burst,
    smartlist_t *auth_clients, char **address_out);
// Deletes the ephemeral service ADDRESS (56 characters). 0 or -1 with a
// warning (malformed, other version, unknown, or not ephemeral).
int hs_service_del_ephemeral(const char *address);

// ---- Queries ---------------------------------------------------------------------

// The export_circuit_id of the service PK, NONE when there is no such
// service.
hs_circuit_id_protocol_t hs_service_exports_circuit_id(
    const ed25519_public_key_t *pk);
// Points the stream CONN, arriving on the active service rendezvous
// circuit CIRC (which carries an identifier), at its target: 0 mapped, -1
// refuse the stream, -2 refuse it and close the circuit.
int hs_service_set_conn_addr_port(const origin_circuit_t *circ,
                                  edge_connection_t *conn);
// 3 when SERVICE's directory holds a loadable identity key, else -1.
int hs_service_get_version_from_key(const hs_service_t *service);
// Appends (new strings) the files and directories of every non-ephemeral
// service of the map to FILE_LIST and DIR_LIST.
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list,
                                         smartlist_t *dir_list);
// Logs every service at SEVERITY (the statistics-dump signal).
void hs_service_dump_stats(int severity);
// Directory information changed: services consider uploading again.
void hs_service_dir_info_changed(void);

// ---- Client keys ------------------------------------------------------------------

// The client key in KEY_B32 (52 base32 characters) as a new client, or
// null after a line at SEVERITY.
hs_service_authorized_client_t *parse_authorized_client_key(
    const char *key_b32, int severity);
// The client of a ".auth" file's CONTENT
// ("descriptor:x25519:<52 base32 characters>"), or null after a warning.
hs_service_authorized_client_t *parse_authorized_client(const char *content);

// ---- Periodic work, circuits and cells -------------------------------------------

// Runs the services' timed work at NOW. Now: nothing.
void hs_service_run_scheduled_events(time_t now);
// A service circuit finished building: an introduction circuit sends
// ESTABLISH_INTRO (or is repurposed when enough are open), a rendezvous
// circuit RENDEZVOUS1.
void hs_service_circuit_has_opened(origin_circuit_t *circ);
// A service circuit is marked for close: the gauges of established
// circuits fall, and a rendezvous circuit still connecting is retried.
void hs_service_circuit_cleanup_on_close(const circuit_t *circ);
// Re-reads the services' consensus parameters from NS. Now: nothing.
void hs_service_new_consensus_params(const networkstatus_t *ns);
// INTRODUCE2 (PAYLOAD_LEN bytes PAYLOAD) on the introduction circuit
// CIRC: 0 when a rendezvous is launched, else -1.
int hs_service_receive_introduce2(origin_circuit_t *circ,
                                  const uint8_t *payload, size_t payload_len);
// INTRO_ESTABLISHED on CIRC: 0 when the introduction point is ready.
int hs_service_receive_intro_established(origin_circuit_t *circ,
                                         const uint8_t *payload,
                                         size_t payload_len);
