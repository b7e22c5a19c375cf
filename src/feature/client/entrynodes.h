// Entry guards: the guard list the client keeps across restarts in the
// state file's "Guard" lines. Main thread only.
//
// Not built yet: guard selection. Only the state hooks exist, and no
// guard is ever selected: the guard lines are kept as the state file
// holds them, and no circuit or connection holds a guard claim.
#pragma once

#include <cstdint>

struct circuit_guard_state_t;
struct cpath_build_state_t;
struct entry_guard_handle_t;
struct guard_selection_t;
struct node_t;
struct or_options_t;
struct or_state_t;
struct origin_circuit_t;
struct routerset_t;
struct smartlist_t;

// Parses the guard lines of STATE; with SET, the result becomes the guard
// list. 0, or -1 with a new error text in *MSG.
int entry_guards_parse_state(or_state_t *state, int set, char **msg);
// Writes the current guard list into STATE's guard lines.
void entry_guards_update_state(or_state_t *state);

// Re-evaluates every guard selection after new options or directory
// information: non-zero when the guard context changed, so that circuits
// built under the old one are abandoned. Now: no guard selection exists,
// nothing changes, 0.
int guards_update_all(void);
// Frees every guard selection (exit). Now: nothing to free.
void entry_guards_free_all(void);
// Forgets the second-layer (vanguard-lite) guards so that new ones are
// chosen (NEWNYM). Now: none are kept.
void purge_vanguards_lite(void);
// Replaces expired second-layer (vanguard-lite) guards and tops up their
// number. Now: none are kept.
void maintain_layer2_guards(void);
// Gives up a circuit's claim on its guard and clears *GUARD_STATE. Now:
// no claim is ever made.
void entry_guard_cancel(circuit_guard_state_t **guard_state);

// Guard claims of circuits. Now: no guard is chosen, so no claim exists.
// Frees a claim (null accepted).
void circuit_guard_state_free_(circuit_guard_state_t *state);
// Whether the circuit holding *GUARD_STATE may be used now: 1 now, 0 only
// if no better guard succeeds, -1 never (also without a claim). Now: -1.
int entry_guard_succeeded(circuit_guard_state_t **guard_state);
// Whether the claim's guard may still be used. Now: only when guards are
// not used (the effective UseEntryGuards is off).
bool entry_guard_could_succeed(const circuit_guard_state_t *guard_state);
// Whether a circuit waiting for a better guard has waited too long. Now:
// true, nothing can get better.
bool entry_guard_state_should_expire(circuit_guard_state_t *guard_state);
// A new handle to the claim's guard (null without one), released with
// entry_guard_handle_release (null accepted).
entry_guard_handle_t *entry_guard_handle_from_state(
    const circuit_guard_state_t *guard_state);
void entry_guard_handle_release(entry_guard_handle_t *handle);
// A connection to the handle's guard failed.
void entry_guard_connection_failed(entry_guard_handle_t *handle);

// The guard selection in use. Now: none; null.
guard_selection_t *get_guard_selection_info(void);
// A cell arrived: the network is reachable.
void entry_guards_note_internet_connectivity(guard_selection_t *gs);
// Appends to NEWLY_COMPLETE the circuits of ALL_CIRCUITS waiting for a
// better guard that may now be used; true when some were found. Now:
// false.
bool entry_guards_upgrade_waiting_circuits(guard_selection_t *gs,
                                           const smartlist_t *all_circuits,
                                           smartlist_t *newly_complete);
// The first hop for a new circuit of PURPOSE (not the exit of STATE nor
// its family), with a new claim in *GUARD_STATE_OUT. Now: null, no guard
// is known.
const node_t *guards_choose_guard(origin_circuit_t *circ,
                                  cpath_build_state_t *state, int purpose,
                                  circuit_guard_state_t **guard_state_out);
// A directory guard (a bridge when bridges are used) for a fetch of
// DIR_PURPOSE, with a new claim in *GUARD_STATE_OUT through which the
// outcome is reported. Now: null, no guard is known; fetches use
// fallback directories.
const node_t *guards_choose_dirguard(uint8_t dir_purpose,
                                     circuit_guard_state_t **guard_state_out);
// Whether OPTIONS allow only the configured entries (EntryNodes with
// StrictNodes, or bridges).
bool entry_list_is_constrained(const or_options_t *options);
// Marks the configured entries for an early retry; true when something
// was retried. Now: no guard is kept; false.
bool guards_retry_optimistic(const or_options_t *options);

// Vanguards-lite: whether second-layer guards are used. Now: never.
bool vanguards_lite_is_enabled(void);
// The second-layer guards as a router set, or null. Now: null.
const routerset_t *get_layer2_guards(void);

struct networkstatus_t;

// A relay's bandwidth split by its guard fraction: the part it is
// expected to carry as a guard and the rest.
struct guardfraction_bandwidth_t {
  int guard_bw;
  int non_guard_bw;
};
// Splits BANDWIDTH by PERCENTAGE (0 to 100; more is fatal): the guard part
// is BANDWIDTH * PERCENTAGE / 100 rounded to the nearest integer.
void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *out,
                                       int bandwidth, uint32_t percentage);
// Whether guard fractions of NS (null: the current consensus) are used:
// the option UseGuardFraction unless "auto", else the consensus parameter
// "UseGuardFraction" (default 0).
int should_apply_guardfraction(const networkstatus_t *ns);

// The number of usable bridges in the guard sample, counting those that
// may be reachable when USE_MAYBE_REACHABLE. Not built yet: no sample;
// every configured bridge counts.
int num_bridges_usable(bool use_maybe_reachable);
// Why the guards lack directory information that circuits need, given
// NUM_PRESENT of NUM_USABLE descriptors (USING_MDS: microdescriptors), or
// null when they lack nothing. Now: no guard is selected; null.
const char *entry_guards_get_err_str_if_dir_info_missing(int using_mds,
                                                         int num_present,
                                                         int num_usable);
