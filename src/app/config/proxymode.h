// Whether this process acts as a client proxy: some configured listener
// takes application traffic (SOCKS, transparent proxy, NATD or DNS). The
// NEWNYM handling asks it. Main thread only (reads the configured ports).
#pragma once

struct or_options_t;

// True when at least one configured listener is a SOCKS, transparent-proxy,
// NATD or DNS listener; HTTP-tunnel, metrics, control, OR, directory and
// extended-OR listeners do not count. The configured ports are those the
// options last acted on installed (OPTIONS is the object they came from).
bool proxy_mode(const or_options_t *options);
