// Relay history: per-relay stability records (weighted MTBF and uptime,
// kept in the "router-stability" file on authorities) and the relay's
// counters and statistics files. The module owns its records. Main thread
// only.
//
// Not built yet: no history is kept: the map is never filled, so the
// dumps report nothing and the file is not written, and connections are
// not counted. The relay subsystem fills it in.
#pragma once

struct networkstatus_t;
#include <cstddef>
#include <cstdint>
#include <ctime>

struct or_circuit_t;

// The statistics intervals of the cell-queue (buffer), exit-port and
// onion-service collectors: *_init starts one at NOW, *_term stops the
// collector. Now: nothing is counted.
void rep_hist_buffer_stats_init(time_t now);
void rep_hist_buffer_stats_term(void);
void rep_hist_exit_stats_init(time_t now);
void rep_hist_exit_stats_term(void);
void rep_hist_hs_stats_init(time_t now);
void rep_hist_hs_stats_term(void);

// Creates the empty history at start-up.
void rep_hist_init(void);
// Frees all history at exit.
void rep_hist_free_all(void);

// The relay with identity ID stopped being reachable at WHEN. Now:
// nothing is recorded.
void rep_hist_note_router_unreachable(const char *id, time_t when);

// The stability values a vote's "stats" line gives for the relay with
// identity ID at NOW: weighted fractional uptime (0 to 1), weighted time
// known in seconds, and weighted mean time between failures in seconds.
// Now: no relay is known; 0 each.
double rep_hist_get_weighted_fractional_uptime(const char *id, time_t now);
long rep_hist_get_weighted_time_known(const char *id, time_t now);
double rep_hist_get_stability(const char *id, time_t now);

// Logs the stability history at SEVERITY (domain HIST), for the
// statistics dump: a header line, then one line per relay (none now).
void rep_hist_dump_stats(time_t now, int severity);

// Writes the "router-stability" file; with MISSING_MEANS_DOWN, relays
// absent from the router list are first counted as down. 0 or -1. Now:
// nothing is tracked and nothing is written; 0.
int rep_hist_record_mtbf_data(time_t now, int missing_means_down);
// Reads the "router-stability" file at NOW (authorities). 0 or -1. Now:
// nothing is read; 0.
int rep_hist_load_mtbf_data(time_t now);
// Discounts old stability records; the time of the next discounting. Now:
// nothing is kept, so only the 12-hour period is kept: NOW + 12 hours.
time_t rep_hist_downrate_old_runs(time_t now);
// Starts (at NOW) and stops counting the descriptors a bridge authority
// serves. Now: nothing is counted.
void rep_hist_desc_stats_init(time_t now);
void rep_hist_desc_stats_term(void);

// The memory the history holds, for the statistics dump's line
// "In rephist: %lu used by %d Veks.": bytes in *BYTES_OUT and the number
// of relay records in *N_RECORDS_OUT. Now: 0 and 0.
void rep_hist_get_memory_usage(unsigned long *bytes_out, int *n_records_out);

// Forgets stability records not updated since BEFORE. Now: none kept.
void rep_history_clean(time_t before);

// Padding statistics: freezes the counts of the period ending at NOW for
// the extra-info document, then starts a new period. Now: nothing counted.
void rep_hist_prep_published_padding_counts(time_t now);
void rep_hist_reset_padding_counts(void);

// Statistics files. Each writer writes its file when its period ended at
// NOW and returns the time it next wants to write, or 0 when it has
// nothing to write. Now: nothing is collected, 0.
// Cell statistics (CellStatistics, "buffer-stats").
time_t rep_hist_buffer_stats_write(time_t now);
// Exit-port statistics (ExitPortStatistics, "exit-stats").
time_t rep_hist_exit_stats_write(time_t now);
// Onion-service statistics ("hidserv-stats"; with IS_V3 the current
// kind's "hidserv-v3-stats").
time_t rep_hist_hs_stats_write(time_t now, bool is_v3);
// Descriptor statistics of a bridge authority ("bridge-stats" of served
// descriptors).
time_t rep_hist_desc_stats_write(time_t now);

// Per-type connection counters for the relay's metrics (TYPE up to the
// largest connection type, FAMILY AF_INET or AF_INET6): a connection
// opened or closed (INBOUND: accepted), or refused at accept. Now: not
// counted.
void rep_hist_note_conn_opened(bool inbound, unsigned type, int family);
void rep_hist_note_conn_closed(bool inbound, unsigned type, int family);
void rep_hist_note_conn_rejected(unsigned type, int family);
// Overload kinds noted for the extra-info document.
inline constexpr int OVERLOAD_GENERAL = 0;
inline constexpr int OVERLOAD_READ = 1;
inline constexpr int OVERLOAD_WRITE = 2;
inline constexpr int OVERLOAD_FD_EXHAUSTED = 3;
// Notes an overload of KIND in the current hour. Now: not recorded.
void rep_hist_note_overload(int kind);
// Notes that the system ran out of TCP ports. Now: not recorded.
void rep_hist_note_tcp_exhaustion(void);
// Counts one exit DNS query of TYPE, and one answer of TYPE by its
// resolver result code ERROR (codes 0 to 5 and 65 to 70). Now: not
// recorded.
void rep_hist_note_dns_request(int type);
void rep_hist_note_dns_error(int type, uint8_t error);

// Counters of the relay's statistics and metrics. Now: none is kept.
// An exit stream request of relay command CMD (BEGIN, RESOLVE, BEGIN_DIR),
// and an exit stream opened to PORT.
void rep_hist_note_exit_stream(unsigned cmd);
void rep_hist_note_exit_stream_opened(uint16_t port);
// Exit bytes to PORT.
void rep_hist_note_exit_bytes(uint16_t port, size_t num_written,
                              size_t num_read);
// A relay circuit closed after SECONDS_ALIVE having dropped N_CELLS
// unrecognized cells.
void note_circ_closed_for_unrecognized_cells(time_t seconds_alive,
                                             uint32_t n_cells);
// The cell statistics of the closing relay circuit CIRC at NOW.
void rep_hist_buffer_stats_add_circ(const or_circuit_t *circ, time_t now);
// Circuit handshakes of TYPE requested, assigned to a worker, dropped.
void rep_hist_note_circuit_handshake_requested(uint16_t type);
void rep_hist_note_circuit_handshake_assigned(uint16_t type);
void rep_hist_note_circuit_handshake_dropped(uint16_t type);
// Handshakes of TYPE requested / assigned since the last heartbeat (the
// controller's stats/ntor and stats/tap). Now: nothing is counted, 0.
int rep_hist_get_circuit_handshake_requested(uint16_t type);
int rep_hist_get_circuit_handshake_assigned(uint16_t type);
// The link protocol VERSION negotiated on a link we opened
// (STARTED_HERE) or accepted.
void rep_hist_note_negotiated_link_proto(unsigned version, int started_here);
// Padding statistics kinds.
inline constexpr int PADDING_TYPE_DROP = 0;
inline constexpr int PADDING_TYPE_CELL = 1;
inline constexpr int PADDING_TYPE_TOTAL = 2;
inline constexpr int PADDING_TYPE_ENABLED_TOTAL = 3;
inline constexpr int PADDING_TYPE_ENABLED_CELL = 4;
// Counts one cell of KIND read / written.
void rep_hist_padding_count_read(int kind);
void rep_hist_padding_count_write(int kind);
// N padding timers are pending (the largest is kept).
void rep_hist_padding_count_timers(uint64_t num_timers);
// A rendezvous cell was seen (IS_LEGACY: of the legacy kind).
void rep_hist_seen_new_rp_cell(bool is_legacy);

// Re-reads the history's consensus parameters from NS. Now: nothing kept.
void rep_hist_consensus_has_changed(const networkstatus_t *ns);

// The descriptor's "overload-general" line, the extra-info document's
// other overload lines and its "padding-counts" line (new strings), or
// null when there is nothing to say. Now: nothing is recorded, so null.
char *rep_hist_get_overload_general_line(void);
char *rep_hist_get_overload_stats_lines(void);
char *rep_hist_get_padding_count_lines(void);
