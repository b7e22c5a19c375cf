// Onion services hosted here: the modes the options select (pure
// functions of the options, inline so that option validation and the
// circuit code can ask them without linking the onion-service module), and
// the services' keys and statistics. Main thread only.
//
// Not built yet: hosting services; no service object exists, so there are
// no keys to load, no statistics to log and nothing to schedule, and the
// cells arriving on a service's circuits are refused (each returns -1).
#pragma once

#include <cstddef>
#include <cstdint>

struct networkstatus_t;
#include <ctime>

struct origin_circuit_t;
struct sandbox_cfg_t;

#include "app/config/or_options_st.h"

// True when HiddenServiceNonAnonymousMode is on: every service here is
// non-anonymous.
inline bool hs_service_non_anonymous_mode_enabled(const or_options_t *options) {
  return options->HiddenServiceNonAnonymousMode != 0;
}
// True when HiddenServiceSingleHopMode is on: services build one-hop
// circuits.
inline bool hs_service_allow_non_anonymous_connection(
    const or_options_t *options) {
  return options->HiddenServiceSingleHopMode != 0;
}

// Creates (frees) the service map (start-up, exit). Now: there is none.
void hs_service_init(void);
void hs_service_free_all(void);

// Loads or creates the keys of every configured onion service. 0, or
// negative on failure. Now: no service object exists, 0.
int hs_service_load_all_keys(void);
// Logs per-service statistics at SEVERITY (the USR1 dump). Now: nothing.
void hs_service_dump_stats(int severity);
// Directory information changed (the node list may have gained what a
// service waits for). Now: no service waits.
void hs_service_dir_info_changed(void);
// Adds every file (open, with its ".tmp" renamed into place) and
// directory (stat) of the configured services to a sandbox permission
// set. Now: no service object exists, nothing is added.
void hs_service_register_with_sandbox(sandbox_cfg_t **cfg);

// The number of onion services hosted here. Now: 0.
unsigned hs_service_get_num_services(void);
// Runs the services' timed work at NOW: descriptors to build, rotate and
// upload, introduction points to set up. Now: nothing.
void hs_service_run_scheduled_events(time_t now);
// A service circuit (introduction or rendezvous) finished building. Now:
// no service builds circuits.
void hs_service_circuit_has_opened(origin_circuit_t *circ);

// Re-reads the services' consensus parameters from NS. Now: no service.
void hs_service_new_consensus_params(const networkstatus_t *ns);

// ---- Service records read by the onion-service cells --------------------------
// The fields the cells and the introduction handshake read; hosting
// services adds the rest.

#include "feature/hs/hs_intropoint.h"
#include "feature/hs/replaycache.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

// One service's configuration.
struct hs_service_config_t {
  // Ask introduction points for INTRODUCE2 rate limiting, with these
  // values in the DoS extension of ESTABLISH_INTRO.
  unsigned intro_dos_enabled : 1;
  uint32_t intro_dos_rate;
  uint32_t intro_dos_burst;
};

// One introduction point chosen by a service.
struct hs_service_intro_point_t {
  hs_intropoint_t base;             // link specifiers
  ed25519_keypair_t auth_key_kp;    // key of the circuit map entry
  curve25519_keypair_t enc_key_kp;  // the introduction handshake's (b, B)
  uint64_t introduce2_max;          // INTRODUCE2 cells it may accept
  replaycache_t *replay_cache;      // encrypted sections accepted; owned
  // The relay understands the DoS extension of ESTABLISH_INTRO.
  unsigned supports_dos_extension : 1;
};

// One onion service hosted here.
struct hs_service_t {
  char onion_address[57];  // 56 base32 characters and a zero; for logs
  hs_service_config_t config;
};

// ---- Cells arriving on a service's circuits ------------------------------------

// INTRODUCE2 (PAYLOAD_LEN bytes PAYLOAD) on the introduction circuit
// CIRC: 0 when a rendezvous is launched, else -1.
int hs_service_receive_introduce2(origin_circuit_t *circ,
                                  const uint8_t *payload, size_t payload_len);
// INTRO_ESTABLISHED on CIRC: 0 when the introduction point is ready.
int hs_service_receive_intro_established(origin_circuit_t *circ,
                                         const uint8_t *payload,
                                         size_t payload_len);
