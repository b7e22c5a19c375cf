// The entry-guard module's own operations, shared by its files
// (entrynodes*.cc) and its tests. Contexts and guards are the records of
// entry_guard_st.h. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "feature/client/entry_guard_st.h"

struct bridge_info_t;
struct config_line_t;

// ---- Tunables (consensus parameters, overridden by options) ----
// Lifetimes given in days count days of this many seconds.
inline constexpr int GUARD_DAY_SECONDS = 86400;
int get_guard_lifetime(void);                // seconds
int get_guard_confirmed_min_lifetime(void);  // seconds
int get_remove_unlisted_guards_after_days(void);
int get_min_filtered_sample_size(void);
int get_max_sample_threshold_percent(void);
int get_max_sample_size_absolute(void);
int get_n_primary_guards(void);
int get_n_primary_guards_to_use(guard_usage_t usage);
int get_internet_likely_down_interval(void);
int get_nonprimary_guard_connect_timeout(void);
int get_nonprimary_guard_idle_timeout(void);
int get_meaningful_restriction_threshold_percent(void);
int get_extreme_restriction_threshold_percent(void);

// A random time in [NOW - MAX_BACKDATE, NOW), at least 1. MAX_BACKDATE
// must be positive.
time_t randomize_time(time_t now, time_t max_backdate);

// ---- Contexts ----
guard_selection_type_t guard_selection_infer_type(guard_selection_type_t type,
                                                  const char *name);
// The context called NAME, created (of TYPE) when absent and asked for.
guard_selection_t *get_guard_selection_by_name(const char *name,
                                               guard_selection_type_t type,
                                               bool create_if_absent);
// The name (and *TYPE_OUT) of the context OPTIONS and the live consensus
// LIVE_NS (may be null) call for, given the context in force OLD (may be
// null).
const char *choose_guard_selection(const or_options_t *options,
                                   const networkstatus_t *live_ns,
                                   const guard_selection_t *old,
                                   guard_selection_type_t *type_out);
// The reasonably live consensus of the usable flavour, or null.
networkstatus_t *guard_live_consensus(void);
// Every context (guard_selection_t), or null before the first.
const smartlist_t *get_guard_context_list(void);
// Frees every context; none is current afterwards.
void guard_contexts_free_all(void);
// Frees GS and its guards.
void guard_selection_free_(guard_selection_t *gs);
void remove_all_entry_guards_for_guard_selection(guard_selection_t *gs);
// GS's guards changed: the state file is due for a save.
void entry_guards_changed_for_guard_selection(guard_selection_t *gs);
entry_guard_t *entry_guard_get_by_id_digest_for_guard_selection(
    guard_selection_t *gs, const char *rsa_id);

// ---- Guards ----
// A new guard record with its handle anchor.
entry_guard_t *entry_guard_new(void);
// Frees GUARD; its handles become empty.
void entry_guard_free_(entry_guard_t *guard);
entry_guard_handle_t *entry_guard_handle_new(entry_guard_t *guard);
entry_guard_t *entry_guard_handle_get(const entry_guard_handle_t *handle);
// "nickname ($HEX)" in a buffer the next call overwrites.
const char *entry_guard_describe(const entry_guard_t *guard);
const node_t *entry_guard_find_node(const entry_guard_t *guard);
bool guard_identity_is_known(const entry_guard_t *guard);
// Whether NODE may serve as a guard at all / passes the options' filter.
bool node_is_possible_guard(const node_t *node);
bool node_passes_guard_filter(const or_options_t *options, const node_t *node);
bool bridge_passes_guard_filter(const or_options_t *options,
                                const bridge_info_t *bridge);
// The configured bridge at GUARD's bridge address with its identity (any
// identity when GUARD's is unknown), or null.
const bridge_info_t *get_bridge_info_for_guard(const entry_guard_t *guard);
// Whether GUARD's node is present with the descriptor circuits need.
bool guard_has_descriptor(const entry_guard_t *guard);

// ---- Sample and lists ----
entry_guard_t *entry_guard_add_to_sample_impl(
    guard_selection_t *gs, const char *rsa_id, const char *nickname,
    const vek_addr_port_t *bridge_addrport);
entry_guard_t *entry_guards_expand_sample(guard_selection_t *gs);
void entry_guard_set_filtered_flags(const or_options_t *options,
                                    guard_selection_t *gs,
                                    entry_guard_t *guard);
int entry_guards_update_all(guard_selection_t *gs);
void entry_guards_update_primary(guard_selection_t *gs);
void make_guard_confirmed(guard_selection_t *gs, entry_guard_t *guard);
// Sample-exclusion flags of first_reachable_filtered_entry_guard.
inline constexpr unsigned SAMPLE_EXCLUDE_CONFIRMED = 1;
inline constexpr unsigned SAMPLE_EXCLUDE_PRIMARY = 2;
inline constexpr unsigned SAMPLE_EXCLUDE_PENDING = 4;
inline constexpr unsigned SAMPLE_NO_UPDATE_PRIMARY = 8;
inline constexpr unsigned SAMPLE_EXCLUDE_NO_DESCRIPTOR = 16;
entry_guard_t *first_reachable_filtered_entry_guard(
    guard_selection_t *gs, const entry_guard_restriction_t *rst,
    unsigned flags);
// The sampled guard for BRIDGE in GS, or null.
entry_guard_t *get_sampled_guard_for_bridge(guard_selection_t *gs,
                                            const bridge_info_t *bridge);
// Sorts a list of guards by sampled_idx.
void sort_guards_by_sampled_idx(smartlist_t *guards);

// ---- Reachability and picking ----
void entry_guard_consider_retry(entry_guard_t *guard);
void mark_guard_maybe_reachable(entry_guard_t *guard);
void mark_primary_guards_maybe_reachable(guard_selection_t *gs);
bool entry_guard_obeys_restriction(const entry_guard_t *guard,
                                   const entry_guard_restriction_t *rst);
entry_guard_restriction_t *guard_create_exit_restriction(const char *exit_id);
entry_guard_restriction_t *guard_create_dirserver_md_restriction(void);
void entry_guard_restriction_free_(entry_guard_restriction_t *rst);
// Picks a guard for USAGE obeying RST (taken over). 0 with *NODE_OUT and
// *STATE_OUT, or -1 with both null.
int entry_guard_pick_for_circuit(guard_selection_t *gs, guard_usage_t usage,
                                 entry_guard_restriction_t *rst,
                                 const node_t **node_out,
                                 circuit_guard_state_t **state_out);
// A new claim on GUARD in STATE.
circuit_guard_state_t *circuit_guard_state_new(entry_guard_t *guard,
                                               uint8_t state,
                                               entry_guard_restriction_t *rst);
// Whether the guard of A outranks that of B; RST, when given, must be
// obeyed by A's guard.
bool circ_state_has_higher_priority(origin_circuit_t *a,
                                    const entry_guard_restriction_t *rst,
                                    origin_circuit_t *b);
char *guard_selection_get_err_str_if_dir_info_missing(guard_selection_t *gs,
                                                      int using_mds,
                                                      int num_present,
                                                      int num_usable);
circuit_guard_state_t *get_guard_state_for_bridge_desc_fetch(
    const bridge_info_t *bridge);

// ---- Layer-two guards ----
// Frees every layer-two guard and their router set (with the contexts).
void layer2_guards_free_all(void);

// ---- State-file lines ----
// The "Guard" line value of GUARD, written at position SAMPLED_IDX of its
// context.
std::string entry_guard_encode_for_state(const entry_guard_t *guard,
                                         int sampled_idx);
// A new guard read from the value of one "Guard" line, or null (logged)
// when the line is bad.
entry_guard_t *entry_guard_parse_from_state(const char *value);
