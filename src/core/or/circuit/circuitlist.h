// Circuits: their constructors, the global lists (the global list owns
// every circuit), the map from (channel, circuit id) to circuit with its
// placeholders for ids whose DESTROY is still queued, weak handles,
// lookups, and closing: marking, the end-of-turn free pass and the
// out-of-memory killer. Main thread only; the one-entry lookup cache and
// the static text buffers are not reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "core/or/circuit/circuit_st.h"

struct channel_t;
struct connection_t;
struct edge_connection_t;
struct extend_info_t;
struct or_circuit_t;
struct origin_circuit_t;
struct smartlist_t;

// Circuit end reasons, as DESTROY cells carry them.
inline constexpr int END_CIRC_REASON_NONE = 0;
inline constexpr int END_CIRC_REASON_VEKPROTOCOL = 1;
inline constexpr int END_CIRC_REASON_INTERNAL = 2;
inline constexpr int END_CIRC_REASON_REQUESTED = 3;
inline constexpr int END_CIRC_REASON_HIBERNATING = 4;
inline constexpr int END_CIRC_REASON_RESOURCELIMIT = 5;
inline constexpr int END_CIRC_REASON_CONNECTFAILED = 6;
inline constexpr int END_CIRC_REASON_OR_IDENTITY = 7;
inline constexpr int END_CIRC_REASON_CHANNEL_CLOSED = 8;
inline constexpr int END_CIRC_REASON_FINISHED = 9;
inline constexpr int END_CIRC_REASON_TIMEOUT = 10;
inline constexpr int END_CIRC_REASON_DESTROYED = 11;
inline constexpr int END_CIRC_REASON_NOSUCHSERVICE = 12;
inline constexpr int END_CIRC_REASON_MAX_ = 12;
// Local only: the other side caused the close (never sent).
inline constexpr int END_CIRC_REASON_FLAG_REMOTE = 0x200;
// Local only: an origin circuit closes without a reason.
inline constexpr int END_CIRC_AT_ORIGIN = -1;
// Local only: no path could be planned for an origin circuit.
inline constexpr int END_CIRC_REASON_NOPATH = -2;
// Local only: a circuit kept only to measure its build time expired.
inline constexpr int END_CIRC_REASON_MEASUREMENT_EXPIRED = -3;
// Local only: an introduction circuit is no longer needed.
inline constexpr int END_CIRC_REASON_IP_NOW_REDUNDANT = -4;

// Launch flags of a new origin circuit, each setting one bit of its plan;
// circuit_find_to_cannibalize takes the same flags.
inline constexpr int LAUNCH_ONEHOP_TUNNEL = 1 << 0;
inline constexpr int LAUNCH_NEED_UPTIME = 1 << 1;
inline constexpr int LAUNCH_NEED_CAPACITY = 1 << 2;
inline constexpr int LAUNCH_IS_INTERNAL = 1 << 3;
inline constexpr int LAUNCH_IPV6_SELFTEST = 1 << 5;
inline constexpr int LAUNCH_NEED_MULTIPATH = 1 << 6;

// Memory charged per relay circuit and per half-closed stream.
inline constexpr size_t CGO_CRYPT_RESERVE_SIZE = 1792;
inline constexpr size_t OR_CIRCUIT_ALLOCATION = 1220 + 2 * CGO_CRYPT_RESERVE_SIZE;
inline constexpr size_t HALF_EDGE_ALLOCATION = 32;

// Counters of closed circuits (exported for statistics).
extern uint64_t circ_n_proto_violation;
extern uint64_t cc_stats_circs_closed;
extern double cc_stats_circ_close_cwnd_ma;
extern double cc_stats_circ_close_ss_cwnd_ma;

// Constructors. The new circuit is on the global list.
origin_circuit_t *origin_circuit_new(void);
// P_CHAN may be null; when given, (P_CHAN, P_CIRC_ID) is registered.
or_circuit_t *or_circuit_new(uint32_t p_circ_id, channel_t *p_chan);
// The "circwindow" consensus parameter (100..1000, default 1000).
int32_t circuit_initial_package_window(void);

// The identifier map. A null CHAN detaches that end.
void circuit_set_n_circid_chan(circuit_t *circ, uint32_t id, channel_t *chan);
void circuit_set_p_circid_chan(or_circuit_t *circ, uint32_t id,
                               channel_t *chan);
// The circuit holding (CHAN, ID); null if none, a placeholder, or marked.
circuit_t *circuit_get_by_circid_channel(uint32_t id, channel_t *chan);
circuit_t *circuit_get_by_circid_channel_even_if_marked(uint32_t id,
                                                        channel_t *chan);
// 1 when a circuit (marked or not) holds the id, 2 a placeholder, 0 free.
int circuit_id_in_use_on_channel(uint32_t id, channel_t *chan);
// When a placeholder for (CHAN, ID) was made; 0 when none.
time_t circuit_id_when_marked_unusable_on_channel(uint32_t id,
                                                  channel_t *chan);
void channel_mark_circid_unusable(channel_t *chan, uint32_t id);
void channel_mark_circid_usable(channel_t *chan, uint32_t id);
// A DESTROY for (CHAN, ID) was queued / written.
void channel_note_destroy_pending(channel_t *chan, uint32_t id);
void channel_note_destroy_not_pending(channel_t *chan, uint32_t id);

// Lists and lookups.
smartlist_t *circuit_get_global_list(void);
smartlist_t *circuit_get_global_origin_circuit_list(void);
// The unmarked origin circuit with that global identifier, or null.
origin_circuit_t *circuit_get_by_global_id(uint32_t id);
circuit_t *circuit_get_by_edge_conn(edge_connection_t *conn);
// Iteration from after START (null: from the beginning).
origin_circuit_t *circuit_get_next_by_purpose(origin_circuit_t *start,
                                              uint8_t purpose);
origin_circuit_t *circuit_get_next_intro_circ(const origin_circuit_t *start,
                                              bool want_client_circ);
origin_circuit_t *circuit_get_next_service_rp_circ(origin_circuit_t *start);
// The circuits waiting for a channel that CHAN can serve.
void circuit_get_all_pending_on_channel(smartlist_t *out, channel_t *chan);
int circuit_count_pending_on_channel(channel_t *chan);
// An open, clean general circuit that can be extended to EXTEND_INFO (may
// be null) for PURPOSE_TO_PRODUCE, or null.
origin_circuit_t *circuit_find_to_cannibalize(uint8_t purpose_to_produce,
                                              extend_info_t *extend_info,
                                              int flags);
// A new list of guard-waiting circuits that may now be used, or null.
smartlist_t *circuit_find_circuits_to_upgrade_from_guard_wait(void);
int circuit_get_cpath_len(const origin_circuit_t *circ);
int circuit_get_cpath_opened_len(const origin_circuit_t *circ);
crypt_path_t *circuit_get_cpath_hop(origin_circuit_t *circ, int hopnum);
int circuit_any_opened_circuits(void);
int circuit_any_opened_circuits_cached(void);
void circuit_cache_opened_circuit_state(int circuits_are_opened);
// Whether CIRC's queue toward DIRECTION (a cell_direction_t) is full.
bool circuit_is_queue_full(const circuit_t *circ, int direction);

// States, purposes and events.
void circuit_set_state(circuit_t *circ, uint8_t state);
void circuit_event_status(origin_circuit_t *circ, int event, int reason);
const char *circuit_state_to_string(int state);
const char *circuit_purpose_to_controller_string(uint8_t purpose);
const char *circuit_purpose_to_controller_hs_state_string(uint8_t purpose);
const char *circuit_purpose_to_string(uint8_t purpose);
// Logs at SEVERITY every circuit attached to CONN (borrowed).
void circuit_dump_by_conn(connection_t *conn, int severity);

// Bulk operations.
// Marks for close every origin circuit that has carried no stream.
void circuit_mark_all_unused_circs(void);
// Makes every origin circuit that has carried streams unusable for new
// ones.
void circuit_mark_all_dirty_circs_as_unusable(void);
void circuit_clear_cpath(origin_circuit_t *circ);
void circuit_clear_testing_cell_stats(circuit_t *circ);
// Checks CIRC's invariants; a violation is fatal.
void assert_circuit_ok(const circuit_t *circ);

// Weak handles.
using circuit_handle_t = weak_handle_t<circuit_t>;
circuit_handle_t *circuit_handle_new(circuit_t *circ);
circuit_t *circuit_handle_get(const circuit_handle_t *handle);
void circuit_handle_free_(circuit_handle_t *handle);  // accepts null
inline void circuit_handle_free(circuit_handle_t *&handle) {
  circuit_handle_free_(handle);
  handle = nullptr;
}
void circuit_handles_clear(circuit_t *circ);

// Closing. Marks CIRC for close with REASON (an end reason, optionally
// with END_CIRC_REASON_FLAG_REMOTE, or END_CIRC_AT_ORIGIN); it is freed
// at the end of the loop turn.
void circuit_mark_for_close_(circuit_t *circ, int reason, int line,
                             const char *file);
inline void circuit_mark_for_close(
    circuit_t *circ, int reason,
    std::source_location loc = std::source_location::current()) {
  circuit_mark_for_close_(circ, reason, int(loc.line()), loc.file_name());
}
// Closes and frees every circuit marked for close (end of the loop turn).
void circuit_close_all_marked(void);
// Detaches and marks every circuit of the closing CHAN.
void circuit_unlink_all_from_channel(channel_t *chan, int reason);
// Frees CIRC, already off the lists; null is ignored.
void circuit_free_(circuit_t *circ);
inline void circuit_free(circuit_t *&circ) {
  circuit_free_(circ);
  circ = nullptr;
}
// Frees every circuit, list and map at exit.
void circuit_free_all(void);
// Counts the cells still queued on relay circuit CIRC's next-hop (SIDE 0)
// or previous-hop (SIDE 1) side as written bytes.
void circuit_synchronize_written_or_bandwidth(const circuit_t *circ,
                                              int side);
// Kills the circuits and connections with the oldest queued data until
// CURRENT_ALLOCATION is back under 90% of the queue memory limit; the bytes
// reclaimed (0 when nothing had to be done).
size_t circuits_handle_oom(size_t current_allocation);
size_t or_circuit_get_total_allocation(void);
