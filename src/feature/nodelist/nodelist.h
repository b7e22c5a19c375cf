// The node list: the relays of the consensus joined with their
// descriptors. Main thread only.
//
// Not built yet: there are no nodes, so every lookup finds nothing and
// no node can be passed to the questions about one.
#pragma once

struct networkstatus_t;
#include <cstdint>

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct node_t;
struct smartlist_t;
struct vek_addr_port_t;
struct vek_addr_t;

// Lengths of the description buffers.
inline constexpr int NODE_DESC_BUF_LEN = 128;
inline constexpr int MAX_VERBOSE_NICKNAME_LEN = 61;

// Frees the node list (exit). Now: nothing.
void nodelist_free_all(void);
// Whether enough directory information is present to build circuits.
// Now: never, since there is no consensus.
bool router_have_minimum_dir_info(void);

// Lookups. Now: null.
const node_t *node_get_by_id(const char *identity_digest);
// By "$"-hex identity or nickname; "Unnamed" finds nothing.
const node_t *node_get_by_nickname(const char *nickname, unsigned flags);
// Every known node (of node_t, borrowed). Now: an empty list.
const smartlist_t *nodelist_get_list(void);
// Appends NODE and every known node of its family to LIST.
void nodelist_add_node_and_family(smartlist_t *list, const node_t *node);
// Whether ADDR may be a relay's address (false positives possible); null
// is a bug report and false. Now: false.
bool nodelist_probably_contains_address(const vek_addr_t *addr);

// Questions about one node. NODE must be a node of the list, which does
// not exist yet; only node_describe accepts null ("<null>").
const char *node_describe(const node_t *node);
const char *node_get_nickname(const node_t *node);
// "$hex~nickname" into BUF (MAX_VERBOSE_NICKNAME_LEN + 1 bytes).
void node_get_verbose_nickname(const node_t *node, char *buf);
const char *node_get_platform(const node_t *node);
const ed25519_public_key_t *node_get_ed25519_id(const node_t *node);
bool node_ed25519_id_matches(const node_t *node,
                             const ed25519_public_key_t *id);
bool node_supports_ed25519_link_authentication(const node_t *node,
                                               bool compatible_with_us);
bool node_has_curve25519_onion_key(const node_t *node);
const curve25519_public_key_t *node_get_curve25519_onion_key(
    const node_t *node);
bool node_has_preferred_descriptor(const node_t *node,
                                   bool for_direct_connect);
bool node_exit_policy_rejects_all(const node_t *node);
// The primary IPv4 / preferred IPv6 ORPort into *AP_OUT (null address and
// port 0 when none).
void node_get_prim_orport(const node_t *node, vek_addr_port_t *ap_out);
void node_get_pref_ipv6_orport(const node_t *node, vek_addr_port_t *ap_out);
bool nodes_in_same_family(const node_t *node1, const node_t *node2);

// The state of the consensus's paths.
enum consensus_path_type_t {
  CONSENSUS_PATH_UNKNOWN = -1,
  CONSENSUS_PATH_INTERNAL = 0,
  CONSENSUS_PATH_EXIT = 1,
};
// Whether the consensus offers exit paths, only internal ones, or none
// known yet. Now: unknown.
consensus_path_type_t router_have_consensus_path(void);
// Why directory information is not yet enough, for logs and the bootstrap
// status. Now: there is no consensus.
const char *get_dir_info_status_string(void);

// Rebuilds the nodes from consensus NS. Now: there are no nodes.
void nodelist_set_consensus(const networkstatus_t *ns);
