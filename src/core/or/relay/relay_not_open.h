// Replies to client streams that are not open yet: END before CONNECTED
// (with retries on another circuit), CONNECTED, and RESOLVED with its
// parser. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/or/relay/relay_msg_st.h"
#include "lib/net/address.h"

struct crypt_path_t;
struct edge_connection_t;
struct entry_connection_t;
struct node_t;
struct origin_circuit_t;
struct relay_msg_t;

// Reply code for a resolve that found no answer of a usable kind.
inline constexpr int RESOLVED_TYPE_NOERROR = 0x1F2;

// One answer of a RESOLVED: an address (null for a host name) or a name.
struct address_ttl_t {
  vek_addr_t addr;
  std::string hostname;  // empty for address answers
  int ttl;
};

// Parses MSG's RESOLVED body into ANSWERS (replaced). *ERRCODE_OUT is the
// last error type seen (0xF0 or 0xF1) when no answer was parsed, else 0.
// 0, or -1 for a malformed body (ANSWERS is then empty).
int resolved_cell_parse(const relay_msg_t *msg,
                        std::vector<address_ttl_t> *answers,
                        int *errcode_out);
// A RESOLVED for CONN, which waits for it: answers the application and
// closes the stream. 0.
int connection_edge_process_resolved_cell(edge_connection_t *conn,
                                          const relay_msg_t *msg);
// Answers CONN's application from ANSWERS, or with ERROR_CODE (0xF0 or
// 0xF1) when not 0.
void connection_ap_handshake_socks_got_resolved_cell(
    entry_connection_t *conn, int error_code,
    const std::vector<address_ttl_t> &answers);
// An END arrived on CIRC (from LAYER_HINT) for CONN before CONNECTED:
// retries on another circuit where that may help, else closes CONN. 0, or
// -1 when CIRC must close.
int connection_ap_process_end_not_open(const relay_msg_t *msg,
                                       origin_circuit_t *circ,
                                       entry_connection_t *conn,
                                       crypt_path_t *layer_hint);
// The remap step: CONN's request now names ADDRESS; controllers hear of
// it with SOURCE (REMAP_STREAM_SOURCE_*).
void connection_ap_remap_address(entry_connection_t *conn,
                                 const char *address, int source);
// The exit EXIT_NODE (may be null) of CIRC refused CONN under its exit
// policy, for ADDR (null when the END named none): stops using an exit
// that is stricter than its published policy, and keeps CIRC from taking
// ADDR again.
void adjust_exit_policy_from_exitpolicy_failure(origin_circuit_t *circ,
                                                entry_connection_t *conn,
                                                node_t *exit_node,
                                                const vek_addr_t *addr);
