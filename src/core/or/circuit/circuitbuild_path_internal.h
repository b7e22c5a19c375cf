// Path selection's inner choices, shared by its files and tests. Main
// thread only.
#pragma once

#include <cstdint>

struct cpath_build_state_t;
struct crypt_path_t;
struct entry_connection_t;
struct node_t;
struct origin_circuit_t;

// The exit for a new circuit of PURPOSE planned by STATE; null when none
// suits (after the warning that says why).
const node_t *choose_good_exit_server(origin_circuit_t *circ, uint8_t purpose,
                                      cpath_build_state_t *state);
// The general exit choice under the node-selection FLAGS: the exits that
// can carry the most pending streams, weighted by exit bandwidth.
const node_t *choose_good_exit_server_general(int flags);
// The middle hop number CUR_LEN + 1 of CIRC, whose path starts at HEAD.
const node_t *choose_good_middle_server(origin_circuit_t *circ,
                                        uint8_t purpose,
                                        cpath_build_state_t *state,
                                        crypt_path_t *head, int cur_len);
// Whether CONN is a client stream waiting for a circuit that no two
// circuits can carry yet.
bool stream_waits_for_exit(const entry_connection_t *conn);
