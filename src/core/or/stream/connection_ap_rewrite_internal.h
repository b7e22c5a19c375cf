// The checks of a rewritten client request shared by the files of the
// rewrite-and-attach decision. Main thread only.
#pragma once

struct crypt_path_t;
struct entry_connection_t;
struct origin_circuit_t;

// Hands the stream CONN to an onion service (its address is the 56-letter
// label) to the onion-service client: waits for the descriptor, or is
// refused (CIRC: a circuit the caller chose). 0 handled, -1 closed.
int connection_ap_handle_onion(entry_connection_t *conn,
                               origin_circuit_t *circ);
// The checks of a CONNECT to a normal or exit host name before it waits
// for a circuit (CIRC: a circuit the caller chose): refused ports and
// addresses, address families, exit enclaves, plaintext ports. 0 to go
// on, -1 when the stream was closed.
int connection_ap_check_connect(entry_connection_t *conn,
                                const origin_circuit_t *circ);
