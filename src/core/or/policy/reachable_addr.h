// Which addresses a client may and should connect to: its IPv4/IPv6 use
// and preference options, and the reachable OR and directory policies
// built from ReachableAddresses, ReachableORAddresses and
// ReachableDirAddresses. The checks over whole nodes, consensus entries
// and directory servers wrap the cores here and come with those records.
// Main thread only; reads the current options.
#pragma once

#include <cstdint>

#include "lib/net/address.h"

struct node_t;
struct or_options_t;
struct routerstatus_t;
struct smartlist_t;

enum firewall_connection_t {
  FIREWALL_CONN_OR = 0,   // relay links
  FIREWALL_CONN_DIR = 1,  // directory fetches
};

// IPv4/IPv6 use and preference under OPTIONS.
bool reachable_addr_use_ipv6(const or_options_t *options);
bool reachable_addr_prefer_ipv6_orport(const or_options_t *options);
bool reachable_addr_prefer_ipv6_dirport(const or_options_t *options);
// Whether the reachable OR / directory policy exists or IPv4 is off, so
// that candidates must be checked at all.
bool firewall_is_fascist_or(void);
bool firewall_is_fascist_dir(void);

// Whether ADDR:PORT passes the family options and POLICY (NULL allows).
// PREF_ONLY with PREF_IPV6 admits only IPv6, PREF_ONLY alone only IPv4.
bool reachable_addr_allows(const vek_addr_t *addr, uint16_t port,
                           const smartlist_t *policy, int pref_only,
                           int pref_ipv6);
// The same against the reachable policy of FW_CONNECTION.
bool reachable_addr_allows_addr(const vek_addr_t *addr, uint16_t port,
                                firewall_connection_t fw_connection,
                                int pref_only, int pref_ipv6);
// The IPv4 candidate with the port of FW_CONNECTION, else the IPv6 one.
// Addresses may be NULL or null.
bool reachable_addr_allows_base(const vek_addr_t *ipv4_addr,
                                uint16_t ipv4_orport, uint16_t ipv4_dirport,
                                const vek_addr_t *ipv6_addr,
                                uint16_t ipv6_orport, uint16_t ipv6_dirport,
                                firewall_connection_t fw_connection,
                                int pref_only, int pref_ipv6);
// Chooses one candidate into *AP (a null address and port 0 when none
// fits): the preferred family first, then, unless PREF_ONLY, the other.
void reachable_addr_choose_base(const vek_addr_t *ipv4_addr,
                                uint16_t ipv4_orport, uint16_t ipv4_dirport,
                                const vek_addr_t *ipv6_addr,
                                uint16_t ipv6_orport, uint16_t ipv6_dirport,
                                firewall_connection_t fw_connection,
                                int pref_only, int pref_ipv6,
                                vek_addr_port_t *ap);
// The same from onion-service link specifiers (link_specifier_t; the
// first IPv4 and the first IPv6 one), for an OR connection.
void reachable_addr_choose_from_ls(const smartlist_t *lspecs, int pref_only,
                                   vek_addr_port_t *ap);

// The same for a consensus entry (general preference; the IPv4 DirPort
// stands in for IPv6) and for a node (its own preference: descriptor,
// then entry, then, for OR connections, the microdescriptor's IPv6
// ORPort). NULL gives false; a node needs a descriptor or an entry.
bool reachable_addr_allows_rs(const routerstatus_t *rs,
                              firewall_connection_t fw_connection,
                              int pref_only);
bool reachable_addr_allows_node(const node_t *node,
                                firewall_connection_t fw_connection,
                                int pref_only);
// Chooses NODE's address (its primary IPv4 and preferred IPv6 ports, its
// own preference) into *AP; for RS, through its node when known, else
// from the entry with the general preference.
void reachable_addr_choose_from_node(const node_t *node,
                                     firewall_connection_t fw_connection,
                                     int pref_only, vek_addr_port_t *ap);
void reachable_addr_choose_from_rs(const routerstatus_t *rs,
                                   firewall_connection_t fw_connection,
                                   int pref_only, vek_addr_port_t *ap);

// Rebuilds the two reachable policies from OPTIONS: 0, or -1 when one
// failed to parse (it is left unset).
int parse_reachable_addresses(const or_options_t *options);
// Frees them (policies_free_all).
void reachable_addr_free_all(void);
