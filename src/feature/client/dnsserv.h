// The DNS port: DNS requests answered through circuits. Main thread only.
//
// Not built yet: the DNS server; a DNS listener holds no server state, so
// there is nothing to release.
#pragma once

struct connection_t;

// Releases the DNS-server state of the DNS listener CONN.
void dnsserv_close_listener(connection_t *conn);
