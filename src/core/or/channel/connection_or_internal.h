// What the OR-connection files share among themselves and with their
// tests. Main thread only.
#pragma once

struct ed25519_public_key_t;
struct or_connection_t;

// Whether a connect like CONN's (same identity, address and port) failed
// in the last minute; purges old failures once a minute first.
bool connection_or_failed_recently(const or_connection_t *conn);
// Recomputes CONN's canonical status and peer nickname from the node
// list.
void connection_or_check_canonicity(or_connection_t *conn, int started_here);
// Sizes CONN's buckets for its peer, refilled when RESET.
void connection_or_update_token_bucket(or_connection_t *conn, bool reset);
// Whether KEY is given and not all zero (an Ed25519 identity is known).
bool connection_or_ed_key_is_set(const ed25519_public_key_t *key);
