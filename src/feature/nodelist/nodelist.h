// The node list: one node_t (node_st.h) per relay, joining its entry in
// the current consensus, its router descriptor and its microdescriptor.
// Nodes are found by RSA identity and by Ed25519 identity; the list also
// keeps two address sets that tell quickly whether an address may be a
// relay's. The list owns the nodes but none of the documents: their owners
// (the consensus, the router list, the microdescriptor cache) call the
// change functions below when documents come and go. On an authority a
// node's first descriptor is judged and sets its approved-routers marks.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/net/address.h"

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct microdesc_t;
struct networkstatus_t;
struct node_t;
struct routerinfo_t;
struct smartlist_t;

// Lengths of the description buffers (describe.h).
inline constexpr int NODE_DESC_BUF_LEN = 179;
inline constexpr int MAX_VERBOSE_NICKNAME_LEN = 61;

// node_get_by_nickname flag: no warnings about nickname lookups.
inline constexpr unsigned NNF_NO_WARN_UNNAMED = 1;

// ---- Lookups (NULL while there is no node list) ---------------------------

const node_t *node_get_by_id(const char *identity_digest);
node_t *node_get_mutable_by_id(const char *identity_digest);
// A NULL or all-zero key is a bug report and NULL.
const node_t *node_get_by_ed25519_id(const ed25519_public_key_t *ed_id);
node_t *node_get_mutable_by_ed25519_id(const ed25519_public_key_t *ed_id);
// "$" (optional), 40 hex digits, optionally "~name" (not compared) or
// "=name" (never found).
const node_t *node_get_by_hex_id(const char *hex_id, unsigned flags);
// By hex identity, else by nickname (case-insensitive; "Unnamed" finds
// nothing). Warns about by-name lookups unless NNF_NO_WARN_UNNAMED.
const node_t *node_get_by_nickname(const char *nickname, unsigned flags);
// Every node (of node_t, borrowed); creates an empty list when none exists.
const smartlist_t *nodelist_get_list(void);
// A new list of the nodes whose md is MD.
smartlist_t *nodelist_find_nodes_with_microdesc(const microdesc_t *md);

// ---- Changes, called by the documents' owners ------------------------------

// After a consensus of the flavour used for circuits was installed: the
// nodes follow its entries, and nodes with neither entry nor descriptor go.
void nodelist_set_consensus(const networkstatus_t *ns);
// A descriptor was stored: returns its node; *RI_OLD_OUT gets the node's
// previous descriptor (or NULL).
node_t *nodelist_set_routerinfo(routerinfo_t *ri, routerinfo_t **ri_old_out);
// A microdescriptor was stored: its node, or NULL when no entry of the
// current microdescriptor consensus names it.
node_t *nodelist_add_microdesc(microdesc_t *md);
void nodelist_remove_routerinfo(routerinfo_t *ri);
void nodelist_remove_microdesc(const char *identity_digest, microdesc_t *md);
// A relay (or directory server) DIGEST was found up or down: the
// configured directory servers and the node take the new state.
void router_set_status(const char *digest, bool up);
// Rebuilds the list from NS unless it was built from one with the same
// valid-after.
void nodelist_ensure_freshness(const networkstatus_t *ns);
// Recomputes every node's country (the GeoIP tables changed).
void nodelist_refresh_countries(void);
// Computes NODE's three positions on the onion-service directory hash
// ring from NS, which must be reasonably live (else they stay as they
// are, after an info line); a node without an Ed25519 identity keeps
// them too.
void node_set_hsdir_index(node_t *node, const networkstatus_t *ns);
// Frees every node and the list (shutdown).
void nodelist_free_all(void);
// Checks the list's invariants; a violation is fatal.
void nodelist_assert_ok(void);

// ---- Address sets ------------------------------------------------------------

// Adds ADDR to the relay-address set and ADDR with each non-zero port to
// the re-entry set (null or non-IP addresses are ignored).
void nodelist_add_addr_to_address_set(const vek_addr_t *addr,
                                      uint16_t or_port, uint16_t dir_port);
// Whether ADDR may be a relay's (false positives possible); NULL is a bug
// report and false.
bool nodelist_probably_contains_address(const vek_addr_t *addr);
// Whether ADDR:PORT is exactly a relay ORPort or an authority port.
bool nodelist_reentry_contains(const vek_addr_t *addr, uint16_t port);
int get_estimated_address_per_node(void);

// ---- Questions about one node (NODE must not be NULL unless said) ----------

const char *node_get_rsa_id_digest(const node_t *node);
// The Ed25519 identity of the descriptor's certificate and of the
// microdescriptor; NULL when neither has one or they disagree.
const ed25519_public_key_t *node_get_ed25519_id(const node_t *node);
bool node_ed25519_id_matches(const node_t *node,
                             const ed25519_public_key_t *id);
const char *node_get_nickname(const node_t *node);
bool node_has_any_descriptor(const node_t *node);
bool node_has_preferred_descriptor(const node_t *node,
                                   bool for_direct_connect);
int node_get_purpose(const node_t *node);
const char *node_get_platform(const node_t *node);
long node_get_declared_uptime(const node_t *node);
bool node_is_me(const node_t *node);
bool node_is_dir(const node_t *node);
bool node_allows_single_hop_exits(const node_t *node);  // NULL: false

bool node_supports_ed25519_link_authentication(const node_t *node,
                                               bool compatible_with_us);
bool node_supports_v3_hsdir(const node_t *node);
bool node_supports_ed25519_hs_intro(const node_t *node);
bool node_supports_establish_intro_dos_extension(const node_t *node);
bool node_supports_conflux(const node_t *node);
bool node_supports_v3_rendezvous_point(const node_t *node);
bool node_supports_initiating_ipv6_extends(const node_t *node);
bool node_supports_accepting_ipv6_extends(const node_t *node,
                                          bool need_canonical_ipv6_conn);
// The descriptor's key, else the microdescriptor's; NULL (also for NULL).
const curve25519_public_key_t *node_get_curve25519_onion_key(
    const node_t *node);
bool node_has_curve25519_onion_key(const node_t *node);
// A new list of new link_specifier_t telling another relay how to reach
// and authenticate NODE (empty for NULL, or, with a bug report, when NODE
// has no valid IPv4 ORPort): its IPv4 ORPort, its RSA identity, its
// Ed25519 identity when NODE can authenticate with it (over a direct
// connection to us when DIRECT_CONN, else over any), its IPv6 ORPort when
// valid. Free with link_specifier_smartlist_free.
smartlist_t *node_get_link_specifier_smartlist(const node_t *node,
                                               bool direct_conn);
// Frees every record of LSPECS and the list; accepts NULL.
void link_specifier_smartlist_free_(smartlist_t *lspecs);
inline void link_specifier_smartlist_free(smartlist_t *&lspecs) {
  link_specifier_smartlist_free_(lspecs);
  lspecs = nullptr;
}

bool node_exit_policy_rejects_all(const node_t *node);
bool node_exit_policy_is_exact(const node_t *node, sa_family_t family);

// Addresses: a null address of the family and port 0 when none.
void node_get_prim_orport(const node_t *node, vek_addr_port_t *ap_out);
void node_get_pref_ipv6_orport(const node_t *node, vek_addr_port_t *ap_out);
bool node_has_ipv6_orport(const node_t *node);
void node_get_prim_dirport(const node_t *node, vek_addr_port_t *ap_out);
void node_get_pref_ipv6_dirport(const node_t *node, vek_addr_port_t *ap_out);
bool node_has_ipv6_dirport(const node_t *node);
bool node_ipv6_or_preferred(const node_t *node);
void node_get_pref_orport(const node_t *node, vek_addr_port_t *ap_out);
bool node_ipv6_dir_preferred(const node_t *node);
void node_get_pref_dirport(const node_t *node, vek_addr_port_t *ap_out);
// A new list of new vek_addr_port_t: IPv4 ORPort, then IPv6 ORPort.
smartlist_t *node_get_all_orports(const node_t *node);
void node_get_addr(const node_t *node, vek_addr_t *addr_out);
void node_get_address_string(const node_t *node, char *buf, size_t len);
bool node_has_ipv6_addr(const node_t *node);

// ---- Families and exits ------------------------------------------------------

// Same /16 (IPv4) or /32 (IPv6); false for NULL or non-IP addresses.
bool router_addrs_in_same_network(const vek_addr_t *a1, const vek_addr_t *a2);
bool nodes_in_same_family(const node_t *node1, const node_t *node2);
// Appends NODE (when listed) and every node related to it to LIST.
void nodelist_add_node_and_family(smartlist_t *list, const node_t *node);
// The running node listening on the IPv4 address ADDRESS that accepts
// ADDRESS:PORT outright, and is not excluded; else NULL.
const node_t *router_find_exact_exit_enclave(const char *address,
                                             uint16_t port);
// True when no running (and, with NEED_UPTIME, stable) node accepts.
bool router_exit_policy_all_nodes_reject(const vek_addr_t *addr,
                                         uint16_t port, int need_uptime);
bool node_is_unreliable(const node_t *node, int need_uptime,
                        int need_capacity, int need_guard);

// ---- Descriptions (describe.cc) ---------------------------------------------

// "<null>" for NULL; valid until the next call.
const char *node_describe(const node_t *node);
// "$HEX~nickname" into BUF (MAX_VERBOSE_NICKNAME_LEN + 1 bytes).
void node_get_verbose_nickname(const node_t *node, char *buf);
void node_get_verbose_nickname_by_id(const char *id_digest, char *buf);

// ---- Directory-information sufficiency (nodelist_dirinfo*.cc) -------------

// Whether enough directory information is present to build circuits: a
// reasonably live consensus of the flavour circuits use, and descriptors
// for enough of the likely paths. False while directory fetches must wait.
// Computed again only after router_dir_info_changed (routerlist.h).
bool router_have_minimum_dir_info(void);enum consensus_path_type_t {
  CONSENSUS_PATH_UNKNOWN = -1,
  CONSENSUS_PATH_INTERNAL = 0,
  CONSENSUS_PATH_EXIT = 1,
};
// Whether the consensus offers exit paths or only internal ones (unknown
// until computed, and again after the information stopped being enough).
consensus_path_type_t router_have_consensus_path(void);
// Why directory information is not enough ("" before the first answer).
const char *get_dir_info_status_string(void);
// The bootstrap percentage while descriptors load (50 to 74), or 0 when
// there is no usable consensus or descriptors are not what is missing.
int count_loading_descriptors_progress(void);
struct routerstatus_t;
// Whether a client would build circuits through the relay of RS: Running,
// and EXTEND2 cells supported (or its protocols unknown).
bool client_would_use_router(const routerstatus_t *rs, time_t now);
