// Address policies: ordered accept/reject entries over address patterns
// and port ranges, the first matching entry deciding. This module interns
// entries (policy_map), parses configuration lines into policies, expands
// "private" and both-family wildcards, evaluates addresses and ports,
// prints entries, and holds the global lists the options define:
// SocksPolicy, DirPolicy, MetricsPortPolicy, the directory-authority lists
// and the reachable-address policies (reachable_addr.h).
//
// Ownership: every entry in a policy list is canonical and the list holds
// one reference per element; addr_policy_list_free drops them. Returned
// strings are the caller's. Main thread only.
#pragma once

#include <cstddef>

#include "core/or/policy/addr_policy_st.h"

struct config_line_t;
struct or_options_t;
struct smartlist_t;

// ---- Interning -------------------------------------------------------------

// The canonical copy of ENTRY with one more reference (ENTRY itself when
// already canonical, and then no reference is added).
addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *entry);
// Drops one reference; the last one frees the canonical copy.
void addr_policy_free_(addr_policy_t *p);  // accepts NULL
inline void addr_policy_free(addr_policy_t *&p) {
  addr_policy_free_(p);
  p = nullptr;
}
void addr_policy_list_free_(smartlist_t *lst);  // accepts NULL
inline void addr_policy_list_free(smartlist_t *&lst) {
  addr_policy_list_free_(lst);
  lst = nullptr;
}
// Equal type, private flag, exact address, mask bits and ports.
bool single_addr_policy_eq(const addr_policy_t *a, const addr_policy_t *b);
// Same length (NULL is empty) and equal entries at each position.
bool addr_policies_eq(const smartlist_t *a, const smartlist_t *b);
// The number of interned entries (tests and the shutdown report).
int addr_policy_interned_count(void);

// ---- Parsing ---------------------------------------------------------------

// Assumed actions of entries that start with an address pattern.
inline constexpr int ASSUME_NONE = -1;
inline constexpr int ASSUME_ACCEPT = 1;
inline constexpr int ASSUME_REJECT = 2;

// Parses the option lines (each a comma-separated list of entries) and
// appends the expanded policy to *DEST (created when NULL). Returns 0, or
// -1 with *DEST unchanged. NULL lines: 0, nothing changes.
int parse_addr_policy(const config_line_t *cfg, smartlist_t **dest,
                      int assume_action);
// Appends the built-in TEXT (one line of entries) to *DEST; a failure is
// logged as a bug.
void append_exit_policy_string(smartlist_t **dest, const char *text);
// Replace each "private" entry by the private networks, and each
// both-family wildcard by its IPv4 and IPv6 halves, in place.
void policy_expand_private(smartlist_t **policy);
void policy_expand_unspec(smartlist_t **policy);

// The private networks, in the order expansion and summaries use.
inline constexpr const char *private_nets[] = {
    "0.0.0.0/8",   "169.254.0.0/16", "127.0.0.0/8",  "192.168.0.0/16",
    "10.0.0.0/8",  "172.16.0.0/12",  "[::]/8",       "[fc00::]/7",
    "[fe80::]/10", "[fec0::]/10",    "[ff00::]/8",   "[::]/127",
};

// ---- Evaluation ------------------------------------------------------------

// ADDR may be NULL or null (unknown); PORT 0 is unknown. NULL POLICY
// accepts.
addr_policy_result_t compare_vek_addr_to_addr_policy(const vek_addr_t *addr,
                                                     uint16_t port,
                                                     const smartlist_t *policy);
// 1 for accepted and probably accepted, else 0.
int addr_policy_permits_vek_addr(const vek_addr_t *addr, uint16_t port,
                                 const smartlist_t *policy);
// Whether POLICY rejects every address of FAMILY (AF_INET or AF_INET6)
// before accepting any; DEFAULT_REJECT when nothing decides.
int policy_is_reject_star(const smartlist_t *policy, sa_family_t family,
                          int default_reject);

// ---- Text ------------------------------------------------------------------

// Writes ENTRY into BUF; returns its length, or -1 when it does not fit.
// FORMAT_FOR_DESC gives the descriptor form ("accept6", "*").
int policy_write_item(char *buf, size_t buflen, const addr_policy_t *entry,
                      int format_for_desc);
// The entries in descriptor form, one per line (a new string), skipping
// IPv4 / IPv6 entries unless asked for; NULL on a bug.
char *policy_dump_to_string(const smartlist_t *policy_list, int include_ipv4,
                            int include_ipv6);

// ---- Options and access lists ---------------------------------------------

// Checks every address-policy option of OPTIONS without changing the
// installed lists: 0, or -1 with a new message in *MSG.
int validate_addr_policies(const or_options_t *options, char **msg);
// Rebuilds every global list from OPTIONS: 0, or -1 when some list failed
// (that one is left unset; the others are still rebuilt).
int policies_parse_from_options(const or_options_t *options);

// Listener access lists: whether ADDR may connect. An unset SocksPolicy or
// DirPolicy admits everyone; MetricsPortPolicy refuses what it does not
// accept, and everyone while unset.
int socks_policy_permits_address(const vek_addr_t *addr);
int dir_policy_permits_address(const vek_addr_t *addr);
int metrics_policy_permits_address(const vek_addr_t *addr);

// Directory-authority lists: an address is listed when a reject entry of
// the option (or its country list) matches it.
int authdir_policy_permits_address(const vek_addr_t *addr, uint16_t port);
int authdir_policy_valid_address(const vek_addr_t *addr, uint16_t port);
int authdir_policy_badexit_address(const vek_addr_t *addr, uint16_t port);
int authdir_policy_middleonly_address(const vek_addr_t *addr, uint16_t port);
int authdir_policy_hsdir_address(const vek_addr_t *addr, uint16_t port);

// Frees the global lists and the interning table; still interned entries
// are reported (shutdown).
void policies_free_all(void);
