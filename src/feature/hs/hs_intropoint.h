// The introduction point on relays: a service's circuit becomes an
// introduction point on a verified ESTABLISH_INTRO, and INTRODUCE1 cells
// from clients naming its authentication key pass to it unchanged as
// INTRODUCE2, limited per service circuit by the INTRODUCE2 bucket
// (hs_dos.h). Also the introduction-point record that services and
// descriptors share. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct or_circuit_t;
struct smartlist_t;
struct vek_cert_t;

// What every introduction point record holds: how to reach the relay and
// the certificate of its authentication key.
struct hs_intropoint_t {
  smartlist_t *link_specifiers;  // link_specifier_t, owned; may be null
  vek_cert_t *auth_key_cert;     // owned; may be null
};

// Frees IP's certificate, link specifiers and list, and zeroes it; null
// is ignored.
void hs_intropoint_clear(hs_intropoint_t *ip);

// ESTABLISH_INTRO (LENGTH bytes REQUEST) on the relayed circuit CIRC: 0
// when CIRC became an introduction point, else -1 and CIRC is closed
// (unless it was already marked).
int hs_intro_received_establish_intro(or_circuit_t *circ,
                                      const uint8_t *request, size_t length);
// INTRODUCE1 on the client circuit CIRC: 0 when relayed to the service.
// Only a short cell or an unsuitable or reused circuit closes CIRC; any
// later failure is answered with a negative INTRODUCE_ACK.
int hs_intro_received_introduce1(or_circuit_t *circ, const uint8_t *request,
                                 size_t request_len);
// Whether CIRC may take ESTABLISH_INTRO: an unused relayed circuit that
// ends here and is not part of a multipath set (refusals are logged).
bool hs_intro_circuit_is_suitable_for_establish_intro(const or_circuit_t *circ);
// Sends an empty INTRO_ESTABLISHED on CIRC; 0, or -1 when the send failed.
int hs_intro_send_intro_established_cell(or_circuit_t *circ);
