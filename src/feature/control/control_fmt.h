// How circuits, streams and OR connections are described to controllers,
// the same in GETINFO status lists and in the CIRC, CIRC_MINOR, STREAM and
// ORCONN events. Main thread only.
#pragma once

#include <cstddef>

struct entry_connection_t;
struct or_connection_t;
struct origin_circuit_t;

// CONN's target: "address:port", with ".NICK.exit" after the address for
// a chosen exit, else ".onion" for an onion service. 0, or -1 without a
// SOCKS request or when it does not fit in LEN bytes.
int write_stream_target_to_buf(const entry_connection_t *conn, char *buf,
                               size_t len);
// CONN's peer: its verbose name when the node list knows it, "address:port"
// while its identity is unknown, else "$" and 40 hex digits. LEN must be
// more than 61 (fatal).
void orconn_target_get_name(char *buf, size_t len,
                            const or_connection_t *conn);
// CIRC's description: its path, BUILD_FLAGS, PURPOSE, HS_STATE,
// TIME_CREATED and SOCKS credentials, space-separated. A new string.
char *circuit_describe_status_for_controller(const origin_circuit_t *circ);
// CONN's extra fields (SOCKS credentials, CLIENT_PROTOCOL, NYM_EPOCH,
// SESSION_GROUP, ISO_FIELDS). A new string.
char *entry_connection_describe_status_for_controller(
    const entry_connection_t *conn);
// The verbose name of the relay with the 20-byte ID_DIGEST, in a buffer
// that the next call overwrites.
const char *node_describe_longname_by_id(const char *id_digest);
