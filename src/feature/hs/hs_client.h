// The client side of onion services: descriptors fetched from the
// responsible onion-service directories and their answers, the choice of
// introduction points and the record of their failures, the introduction
// and rendezvous circuits with the cells arriving on them, client
// authorization, and the purge on NEWNYM. Streams learn why they failed
// through extended SOCKS 5 error codes. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "feature/hs/hs_descriptor.h"

struct dir_connection_t;
struct edge_connection_t;
struct ed25519_public_key_t;
struct entry_connection_t;
struct extend_info_t;
struct origin_circuit_t;
struct smartlist_t;

// The extended SOCKS 5 errors a client stream to an onion service gets (on
// ports with ExtendedErrors): why it failed. The malformed address (0xF6)
// is found before the client is asked.
inline constexpr uint8_t SOCKS5_HS_NOT_FOUND = 0xF0;  // no descriptor (404)
inline constexpr uint8_t SOCKS5_HS_INTRO_FAILED = 0xF2;  // no usable point
inline constexpr uint8_t SOCKS5_HS_REND_FAILED = 0xF3;  // rendezvous timeout
inline constexpr uint8_t SOCKS5_HS_MISSING_CLIENT_AUTH = 0xF4;
inline constexpr uint8_t SOCKS5_HS_BAD_CLIENT_AUTH = 0xF5;
inline constexpr uint8_t SOCKS5_HS_INTRO_TIMEDOUT = 0xF7;  // every point

// ---- Fetching descriptors --------------------------------------------------------

enum hs_client_fetch_status_t {
  HS_CLIENT_FETCH_LAUNCHED = 0,
  HS_CLIENT_FETCH_HAVE_DESC = 1,
  HS_CLIENT_FETCH_NO_HSDIRS = 2,
  HS_CLIENT_FETCH_NOT_ALLOWED = 3,
  HS_CLIENT_FETCH_MISSING_INFO = 4,
  HS_CLIENT_FETCH_PENDING = 5,
};

// Decides whether the descriptor of IDENTITY_PK must be fetched and
// launches the fetch. Not allowed, too little directory information, a
// usable cached descriptor and a fetch already pending each stop it; when
// no responsible directory is left to ask, the streams waiting for the
// descriptor are closed (RESOLVEFAILED) and the directories may be asked
// again by a later attempt.
hs_client_fetch_status_t hs_client_refetch_hsdesc(
    const ed25519_public_key_t *identity_pk);
// The controller's fetch of the descriptor of ONION_IDENTITY_PK: one
// fetch from each routerstatus_t of HSDIRS, or from one responsible
// directory when HSDIRS is null.
void hs_client_launch_v3_desc_fetch(
    const ed25519_public_key_t *onion_identity_pk, const smartlist_t *hsdirs);
// The answer (STATUS_CODE, REASON, BODY) to the descriptor fetch of CONN:
// stores the descriptor and moves its waiting streams on, or marks them
// with the reason they may fail; raises the controller's events.
void hs_client_dir_fetch_done(dir_connection_t *conn, const char *reason,
                              const char *body, const int status_code);
// Directory information changed: streams waiting for a descriptor try
// again from the main loop.
void hs_client_dir_info_changed(void);

// ---- Introduction points ---------------------------------------------------------

// 1 when DESC of SERVICE_PK has an introduction point without a failure
// record that rules it out, else 0.
int hs_client_any_intro_points_usable(const ed25519_public_key_t *service_pk,
                                      const hs_descriptor_t *desc);
// New extend info of a random usable introduction point of CONN's
// service (one in ExcludeNodes only when nothing else is left and
// StrictNodes is off), or null.
extend_info_t *hs_client_get_random_intro_from_edge(
    const edge_connection_t *conn);
// Gives the launched INTRO_CIRC the authentication key of the descriptor's
// introduction point it goes to. 0, or -1 (the circuit is closed).
int hs_client_setup_intro_circ_auth_key(origin_circuit_t *intro_circ);
// Extends the refused intro circuit CIRC to another introduction point
// while it has RELAY_EARLY cells left (else it is closed, 0). 0, or -1
// (no point left, or the extension failed).
int hs_client_reextend_intro_circuit(origin_circuit_t *circ);
// Closes every client intro circuit built to an introduction point of
// DESC (a replaced or removed descriptor).
void hs_client_close_intro_circuits_from_desc(const hs_descriptor_t *desc);

// ---- Circuits ---------------------------------------------------------------------

// A client intro circuit (6) or rendezvous circuit (9) finished building.
void hs_client_circuit_has_opened(origin_circuit_t *circ);
// Sends INTRODUCE1 on INTRO_CIRC for REND_CIRC: 0 sent, -1 try later, -2
// close the stream.
int hs_client_send_introduce1(origin_circuit_t *intro_circ,
                              origin_circuit_t *rend_circ);
// A client onion-service circuit (with an identifier) is marked for close
// / is being freed: a rendezvous timeout is told to its streams, a failed
// intro circuit is noted against its introduction point.
void hs_client_circuit_cleanup_on_close(const origin_circuit_t *circ);
void hs_client_circuit_cleanup_on_free(const origin_circuit_t *circ);
// CONN reached its service: the directories may be asked again.
void hs_client_note_connection_attempt_succeeded(
    const edge_connection_t *conn);

// ---- State ------------------------------------------------------------------------

// Forgets every pending fetch, failure record, cached descriptor, recent
// directory request and non-permanent credential (NEWNYM).
void hs_client_purge_state(void);
// Frees the client's state (exit).
void hs_client_free_all(void);

// ---- Descriptors and client authorization -------------------------------------

struct digest256map_t;
struct or_options_t;

// Decodes DESC_STR of the service SERVICE_IDENTITY_PK for the current time
// period, with the client's credential for it when there is one, and
// checks the signing-key certificate against the computed blinded key.
hs_desc_decode_status_t hs_client_decode_descriptor(
    const char *desc_str, const ed25519_public_key_t *service_identity_pk,
    hs_descriptor_t **desc_out);

// One client-authorization credential: the X25519 key that opens a
// service's descriptors. Wiped when freed.
inline constexpr unsigned CLIENT_AUTH_FLAG_IS_PERMANENT = 1u << 0;
struct hs_client_service_authorization_t {
  curve25519_secret_key_t enc_seckey;
  char onion_address[HS_SERVICE_ADDR_BUFLEN];
  char *client_name;  // owned, may be null
  unsigned flags;
};
void client_service_authorization_free_(
    hs_client_service_authorization_t *creds);
inline void client_service_authorization_free(
    hs_client_service_authorization_t *&creds) {
  client_service_authorization_free_(creds);
  creds = nullptr;
}

enum hs_client_register_auth_status_t {
  REGISTER_SUCCESS = 0,
  REGISTER_SUCCESS_ALREADY_EXISTS = 1,
  REGISTER_SUCCESS_AND_DECRYPTED = 2,
  REGISTER_FAIL_BAD_ADDRESS = 3,
  REGISTER_FAIL_PERMANENT_STORAGE = 4,
};
enum hs_client_removal_auth_status_t {
  REMOVAL_SUCCESS = 0,
  REMOVAL_SUCCESS_NOT_FOUND = 1,
  REMOVAL_BAD_ADDRESS = 2,
};

// Takes CREDS in every case; a permanent one is written to its file in
// ClientOnionAuthDir first.
hs_client_register_auth_status_t hs_client_register_auth_credentials(
    hs_client_service_authorization_t *creds);
// Forgets the credential of ONION_ADDRESS (deleting its file when it is
// permanent) and the service's cached descriptor.
hs_client_removal_auth_status_t hs_client_remove_auth_credentials(
    const char *onion_address);
// The credentials by service identity key (may be null before the first
// load), for lookups and listing.
digest256map_t *get_hs_client_auths_map(void);
// Loads the credential files of OPTIONS' ClientOnionAuthDir into a new
// map, which replaces the current one unless VALIDATE_ONLY. 0 or -1 (a
// duplicate service or an unusable directory; the old map stays).
int hs_config_client_authorization(const or_options_t *options,
                                   int validate_only);
// Drops the credentials without the permanent flag (NEWNYM); frees the
// whole map (exit).
void hs_client_purge_ephemeral_auths(void);
void hs_client_free_auths(void);
// One credential from the text of a credential file, or null.
hs_client_service_authorization_t *hs_client_parse_auth_file_content(
    const char *content);
// ---- Cells arriving on a client's circuits -------------------------------------

// Each returns 0 when the cell was accepted; otherwise CIRC is closed
// (VEKPROTOCOL for a cell it must not get) and the result is -1.
// RENDEZVOUS2 (PAYLOAD_LEN bytes PAYLOAD) on the rendezvous circuit CIRC
// (10 or 11): the MAC is checked and the end-to-end hop set up.
int hs_client_receive_rendezvous2(origin_circuit_t *circ,
                                  const uint8_t *payload, size_t payload_len);
// RENDEZVOUS_ESTABLISHED on CIRC (9, after ESTABLISH_RENDEZVOUS): the
// rendezvous point waits (10) and streams may use it.
int hs_client_receive_rendezvous_acked(origin_circuit_t *circ,
                                       const uint8_t *payload,
                                       size_t payload_len);
// INTRODUCE_ACK on the introduction circuit CIRC (7): success moves the
// rendezvous circuit on (11); a refusal moves CIRC to another point (0)
// or, with none left, closes both circuits (-1).
int hs_client_receive_introduce_ack(origin_circuit_t *circ,
                                    const uint8_t *payload,
                                    size_t payload_len);
