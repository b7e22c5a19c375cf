// Pluggable transports: the registry of client transports (name, proxy
// address, SOCKS kind) and the managed transport proxies of clients and
// servers. The registry owns its transports; lookups hand out borrowed
// pointers valid until the next sweep or pt_free_all. Every options
// change brackets the transport lines with the mark and sweep calls.
//
// Launching managed proxies is not built yet: no managed proxy is ever
// kept, so the proxy-list calls have nothing to do. Main thread only.
#pragma once

#include <cstdint>

#include "lib/net/address.h"

// One registered transport.
struct transport_t {
  int proxy_kind;        // 2 SOCKS4, 3 SOCKS5; 0 for server transports
  char *name;            // owned; a C identifier
  vek_addr_t addr;       // where the proxy listens
  uint16_t port;
  unsigned to_remove : 1;  // marked during a reload
};

// ---- The registry (transports.cc) ----
// Marks every transport for removal (start of a reload).
void mark_transport_list(void);
// Frees every transport still marked (end of a reload); order is not kept.
void sweep_transport_list(void);
// The transport called NAME (exact, required), or null. Borrowed.
const transport_t *transport_get_by_name(const char *name);
// Frees the registry and every managed proxy (exit).
void pt_free_all(void);

// ---- Managed proxies ----
// Marks the managed proxies before the transport lines are read again.
// Now: no managed proxy exists, nothing to do.
void pt_prepare_proxy_list_for_config_read(void);
// Drops the managed proxies the new lines no longer mention. Now: nothing.
void sweep_proxy_list(void);
// True while a managed proxy still has to be launched or configured.
// Now: always false.
bool pt_proxies_configuration_pending(void);
// Launches or configures the pending managed proxies. Now: nothing.
void pt_configure_remaining_proxies(void);
// Rewrites the "bridgelines" file from the server transports of the
// managed proxies. Without managed proxies (always, now) there is nothing
// to write.
void pt_update_bridge_lines(void);

// The "address:port" that ServerTransportListenAddr configures for the
// transport NAME (a new string), or null when none is configured.
char *pt_get_bindaddr_from_config(const char *transport);

// ---- Configured transports (transports_config.cc, pt_socks_args.cc) ----
struct smartlist_t;

// True when a configured bridge uses the transport NAME (exact match).
bool transport_is_needed(const char *name);
// Registers a managed proxy for the transports in TRANSPORT_LIST (of
// strings, borrowed) run as PROXY_ARGV (null-terminated; taken over, freed
// here). This build cannot launch managed proxies yet: it says so and
// frees PROXY_ARGV.
void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv,
                        int is_server);
// Registers the external client proxy of transport NAME at ADDR:PORT
// speaking SOCKS_VER (2 SOCKS4, 3 SOCKS5). A transport of that name at
// the same place is kept (and no longer marked); one marked for removal
// elsewhere is replaced; one not marked elsewhere wins and the new one is
// skipped with a notice (-1). Else 0.
int transport_add_from_config(const vek_addr_t *addr, uint16_t port,
                              const char *name, int socks_ver);

// A new copy of STRING with a backslash before every character of CHARS.
char *vek_escape_str_for_pt_args(const char *string, const char *chars);
// The SOCKS argument string handed to a transport proxy: every "k=v" of
// SOCKS_ARGS (a non-empty list of strings) with ";" and "\" escaped,
// joined by ";". New string.
char *pt_stringify_socks_args(const smartlist_t *socks_args);
// The SOCKS argument text (new) to send to the proxy of the bridge at
// ADDR:PORT, or null when it has no SOCKS arguments.
char *pt_get_socks_args_for_proxy_addrport(const vek_addr_t *addr,
                                           uint16_t port);

// The extra-info document's "transport" lines of the server transports
// (a new string), or null when there is none. Now: no managed proxy is
// launched, so none.
char *pt_get_extra_info_descriptor_string(void);
