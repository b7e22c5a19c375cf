// The arithmetic both ends of the onion-service protocol share: time
// periods, key blinding, subcredentials, onion addresses, the directory
// hash ring with its per-directory request table, port mappings, and the
// conversion of link specifiers into extend information; also the
// subsystem's start-up and shutdown. Main thread only.
//
// Everything is a pure function of its arguments, the options and the
// current consensus, except the rendezvous-stream counters, the request
// table and start-up/shutdown. Programming errors (null required
// arguments, all-zero keys to blind) are fatal; bad outside input is
// returned as an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/net/address.h"

struct circuit_t;
struct crypt_path_t;
struct curve25519_public_key_t;
struct ed25519_keypair_t;
struct ed25519_public_key_t;
struct edge_connection_t;
struct extend_info_t;
struct link_specifier_t;
struct networkstatus_t;
struct or_options_t;
struct origin_circuit_t;
struct routerstatus_t;
struct smartlist_t;

// ---- Subsystem ---------------------------------------------------------------

// Creates the circuit map, then the service and cache state (start-up).
void hs_init(void);
// Frees the circuit map, the services, the caches, the client state and
// the load-balancing front end, in that order (exit).
void hs_free_all(void);

// Handles an onion-service relay message (commands 32 to 40) of LENGTH
// bytes BODY on CIRC from LAYER_HINT (null on a relay circuit).
void rend_process_relay_cell(circuit_t *circ, const crypt_path_t *layer_hint,
                             int command, size_t length,
                             const uint8_t *body);

// Fatal check that CIRC (with its build state) may carry anonymous
// traffic under OPTIONS: a one-hop tunnel only when the options allow
// non-anonymous onion-service connections.
void assert_circ_anonymity_ok(const origin_circuit_t *circ,
                              const or_options_t *options);

// ---- Time periods -------------------------------------------------------------

// Period length in minutes: with TestingVekNetwork the shared-random run
// (24 voting intervals) in minutes, else the consensus parameter
// "hsdir_interval".
inline constexpr int32_t HS_TIME_PERIOD_LENGTH_DEFAULT = 1440;
inline constexpr int32_t HS_TIME_PERIOD_LENGTH_MIN = 5;
inline constexpr int32_t HS_TIME_PERIOD_LENGTH_MAX = 14400;
uint64_t get_time_period_length(void);

// The period NOW (seconds since the epoch) lies in. NOW 0 means the
// valid-after time of the reasonably live consensus, else approx_time().
// Periods are counted from the epoch moved by the shared-random phase (12
// voting intervals), so with hourly votes they start at 12:00 UTC.
uint64_t hs_get_time_period_num(time_t now);
uint64_t hs_get_next_time_period_num(time_t now);
uint64_t hs_get_previous_time_period_num(time_t now);
// When the period after the one of NOW starts.
time_t hs_get_start_time_of_next_time_period(time_t now);
// 1 when CONSENSUS (null: the reasonably live one at NOW; none: 0) was
// valid after a new time period started but before the next shared-random
// value took effect, else 0.
int hs_in_period_between_tp_and_srv(const networkstatus_t *consensus,
                                    time_t now);

// ---- Keys ----------------------------------------------------------------------

// A subcredential: binds descriptors and introductions to one service
// and one time period.
struct hs_subcredential_t {
  uint8_t subcred[32];
};

// PK blinded for PERIOD_NUM into *BLINDED_PK_OUT. SECRET (SECRET_LEN
// bytes) may be null. An all-zero PK is fatal.
void hs_build_blinded_pubkey(const ed25519_public_key_t *pk,
                             const uint8_t *secret, size_t secret_len,
                             uint64_t period_num,
                             ed25519_public_key_t *blinded_pk_out);
// The same for a key pair; its public half equals hs_build_blinded_pubkey
// of KP's public key. An all-zero secret key is fatal.
void hs_build_blinded_keypair(const ed25519_keypair_t *kp,
                              const uint8_t *secret, size_t secret_len,
                              uint64_t period_num,
                              ed25519_keypair_t *blinded_kp_out);
// The subcredential of IDENTITY_PK for the period of BLINDED_PK.
void hs_get_subcredential(const ed25519_public_key_t *identity_pk,
                          const ed25519_public_key_t *blinded_pk,
                          hs_subcredential_t *subcred_out);

// ---- Onion addresses ----------------------------------------------------------

// An address label (without ".onion") is the base32 of the identity key,
// a two-byte checksum and the version.
inline constexpr uint8_t HS_VERSION_THREE = 3;
inline constexpr size_t HS_SERVICE_ADDR_CHECKSUM_LEN_USED = 2;
inline constexpr size_t HS_SERVICE_ADDR_LEN = 32 + 2 + 1;
inline constexpr size_t HS_SERVICE_ADDR_LEN_BASE32 = 56;
inline constexpr size_t HS_SERVICE_ADDR_BUFLEN = HS_SERVICE_ADDR_LEN_BASE32 + 1;

// Writes the label of KEY with VERSION and a terminating zero into ADDR_OUT
// (at least HS_SERVICE_ADDR_BUFLEN bytes). A label that does not validate
// is fatal.
void hs_build_address(const ed25519_public_key_t *key, uint8_t version,
                      char *addr_out);
// The version-3 label of KEY as text on the stack, for logs and controller
// events; wiped when it goes. Not copyable.
class hs_address_text {
 public:
  explicit hs_address_text(const ed25519_public_key_t *key);
  ~hs_address_text();
  hs_address_text(const hs_address_text &) = delete;
  hs_address_text &operator=(const hs_address_text &) = delete;
  const char *c_str() const { return text_; }

 private:
  char text_[HS_SERVICE_ADDR_BUFLEN];
};
// Splits ADDRESS (56 base32 characters, either case) into its key, the
// stored checksum (2 bytes) and the version; checks nothing else. Every
// output may be null. 0, or -1: the first warns, the second gives a static
// reason in *ERRMSG (may be null) instead.
int hs_parse_address(const char *address, ed25519_public_key_t *key_out,
                     char *checksum_out, uint8_t *version_out);
int hs_parse_address_no_log(const char *address, ed25519_public_key_t *key_out,
                            char *checksum_out, uint8_t *version_out,
                            const char **errmsg);
// 1 when ADDRESS parses, its checksum matches, its version is 3 and its
// key is a valid point; else 0 after a warning.
int hs_address_is_valid(const char *address);

// ---- Directory hash ring -------------------------------------------------------

// Consensus parameters of the ring.
int hs_get_hsdir_n_replicas(void);
int hs_get_hsdir_spread_fetch(void);
int hs_get_hsdir_spread_store(void);

// The ring position (32 bytes) of REPLICA of the descriptor BLINDED_PK in
// PERIOD_NUM.
void hs_build_hs_index(uint64_t replica, const ed25519_public_key_t *blinded_pk,
                       uint64_t period_num, uint8_t *hs_index_out);
// The ring position (32 bytes) of the directory IDENTITY_PK under the
// 32-byte SRV_VALUE in PERIOD_NUM.
void hs_build_hsdir_index(const ed25519_public_key_t *identity_pk,
                          const uint8_t *srv_value, uint64_t period_num,
                          uint8_t *hsdir_index_out);
// A new 32-byte value (vek_free): the current (previous) shared-random
// value of NS (null: the reasonably live consensus), or the disaster value
// of TIME_PERIOD_NUM when it has none.
uint8_t *hs_get_current_srv(uint64_t time_period_num, const networkstatus_t *ns);
uint8_t *hs_get_previous_srv(uint64_t time_period_num,
                             const networkstatus_t *ns);
// Appends to RESPONSIBLE_DIRS (borrowed routerstatus_t) the directories
// responsible for BLINDED_PK in TIME_PERIOD_NUM, ordered by the fetch
// position when FOR_FETCHING, else by the second or first store position.
// Without a live consensus or eligible directory: a warning, nothing added.
void hs_get_responsible_hsdirs(const ed25519_public_key_t *blinded_pk,
                               uint64_t time_period_num,
                               int use_second_hsdir_index, int for_fetching,
                               smartlist_t *responsible_dirs);
// Picks one of RESPONSIBLE_DIRS (emptied) to fetch REQ_KEY_STR from and
// records the request, or returns null; *IS_RATE_LIMITED_OUT (may be null)
// tells whether every one was asked within the requery period.
routerstatus_t *hs_pick_hsdir(smartlist_t *responsible_dirs,
                              const char *req_key_str,
                              bool *is_rate_limited_out);

// ---- Last request to each directory, per key -----------------------------------

// Seconds before a directory is asked again for the same key: 5 with
// TestingVekNetwork, else 900.
time_t hs_hsdir_requery_period(const or_options_t *options);
// With SET, records NOW as the last request to HS_DIR for REQ_KEY_STR and
// returns it; else the recorded time, or 0.
time_t hs_lookup_last_hid_serv_request(const routerstatus_t *hs_dir,
                                       const char *req_key_str, time_t now,
                                       int set);
// Drops the requests older than the requery period before NOW.
void hs_clean_last_hid_serv_requests(time_t now);
// Drops every request for REQ_KEY_STR, to any directory.
void hs_purge_hid_serv_from_last_hid_serv_requests(const char *req_key_str);
// Frees the whole table.
void hs_purge_last_hid_serv_requests(void);

// ---- Port mappings and service streams -----------------------------------------

// One HiddenServicePort mapping. Freed with hs_port_config_free_ as one
// block: UNIX_ADDR lives in the same allocation.
struct hs_port_config_t {
  uint16_t virtual_port;  // what a client asks for, 1..65535
  unsigned is_unix_addr : 1;
  uint16_t real_port;     // TCP target port
  vek_addr_t real_addr;   // TCP target address
  char unix_addr[];       // socket path; empty for a TCP target
};

// The mapping STRING with items split on SEP ("virtual [target]"), or null
// with a new message in *ERR_MSG_OUT (discarded when that is null).
hs_port_config_t *hs_parse_port_config(const char *string, const char *sep,
                                       char **err_msg_out);
void hs_port_config_free_(hs_port_config_t *p);  // accepts null
inline void hs_port_config_free(hs_port_config_t *&p) {
  hs_port_config_free_(p);
  p = nullptr;
}
// Points the service-side stream CONN at a target of one of the PORTS
// (hs_port_config_t) matching its port, chosen at random; records the
// virtual port in its identifier. 0, or -1 (nothing changed) without one.
int hs_set_conn_addr_port(const smartlist_t *ports, edge_connection_t *conn);
// 1 when a virtual port of PORTS is in LongLivedPorts, else 0.
int hs_service_requires_uptime_circ(const smartlist_t *ports);
// Checks (and with CREATE makes or repairs) the service directory PATH
// owned by USERNAME (null: this process's user). 0 or -1.
int hs_check_service_private_dir(const char *username, const char *path,
                                 unsigned dir_group_readable, unsigned create);
// New string DIRECTORY "/" FILENAME.
char *hs_path_from_filename(const char *directory, const char *filename);
// How often a service retries a failed rendezvous circuit: consensus
// parameter "hs_service_max_rdv_failures".
int hs_get_service_max_rend_failures(void);
// Counts a stream attached to (detached from) the service rendezvous
// circuit CIRC; a circuit without an identifier is a bug report.
void hs_inc_rdv_stream_counter(origin_circuit_t *circ);
void hs_dec_rdv_stream_counter(origin_circuit_t *circ);

// ---- Link specifiers ------------------------------------------------------------

// An independent copy of SRC, or null (bug report).
link_specifier_t *link_specifier_dup(const link_specifier_t *src);
// New extend information for an introduction or rendezvous point given by
// LSPECS (link_specifier_t) and its ONION_KEY, or null: no RSA identity,
// no usable or an unreachable address, a private one, an empty list. The
// first IPv4 specifier gives the address, or with DIRECT_CONN the address
// this client may reach directly.
extend_info_t *hs_get_extend_info_from_lspecs(
    const smartlist_t *lspecs, const curve25519_public_key_t *onion_key,
    int direct_conn);
