// The configured bridges: the relays named by the Bridge lines, through
// which a client with UseBridges enters the network. The list lives
// across reloads; every options change rebuilds it by marking every
// bridge, adding each Bridge line and sweeping what was not added again.
//
// The list owns its bridges and their strings; lookups hand out borrowed
// pointers that stay valid until the next sweep or bridges_free_all.
// Main thread only.
//
// Each bridge's descriptor is fetched on its own download schedule, from
// the bridge itself over a one-hop tunnel ("authority.z") or, with
// UpdateBridgesFromAuthority and a known identity, from a bridge
// authority; identities learned from links and descriptors are told to
// the guard code, which keeps bridges as the guards of the "bridges"
// context.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/client/bridge_line.h"
#include "feature/dirclient/download_status_st.h"
#include "lib/net/address.h"

struct ed25519_public_key_t;
struct extend_info_t;
struct node_t;
struct or_options_t;
struct routerinfo_t;
struct smartlist_t;
struct transport_t;

// One configured bridge.
struct bridge_info_t {
  vek_addr_port_t configured_addrport;  // as the Bridge line wrote it
  vek_addr_t addr;                      // OR address and port
  uint16_t port;
  unsigned to_remove : 1;               // marked during a reload
  char identity[BRIDGE_DIGEST_LEN];     // RSA identity; all zero: unknown
  char *transport_name;                 // owned, or null (plain bridge)
  download_status_t desc_download;      // of its descriptor, per attempt
  smartlist_t *socks_args;              // owned "k=v" strings, or null
};

// Marks every bridge for removal (start of a reload).
void mark_bridge_list(void);
// Takes BRIDGE_LINE (freed here; its transport name and SOCKS arguments
// move into the new bridge). Bridges not yet marked that have the same
// address and port are marked for removal, with a warning when they
// differ in identity or transport; then the new bridge is appended.
void bridge_add_from_config(bridge_line_t *bridge_line);
// Frees every bridge still marked for removal (end of a reload); the last
// bridge moves into each hole.
void sweep_bridge_list(void);
// Frees every bridge and the list (exit).
void bridges_free_all(void);

// The list of bridge_info_t (borrowed), created empty on first use.
const smartlist_t *bridge_list_get(void);
// The identity, or null while it is all zero. BRIDGE must be given.
const char *bridge_get_rsa_id_digest(const bridge_info_t *bridge);
// The address and port as configured. BRIDGE must be given.
const vek_addr_port_t *bridge_get_addr_port(const bridge_info_t *bridge);
// The transport name, or null for a plain bridge. BRIDGE must be given.
const char *bridget_get_transport_name(const bridge_info_t *bridge);

// ---- Bridge lookups and descriptor fetches ----
// The download schedule of BRIDGE's descriptor. BRIDGE must be given.
download_status_t *bridge_get_dl_status(bridge_info_t *bridge);
// Whether BRIDGE names a transport that no ClientTransportPlugin line
// registers. BRIDGE must be given.
bool bridge_has_invalid_transport(const bridge_info_t *bridge);
// The first bridge at ADDR:PORT whose identity is unknown (or DIGEST is
// null), or else the first whose identity is DIGEST (20 bytes); null.
bridge_info_t *get_configured_bridge_by_addr_port_digest(
    const vek_addr_t *addr, uint16_t port, const char *digest);
// The first bridge at exactly ADDR:PORT whose identity is DIGEST or
// unknown (any, when DIGEST is null); null.
bridge_info_t *get_configured_bridge_by_exact_addr_port_digest(
    const vek_addr_t *addr, uint16_t port, const char *digest);
// Whether get_configured_bridge_by_addr_port_digest finds one. ADDR must
// be given.
bool addr_is_a_configured_bridge(const vek_addr_t *addr, uint16_t port,
                                 const char *digest);
// Whether NODE is a configured bridge: by identity, or by one of its OR
// addresses (descriptor, else consensus entry, else the microdescriptor's
// IPv6 one). A node with an all-zero identity is a bug: false.
bool node_is_a_configured_bridge(const node_t *node);
// New list of copies (vek_free each, then the list) of every bridge's
// 20-byte identity, zero ones included; null without UseBridges or a
// list. For GETINFO "downloads/bridge/".
smartlist_t *list_bridge_identities(void);
// The descriptor download schedule of the bridge with identity DIGEST,
// or null (also without UseBridges).
download_status_t *get_bridge_dl_status_by_id(const char *digest);
// Launches the bridge descriptor fetches due at NOW, from the bridge
// itself or from a bridge authority; excluded bridges are marked
// impossible.
void fetch_bridge_descriptors(const or_options_t *options, time_t now);

// Lookups by the address and port a bridge was configured with (live
// bridges only).
// The bridge's transport name, or null (no such bridge, or no transport).
const char *find_transport_name_by_bridge_addrport(const vek_addr_t *addr,
                                                   uint16_t port);
// The bridge's SOCKS arguments ("k=v" strings, borrowed), or null.
const smartlist_t *get_socks_args_by_bridge_addrport(const vek_addr_t *addr,
                                                     uint16_t port);
// The transport the bridge goes through, in *TRANSPORT: null when there is
// no such bridge or it has no transport. 0, or -1 (logged) when its
// transport is not configured.
int get_transport_by_bridge_addrport(const vek_addr_t *addr, uint16_t port,
                                     const transport_t **transport);
// The bridge at ADDR:PORT proved the RSA identity RSA_DIGEST (ED_ID, may
// be null, is not used): the first bridge there whose identity is unknown
// or RSA_DIGEST learns it (notice) and the guard code is told.
void learned_router_identity(const vek_addr_t *addr, uint16_t port,
                             const char *rsa_digest,
                             const ed25519_public_key_t *ed_id);
// Whether RI is one of the configured bridges: any by identity, or one
// whose identity is unknown by address and ORPort (IPv4 or IPv6).
bool routerinfo_is_a_configured_bridge(const routerinfo_t *ri);
// A bridge-purpose descriptor RI arrived (FROM_CACHE: read from a store;
// DESC_IS_NEW: newly added): its bridge is marked running, learns the
// identity, its node's addresses follow the Bridge line, and a fresh one
// defers the next fetch by TestingBridgeDownloadInitialDelay.
void learned_bridge_descriptor(routerinfo_t *ri, int from_cache,
                               int desc_is_new);
// Whether EI is one of the configured bridges, by its OR addresses (and
// its identity when it has an ntor onion key).
bool extend_info_is_a_configured_bridge(const extend_info_t *ei);

// Asks the bridge with identity DIGEST (20 bytes) for its own descriptor
// directly (a fetch from the bridge authority failed).
void retry_bridge_descriptor_fetch_directly(const char *digest);

// ---- Multipath ----
// Whether the legs of one multipath set may avoid each other's bridges:
// false (with a warning once per process, unless the bridge's transport
// hides its address anyway) when exactly one bridge is configured.
bool conflux_can_exclude_used_bridges(void);
