// OR connections: the link protocol's connections between relays and
// from clients to relays, each paired with a TLS channel. Main thread
// only.
//
// Not built yet: the link protocol (TLS handshake, cells, channels). What
// exists is what the connection code calls: closing marks the connection
// (there is no channel to tell), and a connection carries no circuits.
#pragma once

struct or_connection_t;

// Closing: mark CONN for close (held open to flush its output when
// FLUSH) and close its channel for an error.
void connection_or_close_for_error(or_connection_t *conn, int flush);

// Circuits on CONN's channel; 0 without a channel.
int connection_or_get_num_circuits(const or_connection_t *conn);
