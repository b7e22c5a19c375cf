// Pluggable transports: managed transport proxies of clients and servers.
// Main thread only. So far only the configured listening address of a
// server transport is answered.
#pragma once

#include <cstdint>

// The "address:port" that ServerTransportListenAddr configures for the
// transport NAME (a new string), or null when none is configured.
char *pt_get_bindaddr_from_config(const char *transport);

// ---- Configured transports (transports_config.cc, pt_socks_args.cc) ----
struct smartlist_t;
struct vek_addr_t;

// True when a configured bridge uses the transport NAME. No bridge list
// exists in this build yet: always false.
bool transport_is_needed(const char *name);
// Registers a managed proxy for the transports in TRANSPORT_LIST (of
// strings, borrowed) run as PROXY_ARGV (null-terminated; taken over, freed
// here). This build cannot launch managed proxies yet: it says so and
// frees PROXY_ARGV.
void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv,
                        int is_server);
// Registers the external client proxy of transport NAME at ADDR:PORT
// speaking SOCKS_VER (2 SOCKS4, 3 SOCKS5). 0 or -1. This build keeps no
// transport registry yet: logs it and returns 0.
int transport_add_from_config(const vek_addr_t *addr, uint16_t port,
                              const char *name, int socks_ver);

// A new copy of STRING with a backslash before every character of CHARS.
char *vek_escape_str_for_pt_args(const char *string, const char *chars);
// The SOCKS argument string handed to a transport proxy: every "k=v" of
// SOCKS_ARGS (a non-empty list of strings) with ";" and "\" escaped,
// joined by ";". New string.
char *pt_stringify_socks_args(const smartlist_t *socks_args);
