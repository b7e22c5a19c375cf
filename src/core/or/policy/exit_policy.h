// Exit policies: the relay's own policy built from its options and the
// built-in lists, pruning of entries that can never decide, the
// general-exit test, the compact port summaries that votes and
// microdescriptors carry (short policies), and the exit-policy answers of
// the control port. Policies are lists of interned entries (policies.h);
// returned strings and short policies are the caller's. Main thread only.
#pragma once

#include <cstdint>

#include "core/or/policy/addr_policy_st.h"

struct config_line_t;
struct control_connection_t;
struct node_t;
struct or_options_t;
struct smartlist_t;

// Flags of policies_parse_exit_policy.
inline constexpr int EXITCFG_IPV6_ENABLED = 1;
inline constexpr int EXITCFG_REJECT_PRIVATE = 2;
inline constexpr int EXITCFG_ADD_DEFAULT = 4;
inline constexpr int EXITCFG_REJECT_INTERFACES = 8;
inline constexpr int EXITCFG_ADD_REDUCED = 16;

// The built-in lists appended after the configured entries.
inline constexpr const char *DEFAULT_EXIT_POLICY =
    "reject *:25,reject *:119,reject *:135-139,reject *:445,reject *:563,"
    "reject *:1214,reject *:4661-4666,reject *:6346-6429,reject *:6699,"
    "reject *:6881-6999,accept *:*";
extern const char REDUCED_EXIT_POLICY[];

// Whether ExitPolicy is unset, ExitRelay "auto", and ReducedExitPolicy and
// IPv6Exit are 0.
bool policy_using_default_exit_options(const or_options_t *options);
// Appends this relay's exit policy to *RESULT; the local addresses (may
// be NULL or null) are rejected when ExitPolicyRejectPrivate is set.
// Returns 0 or -1.
int policies_parse_exit_policy_from_options(const or_options_t *options,
                                            const vek_addr_t *ipv4_local,
                                            const vek_addr_t *ipv6_local,
                                            smartlist_t **result);
// The builder behind it: CFG lines, EXITCFG_* FLAGS, and addresses to
// reject (a list of vek_addr_t, may be NULL).
int policies_parse_exit_policy(const config_line_t *cfg, smartlist_t **dest,
                               int flags,
                               const smartlist_t *configured_addresses);
// Appends rejects for the relay's own addresses (see the .cc).
void policies_parse_exit_policy_reject_private(
    smartlist_t **dest, int ipv6_exit, const smartlist_t *configured_addresses,
    int reject_interface_addresses, int reject_configured_port_addresses);
// Appends "reject ADDR:*" (full prefix, all ports).
void addr_policy_append_reject_addr(smartlist_t **dest,
                                    const vek_addr_t *addr);
// Appends "reject *4:*" and "reject *6:*".
void policies_exit_policy_append_reject_star(smartlist_t **dest);
// Removes the entries that can never be the first match; evaluation is
// unchanged.
void exit_policy_remove_redundancies(smartlist_t *dest);
// Whether POLICY allows ports 80 and 443 to some whole public /8.
bool exit_policy_is_general_exit(const smartlist_t *policy);

// ---- Summaries and short policies -----------------------------------------

// The ports POLICY accepts for FAMILY, as "accept PORTS" or "reject PORTS"
// (a new string, at most 1000 characters after the keyword).
char *policy_summarize(const smartlist_t *policy, sa_family_t family);

struct short_policy_entry_t {
  uint16_t min_port, max_port;
};
// One allocation: the header and N_ENTRIES ranges in text order.
struct short_policy_t {
  unsigned is_accept : 1;
  unsigned n_entries : 31;  // 1..MAX_EXITPOLICY_SUMMARY_ENTRIES
  short_policy_entry_t entries[1];
};
inline constexpr int MAX_EXITPOLICY_SUMMARY_ENTRIES = 1000;

// A new short policy, or NULL after a protocol warning.
short_policy_t *parse_short_policy(const char *summary);
// "accept"/"reject" and the ranges (a new string).
char *write_short_policy(const short_policy_t *policy);
void short_policy_free_(short_policy_t *policy);  // accepts NULL
inline void short_policy_free(short_policy_t *&policy) {
  short_policy_free_(policy);
  policy = nullptr;
}
// Exactly "reject 1-65535".
bool short_policy_is_reject_star(const short_policy_t *policy);
// Never a plain POLICY_ACCEPTED: a short policy knows no addresses. PORT
// must not be 0; ADDR may be NULL.
addr_policy_result_t compare_vek_addr_to_short_policy(
    const vek_addr_t *addr, uint16_t port, const short_policy_t *policy);

// ---- Nodes -----------------------------------------------------------------

// ADDR:PORT against whatever policy NODE has: REJECTED when an exit refused
// us by policy; the short IPv6 policy for an IPv6 address; else the
// descriptor's full policy, else the microdescriptor's short one;
// PROBABLY_REJECTED with neither document.
addr_policy_result_t compare_vek_addr_to_node_policy(const vek_addr_t *addr,
                                                     uint16_t port,
                                                     const node_t *node);
// Treat NODE as rejecting every stream until the next consensus.
void policies_set_node_exitpolicy_to_reject_all(node_t *node);

// ---- Control port ---------------------------------------------------------

// Answers the "exit-policy/..." GETINFO keys: 0 with *ANSWER set (or left
// NULL for an unknown key), or -1 with *ERRMSG.
int getinfo_helper_policies(control_connection_t *conn, const char *question,
                            char **answer, const char **errmsg);
