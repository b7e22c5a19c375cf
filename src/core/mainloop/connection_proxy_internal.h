// The SOCKS 5 messages that follow the proxy's answers, shared by the
// code that sends the first message and the code that reads the answers.
// Main thread only.
#pragma once

struct connection_t;

// Queues the CONNECT request for CONN's destination (IPv4 or IPv6; any
// other family is a fatal assertion) and moves to
// PROXY_SOCKS5_WANT_CONNECT_OK.
void connection_send_socks5_connect(connection_t *conn);
// Queues the user name and password request, from the bridge's SOCKS
// arguments for a pluggable transport, else from Socks5ProxyUsername and
// Socks5ProxyPassword, and moves to PROXY_SOCKS5_WANT_AUTH_RFC1929_OK.
// Returns 0, or -1 (logged) when there are no credentials to send.
int connection_send_socks5_auth(connection_t *conn);
