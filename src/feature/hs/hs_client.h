// The client side of onion services: descriptors fetched, introduction and
// rendezvous state, client authorization. Main thread only.
//
// Not built yet: the client fetches no descriptor, builds no circuit and
// handles none of the cells arriving on its circuits (each returns -1); it
// keeps the table of recent requests to onion-service directories, the
// descriptor cache (hs_cache.h) and its client-authorization credentials.
#pragma once

#include <cstddef>
#include <cstdint>

#include "feature/hs/hs_descriptor.h"

struct edge_connection_t;
struct ed25519_public_key_t;
struct entry_connection_t;
struct extend_info_t;
struct origin_circuit_t;

// Forgets every descriptor, introduction point and connection attempt the
// client knows (NEWNYM), so that the next request starts afresh. Now:
// only the recent requests to onion-service directories are kept.
void hs_client_purge_state(void);
// Frees the client's state (exit): so far the table of recent requests
// to onion-service directories.
void hs_client_free_all(void);
// Directory information changed (pending onion-service fetches may go on
// now). Now: nothing is pending.
void hs_client_dir_info_changed(void);

// A client onion-service circuit (introduction or rendezvous) finished
// building. Now: the client builds none.
void hs_client_circuit_has_opened(origin_circuit_t *circ);
// A client onion-service circuit (with an identifier) is marked for close
// / is being freed. Now: the client keeps no state about its circuits;
// nothing.
void hs_client_circuit_cleanup_on_close(const origin_circuit_t *circ);
void hs_client_circuit_cleanup_on_free(const origin_circuit_t *circ);
// The extend info of a random usable introduction point of CONN's
// service, or null. Now: no descriptor is known; null.
extend_info_t *hs_client_get_random_intro_from_edge(
    const edge_connection_t *conn);
// Fetches the descriptor of the service IDENTITY_PK again. Now: nothing
// is fetched.
void hs_client_refetch_hsdesc(const ed25519_public_key_t *identity_pk);
// Sets up the introduction authentication key of INTRO_CIRC. 0, or
// negative on failure. Now: -1, no descriptor is known.
int hs_client_setup_intro_circ_auth_key(origin_circuit_t *intro_circ);
// Sends INTRODUCE1 on INTRO_CIRC for REND_CIRC: 0 sent, -1 try later, -2
// close the stream. Now: -2, no descriptor is known.
int hs_client_send_introduce1(origin_circuit_t *intro_circ,
                              origin_circuit_t *rend_circ);
// CONN reached its service: forget the service's failed attempts. Now:
// none are kept.
void hs_client_note_connection_attempt_succeeded(
    const edge_connection_t *conn);

struct dir_connection_t;
// The answer (STATUS_CODE, REASON, BODY) to the descriptor fetch of CONN.
// Now: the client keeps no descriptor; nothing.
void hs_client_dir_fetch_done(dir_connection_t *conn, const char *reason,
                              const char *body, const int status_code);

// ---- Descriptors and client authorization -------------------------------------

struct digest256map_t;
struct or_options_t;

// Decodes DESC_STR of the service SERVICE_IDENTITY_PK for the current time
// period, with the client's credential for it when there is one, and
// checks the signing-key certificate against the computed blinded key.
hs_desc_decode_status_t hs_client_decode_descriptor(
    const char *desc_str, const ed25519_public_key_t *service_identity_pk,
    hs_descriptor_t **desc_out);
// Closes every client intro circuit built from DESC. Now: the client
// builds no intro circuit; nothing.
void hs_client_close_intro_circuits_from_desc(const hs_descriptor_t *desc);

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

// RENDEZVOUS2 (PAYLOAD_LEN bytes PAYLOAD) on the rendezvous circuit CIRC:
// 0 when the end-to-end hop is set up, else -1.
int hs_client_receive_rendezvous2(origin_circuit_t *circ,
                                  const uint8_t *payload, size_t payload_len);
// RENDEZVOUS_ESTABLISHED on CIRC: 0 when the rendezvous point waits.
int hs_client_receive_rendezvous_acked(origin_circuit_t *circ,
                                       const uint8_t *payload,
                                       size_t payload_len);
// INTRODUCE_ACK on the introduction circuit CIRC: 0 when understood.
int hs_client_receive_introduce_ack(origin_circuit_t *circ,
                                    const uint8_t *payload,
                                    size_t payload_len);
