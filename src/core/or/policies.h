// Address policies: the accept/reject rules of ExitPolicy, SocksPolicy,
// DirPolicy, the ReachableAddresses family, MetricsPortPolicy and the
// others.
//
// Not built yet: this build has the option check only, and it accepts
// every policy;
// parsing and applying the rules arrive with the stream subsystem, which
// completes validate_addr_policies and policies_parse_from_options in
// place. Main thread only.
#pragma once

#include <cstdint>

struct node_t;
struct or_options_t;
struct smartlist_t;
struct vek_addr_port_t;
struct vek_addr_t;

// Results of comparing an address and port to a policy.
inline constexpr int ADDR_POLICY_ACCEPTED = 0;
inline constexpr int ADDR_POLICY_REJECTED = -1;
inline constexpr int ADDR_POLICY_PROBABLY_ACCEPTED = 1;
inline constexpr int ADDR_POLICY_PROBABLY_REJECTED = 2;

// Checks every policy option of OPTIONS without changing the installed
// policies: 0, or -1 with a new message in *msg.
int validate_addr_policies(const or_options_t *options, char **msg);
// Rebuilds the installed policies from OPTIONS, which validation already
// checked: 0, or -1 when some policy failed to parse (the others are still
// rebuilt). Now: no policy is kept, 0.
int policies_parse_from_options(const or_options_t *options);

// Frees every installed policy (exit). Now: none is kept.
void policies_free_all(void);
// Frees a list of policy entries. Now: no entry is made; the list is
// empty or null.
void addr_policy_list_free_(smartlist_t *list);
// ADDR:PORT against POLICY (a list of entries) / against NODE's exit
// policy. Now: every policy accepts; ADDR_POLICY_ACCEPTED.
int compare_vek_addr_to_addr_policy(const vek_addr_t *addr, uint16_t port,
                                    const smartlist_t *policy);
int compare_vek_addr_to_node_policy(const vek_addr_t *addr, uint16_t port,
                                    const node_t *node);
// Whether SocksPolicy / DirPolicy let ADDR in. Now: always.
bool socks_policy_permits_address(const vek_addr_t *addr);
bool dir_policy_permits_address(const vek_addr_t *addr);

// Reachable addresses (ReachableAddresses, ClientUseIPv4/IPv6 and the
// IPv6 preferences).
// Whether OPTIONS let the client use IPv6 at all: ClientUseIPv6, or
// bridges.
bool reachable_addr_use_ipv6(const or_options_t *options);
// Whether OPTIONS prefer IPv6 for ORPort / DirPort connections.
bool reachable_addr_prefer_ipv6_orport(const or_options_t *options);
bool reachable_addr_prefer_ipv6_dirport(const or_options_t *options);
// The address of NODE a connection (FOR_OR_CONN: an OR connection, else a
// directory one) should use, PREF_ONLY: only the preferred family, into
// *AP; a null address when none is allowed. Now: no node has addresses;
// always null.
void reachable_addr_choose_from_node(const node_t *node, int for_or_conn,
                                     int pref_only, vek_addr_port_t *ap);
