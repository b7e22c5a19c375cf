// The DNS port: DNS queries from local applications, resolved through
// circuits. libevent's DNS server reads each query on the DNS listener's
// UDP socket; its one supported question (class IN, type A, AAAA or PTR)
// becomes a resolve-only client stream, and the stream's result becomes
// the reply. Every request is answered exactly once: at once when it is
// refused, malformed or unsupported, else by dnsserv_resolved, or by
// dnsserv_reject_request when its stream closes first. The controller's
// RESOLVE uses the same streams, answered with events instead. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct connection_t;
struct control_connection_t;
struct entry_connection_t;

// Starts serving DNS requests on the socket of the DNS listener CONN (the
// server gets a duplicate of the socket, closed when the server goes).
void dnsserv_configure_listener(connection_t *conn);
// Stops serving on the DNS listener CONN, before it is closed.
void dnsserv_close_listener(connection_t *conn);

// Answers CONN's pending DNS-port request (if any) with ANSWER_LEN bytes
// of ANSWER of ANSWER_TYPE (RESOLVED_TYPE_*), valid for TTL seconds (less
// than 60, the -1 of local and error answers among them, is sent as 60).
void dnsserv_resolved(entry_connection_t *conn, int answer_type,
                      size_t answer_len, const uint8_t *answer, int ttl);
// Answers CONN's pending DNS-port request (if any) with server failure.
void dnsserv_reject_request(entry_connection_t *conn);
// Starts the controller CONTROL_CONN's lookup of NAME (a reverse lookup
// when REVERSE), answered later with an address-map event. 0, or -1 when
// the stream could not be registered.
int dnsserv_launch_request(const char *name, int reverse,
                           control_connection_t *control_conn);
