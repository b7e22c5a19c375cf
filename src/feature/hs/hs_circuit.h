// Onion-service circuits. On the service side: circuits to introduction
// points (ESTABLISH_INTRO when they open, INTRO_ESTABLISHED), the answer
// to each INTRODUCE2 (a circuit to the client's rendezvous point, relaunched
// within limits when it fails, RENDEZVOUS1 and the end-to-end hop). For
// clients: INTRODUCE1, ESTABLISH_RENDEZVOUS and the end-to-end hop on
// RENDEZVOUS2. And the hooks the circuit code calls when an onion-service
// circuit closes, is freed or changes purpose. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct crypt_path_t;
struct extend_info_t;
struct hs_desc_intro_point_t;
struct hs_pow_solution_t;
struct hs_service_descriptor_t;
struct hs_service_intro_point_t;
struct hs_service_t;
struct hs_subcredential_t;
struct origin_circuit_t;

// A rendezvous circuit must open within this many seconds of the INTRODUCE2
// that asked for it.
inline constexpr int HS_REND_CIRC_EXPIRY_SECONDS = 30;
// RENDEZVOUS1 bodies are padded with random bytes to this length, so that
// their size tells an observer nothing.
inline constexpr size_t HS_LEGACY_RENDEZVOUS_CELL_SIZE = 168;
// The deliver window of a new end-to-end hop.
inline constexpr int HS_E2E_HOP_DELIVER_WINDOW = 1000;

// ---- Service side ---------------------------------------------------------------

// Launches a circuit (purpose 16) to the introduction point IP of SERVICE,
// reached through EI; DIRECT (single onion services only) makes the first
// attempt a one-hop tunnel. The caller has counted the attempt in
// IP->circuit_retries. 0, or -1 when nothing was launched.
int hs_circ_launch_intro_point(hs_service_t *service,
                               const hs_service_intro_point_t *ip,
                               extend_info_t *ei, bool direct);
// The service's circuit to IP, pending (16) or established (17), or null.
origin_circuit_t *hs_circ_service_get_intro_circ(
    const hs_service_intro_point_t *ip);
// The same, only when established (17).
origin_circuit_t *hs_circ_service_get_established_intro_circ(
    const hs_service_intro_point_t *ip);
// CIRC to IP of DESC opened: sends ESTABLISH_INTRO. 0, or 1 when DESC has
// enough open introduction circuits already: CIRC became a general internal
// circuit and the caller drops IP.
int hs_circ_service_intro_has_opened(hs_service_t *service,
                                     hs_service_intro_point_t *ip,
                                     const hs_service_descriptor_t *desc,
                                     origin_circuit_t *circ);
// INTRO_ESTABLISHED (PAYLOAD_LEN bytes) on the pending CIRC to IP: CIRC
// becomes established (17). 0 or -1.
int hs_circ_handle_intro_established(const hs_service_t *service,
                                     const hs_service_intro_point_t *ip,
                                     origin_circuit_t *circ,
                                     const uint8_t *payload,
                                     size_t payload_len);
// INTRODUCE2 on CIRC through IP, decrypted with SUBCREDENTIAL (an instance
// of a load-balanced service tries all of its own): launches the rendezvous
// circuit. 0, or -1 when the cell is refused (counted by reason).
int hs_circ_handle_introduce2(const hs_service_t *service,
                              const origin_circuit_t *circ,
                              hs_service_intro_point_t *ip,
                              const hs_subcredential_t *subcredential,
                              const uint8_t *payload, size_t payload_len);
// The rendezvous circuit CIRC (18) of SERVICE opened: sends RENDEZVOUS1
// and adds the end-to-end hop (19).
void hs_circ_service_rp_has_opened(const hs_service_t *service,
                                   origin_circuit_t *circ);
// The rendezvous circuit CIRC (18) failed: launches another to the same
// point unless its failures reached the limit or its time ran out.
void hs_circ_retry_service_rendezvous_point(const origin_circuit_t *circ);

// ---- Client side ----------------------------------------------------------------

// Sends INTRODUCE1 on INTRO_CIRC for REND_CIRC, to the descriptor's point
// IP, with SUBCREDENTIAL and POW_SOLUTION (may be null). 0, or -1 (a broken
// rendezvous circuit is closed).
int hs_circ_send_introduce1(origin_circuit_t *intro_circ,
                            origin_circuit_t *rend_circ,
                            const hs_desc_intro_point_t *ip,
                            const hs_subcredential_t *subcredential,
                            const hs_pow_solution_t *pow_solution);
// Sends ESTABLISH_RENDEZVOUS on CIRC (9) with a new cookie and client key
// pair kept in its identifier. 0 or -1.
int hs_circ_send_establish_rendezvous(origin_circuit_t *circ);
// Gives CIRC a new congestion-control state with SENDME_INC, for a
// single-onion path when IS_SINGLE_ONION.
void hs_circ_setup_congestion_control(origin_circuit_t *circ,
                                      uint8_t sendme_inc,
                                      bool is_single_onion);
// Adds to CIRC the end-to-end hop keyed from the rendezvous NTOR_KEY_SEED
// (SEED_LEN bytes), as the service (18 → 19) or the client (10 or 11 → 12).
// 0 or -1.
int hs_circuit_setup_e2e_rend_circ(origin_circuit_t *circ,
                                   const uint8_t *ntor_key_seed,
                                   size_t seed_len, bool is_service_side);
// A new open end-to-end hop keyed from NTOR_KEY_SEED (SEED_LEN bytes) for
// the service or the client side, not yet on any circuit; null on failure.
crypt_path_t *hs_circuit_new_e2e_hop(const uint8_t *ntor_key_seed,
                                     size_t seed_len, bool is_service_side);
// Whether the rendezvous circuit CIRC (10) was named in an INTRODUCE1.
bool hs_circ_is_rend_sent_in_intro1(const origin_circuit_t *circ);

// ---- Clean-up hooks of the circuit code -------------------------------------------

// CIRC was marked for close / is being freed / leaves the onion-service
// purposes (called before the change): the client or service learns of
// it, a failed rendezvous circuit is retried, and the circuit leaves the
// circuit map.
void hs_circ_cleanup_on_close(circuit_t *circ);
void hs_circ_cleanup_on_free(circuit_t *circ);
void hs_circ_cleanup_on_repurpose(circuit_t *circ);
