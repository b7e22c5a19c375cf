// Entry guards: the small, long-lived set of first hops through which a
// client enters the network. Guards live in guard selection contexts
// ("default", "restricted", "bridges"), each with a sampled set, a
// confirmed list and a primary list; circuits and one-hop directory
// fetches pick a guard and hold a claim on it (a circuit guard state)
// until their outcome is known. The guards survive restarts as the state
// file's "Guard" lines. Onion-service circuits take their second hop from
// a separate rotating set of layer-two guards. Every time is
// approx_time(). Main thread only.
#pragma once

#include <cstdint>

struct circuit_guard_state_t;
struct control_connection_t;
struct cpath_build_state_t;
struct entry_guard_handle_t;
struct entry_guard_restriction_t;
struct entry_guard_t;
struct guard_selection_t;
struct networkstatus_t;
struct node_t;
struct or_options_t;
struct or_state_t;
struct origin_circuit_t;
struct routerset_t;
struct smartlist_t;
struct vek_addr_port_t;

enum guard_selection_type_t : uint8_t {
  GS_TYPE_INFER = 0,  // only as an argument: derived from the name
  GS_TYPE_DEFAULT = 1,
  GS_TYPE_BRIDGE = 2,
  GS_TYPE_CONSTRAINED = 3,
};

// What the circuit holding a guard claim may do once it is built.
inline constexpr uint8_t CGS_USABLE_ON_COMPLETION = 1;  // primary guard
inline constexpr uint8_t CGS_USABLE_IF_NO_BETTER_GUARD = 2;
inline constexpr uint8_t CGS_WAITING_FOR_BETTER_GUARD = 3;
inline constexpr uint8_t CGS_COMPLETE = 4;

enum entry_guard_restriction_type_t : uint8_t {
  RST_EXIT_NODE = 0,     // not the exit, nor in its family
  RST_MD_DIRSERVER = 1,  // not an outdated microdescriptor server
  RST_EXCL_LIST = 2,     // RST_EXIT_NODE and none of a list of identities
  RST_EXIT_RELAY = 3,    // not the exit itself (its family may serve)
};

enum guard_usage_t : uint8_t {
  GUARD_USAGE_CIRCUIT = 0,   // the guard's node needs its descriptor
  GUARD_USAGE_DIRGUARD = 1,  // directory fetches need none
};

// ---- Contexts ----
// The context in force, created from the options on first use.
guard_selection_t *get_guard_selection_info(void);
// Chooses the context for OPTIONS again: 1 when it changed (or was
// created), else 0.
int update_guard_selection_choice(const or_options_t *options);
// Re-evaluates the context and brings its guards up to date after new
// options or directory information: 1 when the context changed, so that
// circuits built under the old one are abandoned.
int guards_update_all(void);
// Whether OPTIONS confine the first hop to configured entries: EntryNodes
// set, or UseBridges.
bool entry_list_is_constrained(const or_options_t *options);
// The current context's sampled guard with identity RSA_ID, or null.
entry_guard_t *entry_guard_get_by_id_digest(const char *rsa_id);
// Forgets every guard of the current context (DROPGUARDS).
void remove_all_entry_guards(void);
// Frees every context (exit).
void entry_guards_free_all(void);

// ---- Circuits and directory fetches ----
// The first hop for a new circuit of PURPOSE (never the exit of STATE or,
// on a multipath circuit, a guard of its other legs), with a new claim in
// *GUARD_STATE_OUT; null when no guard is available.
const node_t *guards_choose_guard(origin_circuit_t *circ,
                                  cpath_build_state_t *state, int purpose,
                                  circuit_guard_state_t **guard_state_out);
// A directory guard for a one-hop fetch of DIR_PURPOSE, with a new claim
// in *GUARD_STATE_OUT through which the outcome is reported; null when
// none is available.
const node_t *guards_choose_dirguard(uint8_t dir_purpose,
                                     circuit_guard_state_t **guard_state_out);
// The circuit (or directory request) holding *GUARD_STATE succeeded: 1 it
// may be used now, 0 it waits for better guards, -1 it has no guard.
int entry_guard_succeeded(circuit_guard_state_t **guard_state);
// Gives up the claim without an outcome; frees it and clears the pointer.
void entry_guard_cancel(circuit_guard_state_t **guard_state);
// Frees a claim (null accepted).
void circuit_guard_state_free_(circuit_guard_state_t *state);
// Whether the claim's guard may still make its circuit usable (always,
// when guards are not used).
bool entry_guard_could_succeed(const circuit_guard_state_t *guard_state);
// Whether a circuit waiting for a better guard has waited too long.
bool entry_guard_state_should_expire(circuit_guard_state_t *guard_state);
// Moves every circuit of ALL_CIRCUITS (origin_circuit_t) that waits for a
// better guard and may now be used to CGS_COMPLETE, appending it to
// NEWLY_COMPLETE; true when any was.
bool entry_guards_upgrade_waiting_circuits(guard_selection_t *gs,
                                           const smartlist_t *all_circuits,
                                           smartlist_t *newly_complete);
// A new weak handle to the claim's guard (null without one), released
// with entry_guard_handle_release (null accepted).
entry_guard_handle_t *entry_guard_handle_from_state(
    const circuit_guard_state_t *guard_state);
void entry_guard_handle_release(entry_guard_handle_t *handle);
// A connection to the handle's guard failed: it is marked down.
void entry_guard_connection_failed(entry_guard_handle_t *handle);
// A cell arrived: the network is reachable.
void entry_guards_note_internet_connectivity(guard_selection_t *gs);
// When the first hop is confined to configured entries, marks every
// primary guard for an early retry and returns true; else false.
bool guards_retry_optimistic(const or_options_t *options);
// Why the primary guards lack directory information that circuits need,
// given NUM_PRESENT of NUM_USABLE descriptors (USING_MDS:
// microdescriptors), as a new string, or null when they lack nothing.
char *entry_guards_get_err_str_if_dir_info_missing(int using_mds,
                                                   int num_present,
                                                   int num_usable);

// ---- Bridges ----
// The number of usable bridges in the bridge sample, counting those that
// may be reachable when USE_MAYBE_REACHABLE.
int num_bridges_usable(bool use_maybe_reachable);
// The bridge at ADDRPORT proved the identity RSA_ID (20 bytes).
void entry_guard_learned_bridge_identity(const vek_addr_port_t *addrport,
                                         const char *rsa_id);

// ---- State file and controllers ----
// Parses the "Guard" lines of STATE; with SET, they replace every
// context. 0, or -1 when some line was bad, with *MSG (when given and
// empty) set to a new "parsing error"; good lines are used regardless.
int entry_guards_parse_state(or_state_t *state, int set, char **msg);
// Replaces STATE's "Guard" lines with the guards of every context.
void entry_guards_update_state(or_state_t *state);
// GETINFO "entry-guards" and "helper-nodes": the current context's guards
// with their status in a new *ANSWER; other questions get no answer. 0.
int getinfo_helper_entry_guards(control_connection_t *conn,
                                const char *question, char **answer,
                                const char **errmsg);

// ---- Guard fractions ----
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

// ---- Layer-two guards ----
// Forgets every layer-two guard and chooses a fresh set (NEWNYM).
void purge_vanguards_lite(void);
// Drops the layer-two guards that expired, left the consensus or lost
// Stable or Fast, and tops the set up to guard-hs-l2-number (GUARD events
// "BAD_L2" and "GOOD_L2"). Nothing without the minimum directory
// information. Every 900 seconds, after each new consensus and when the
// minimum directory information arrives.
void maintain_layer2_guards(void);
// Whether onion-service circuits use layer-two guards: VanguardsLiteEnabled,
// with "auto" the consensus parameter vanguards-lite-enabled.
bool vanguards_lite_is_enabled(void);
// The layer-two guards as a router set (maintained first while there is
// none), or null while the minimum directory information is missing.
const routerset_t *get_layer2_guards(void);
