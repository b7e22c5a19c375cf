// The client side of onion services: descriptors fetched, introduction and
// rendezvous state, client authorization. Main thread only.
//
// Not built yet: the client keeps no onion-service state but the table of
// recent requests to onion-service directories.
#pragma once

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

// ---- Cells arriving on a client's circuits -------------------------------------
// Not built yet: the client's handling of these cells; each returns -1.
#include <cstddef>
#include <cstdint>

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
