// The DNS port: answering DNS requests from applications through
// circuits. Main thread only.
//
// Not built yet: requests are not read; a DNS listener's UDP socket stays
// open and unanswered, and holds no server state to release.
#pragma once

#include <cstddef>
#include <cstdint>

struct connection_t;
struct entry_connection_t;

// Starts serving DNS requests on the UDP socket of the DNS listener CONN.
// Now: nothing is served.
void dnsserv_configure_listener(connection_t *conn);
// Releases what serving CONN held, before the listener is closed. Now:
// nothing is held.
void dnsserv_close_listener(connection_t *conn);

// ---- Client streams ----
// Answers CONN's pending DNS-port request with the answer of ANSWER_TYPE
// (ANSWER_LEN bytes of ANSWER) and TTL. Now: no request is ever pending;
// nothing to answer.
void dnsserv_resolved(entry_connection_t *conn, int answer_type,
                      size_t answer_len, const uint8_t *answer, int ttl);
