// The client front ends: reading what an application asked for on a
// SOCKS, NATD or HTTP CONNECT port (the transparent port's destination is
// looked up at accept, core/or/stream/connection_edge.h), and every final answer
// an application gets: SOCKS 4 and 5 replies, HTTP CONNECT status
// responses, answers to resolve requests. Each client stream gets exactly
// one (NATD and transparent streams none). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/relay/relay_msg_st.h"

struct entry_connection_t;
struct vek_addr_t;


// Reads the request of a stream in state "waiting for socks info" /
// "waiting for natd dest info" / waiting for its HTTP CONNECT request; a
// complete one goes on to be attached. 0, or -1 when the stream was
// closed.
int connection_ap_handshake_process_socks(entry_connection_t *conn);
int connection_ap_process_natd(entry_connection_t *conn);
int connection_ap_process_http_connect(entry_connection_t *conn);

// Whether the Proxy-Authorization VALUE of an HTTP CONNECT request is in
// the legacy form: anything but Basic credentials whose user is "vek".
bool using_old_proxy_auth(const char *value);

// The final answer of a CONNECT stream that ended (or opened) with
// ENDREASON: REPLY (REPLYLEN bytes) when given, else the reply the
// stream's protocol uses. A second call sends nothing.
void connection_ap_handshake_socks_reply(entry_connection_t *conn,
                                         const char *reply, size_t replylen,
                                         int endreason);
// The final answer of a resolve: ANSWER_LEN bytes of ANSWER of
// ANSWER_TYPE (RESOLVED_TYPE_*), valid for TTL seconds (negative: not to
// be cached).
void connection_ap_handshake_socks_resolved(entry_connection_t *conn,
                                            int answer_type,
                                            size_t answer_len,
                                            const uint8_t *answer, int ttl);
// The same for the address ANSWER.
void connection_ap_handshake_socks_resolved_addr(entry_connection_t *conn,
                                                 const vek_addr_t *answer,
                                                 int ttl);
