// Pluggable transports: the registry of client transports (name, proxy
// address, SOCKS kind) and the managed transport proxies of clients and
// servers, child processes that announce their transports over a line
// protocol on their standard output. The registry owns its transports;
// lookups hand out borrowed pointers valid until the next sweep or
// pt_free_all. Every options change brackets the transport lines with the
// mark and sweep calls. No managed proxy outlives pt_free_all. Main
// thread only.
#pragma once

#include <cstdint>

#include "lib/net/address.h"

struct smartlist_t;

// One registered transport.
struct transport_t {
  int proxy_kind;        // 2 SOCKS4, 3 SOCKS5; 0 for server transports
  char *name;            // owned; a C identifier
  vek_addr_t addr;       // where the proxy (client) or transport (server)
  uint16_t port;         //   listens
  unsigned to_remove : 1;  // marked during a reload
  char *published_args;  // owned, may be null: "ARGS:" of a server method
};

// ---- The registry (transports.cc) ----
// Marks every transport for removal (start of a reload).
void mark_transport_list(void);
// Frees every transport still marked (end of a reload); order is not kept.
void sweep_transport_list(void);
// The transport called NAME (exact, required), or null. Borrowed.
const transport_t *transport_get_by_name(const char *name);
// Registers T: 0 added (the registry owns it now), 1 the same transport
// already listens there (kept and unmarked; T stays the caller's), -1
// another transport of that name not marked for removal wins (T stays
// the caller's). One marked for removal elsewhere is replaced.
int transport_add(transport_t *t);
// Sets (TO_REMOVE true) or clears the removal mark of the transport
// called NAME, when one is registered.
void transport_set_to_remove(const char *name, bool to_remove);
// A new transport (name copied); free with transport_free_.
transport_t *transport_new(const vek_addr_t *addr, uint16_t port,
                           const char *name, int proxy_kind,
                           const char *published_args);
void transport_free_(transport_t *t);  // accepts null
// Frees the registry and every managed proxy, terminating their processes
// (exit).
void pt_free_all(void);

// ---- Managed proxies (managed_proxy.cc) ----
// Registers a managed proxy for the transports in TRANSPORT_LIST (of
// strings, borrowed) run as PROXY_ARGV (null-terminated; taken over). A
// proxy of the same command line and side is kept and asked for the new
// names too; else a new proxy waits to be launched.
void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv,
                        int is_server);
// Before the transport lines are read again: proxies not yet configured
// are ended; configured ones are marked to be confirmed by the new lines.
void pt_prepare_proxy_list_for_config_read(void);
// After the lines were read: ends every proxy the new lines no longer
// mention.
void sweep_proxy_list(void);
// True while a managed proxy still has to be launched or configured.
bool pt_proxies_configuration_pending(void);
// Launches or restarts the proxies that need it (each launch runs one
// second later) and checks the kept ones.
void pt_configure_remaining_proxies(void);
// True when some managed proxy is to launch a transport called NAME
// (without case).
bool managed_proxy_has_transport(const char *name);
// For every configured server proxy, one new "PORT:PORT" string per
// transport; null when there is no such proxy. The caller frees the list
// and its strings.
smartlist_t *get_transport_proxy_ports(void);

// ---- Published text (pt_published.cc) ----
// Rewrites the "bridgelines" file from the server transports of the
// managed proxies (only when the relay identity key is set and the text
// changed).
void pt_update_bridge_lines(void);
// The extra-info document's "transport" and "transport-info" lines of the
// configured server proxies (a new string), or null when there is none.
char *pt_get_extra_info_descriptor_string(void);

// ---- Configured transports (transports_config.cc, pt_socks_args.cc) ----
// True when a configured bridge uses the transport NAME (exact match).
bool transport_is_needed(const char *name);
// Registers the external client proxy of transport NAME at ADDR:PORT
// speaking SOCKS_VER (2 SOCKS4, 3 SOCKS5), as transport_add does. 0, or
// -1 with a notice when another transport of that name wins.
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
