// Relay history: per-relay stability records (weighted MTBF and uptime,
// kept in the "router-stability" file on authorities) and the relay's
// counters and statistics files. The module owns its records. Main thread
// only.
//
// Counters are process-wide and never reset unless a comment says so.
// Published figures are rounded or binned up; the onion-service counts are
// also blurred with Laplace noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct networkstatus_t;
struct circuit_t;
struct vek_addr_t;

// Creates the empty history at start-up.
void rep_hist_init(void);
// Frees all history (stability, statistics collectors, predicted ports
// and connection statistics) at exit.
void rep_hist_free_all(void);

// ---- Relay stability (authorities) -----------------------------------------
// Per relay identity digest ID (20 bytes), a weighted history of its
// running periods. Every report or query about an unknown relay makes its
// record. The all-zero digest has none: queries give 0, an unreachable
// report is ignored and a reachable one is a fatal assertion. Old history
// is discounted by 0.95 every 12 hours.

// The relay answered a reachability test at WHEN, at AT_ADDR and AT_PORT
// (both given or both null/0). A new address or port while it was up
// counts as a down period of the address-change penalty ending at WHEN.
void rep_hist_note_router_reachable(const char *id, const vek_addr_t *at_addr,
                                    uint16_t at_port, time_t when);
// The relay was found down (or left the router list) at WHEN.
void rep_hist_note_router_unreachable(const char *id, time_t when);
// Discounts the history when 12 hours have passed since the last
// discounting (once per period missed); the time of the next discounting.
time_t rep_hist_downrate_old_runs(time_t now);

// Seconds in the relay's current running period at WHEN; 0 when it is not
// running or WHEN precedes the run.
long rep_hist_get_uptime(const char *id, time_t when);
// Weighted mean time between failures at WHEN in seconds, counting a
// current run as if it ended at WHEN; 0 without finished or current runs.
double rep_hist_get_stability(const char *id, time_t when);
// Weighted fractional uptime at WHEN, 0 to 1 (0 when nothing is known).
double rep_hist_get_weighted_fractional_uptime(const char *id, time_t when);
// Weighted seconds for which the relay's state is known, at WHEN.
long rep_hist_get_weighted_time_known(const char *id, time_t when);
// 1 when stability tracking began more than four hours ago (or never
// began), else 0.
int rep_hist_have_measured_enough_stability(void);

// Forgets stale records: on an authority those without any weighted run
// that are not running; elsewhere those made before BEFORE.
void rep_history_clean(time_t before);
// Cleans the history (RephistTrackTime) and logs it at SEVERITY (domain
// HIST) for the statistics dump: a header line, then one line per relay
// with its nickname, hex identity and weighted MTBF at NOW.
void rep_hist_dump_stats(time_t now, int severity);

// Writes the "router-stability" file of the data directory (replacing it
// atomically, mode 0600); with MISSING_MEANS_DOWN, running relays absent
// from the router list first go down at NOW. 0 or -1.
int rep_hist_record_mtbf_data(time_t now, int missing_means_down);
// Reads the "router-stability" file at NOW (formats 1 and 2), moving its
// times forward by the time the file lay unused. 0, or -1 (with a warning
// unless the file is missing) when the file is missing, of an unknown
// format or without its stored time; the history is then unchanged.
int rep_hist_load_mtbf_data(time_t now);

// The memory the history holds, for the statistics dump's line
// "In rephist: %lu used by %d Veks.": bytes in *BYTES_OUT and the number
// of relay records in *N_RECORDS_OUT.
void rep_hist_get_memory_usage(unsigned long *bytes_out, int *n_records_out);

// ---- Counters ---------------------------------------------------------------

// Exit DNS: one request of TYPE (unused), and one answer of TYPE by its
// resolver result code ERROR (0 to 5 and 65 to 70; others are not counted).
void rep_hist_note_dns_request(int type);
void rep_hist_note_dns_error(int type, uint8_t error);
uint64_t rep_hist_get_n_dns_request(void);
// The count of ERROR answers (0 for an uncounted code).
uint64_t rep_hist_get_n_dns_error(int type, uint8_t error);

// Overload kinds.
inline constexpr int OVERLOAD_GENERAL = 0;
inline constexpr int OVERLOAD_READ = 1;   // the global read bucket was empty
inline constexpr int OVERLOAD_WRITE = 2;  // the global write bucket was empty
inline constexpr int OVERLOAD_FD_EXHAUSTED = 3;
// Notes an overload of KIND in the current hour (approx_time); a read or
// write overload also counts a hit, and at most once a minute an overload.
void rep_hist_note_overload(int kind);
// The system ran out of local TCP ports (also a general overload).
void rep_hist_note_tcp_exhaustion(void);
uint64_t rep_hist_get_n_read_limit_reached(void);
uint64_t rep_hist_get_n_write_limit_reached(void);
uint64_t rep_hist_get_n_tcp_exhaustion(void);
// The descriptor's "overload-general" line (72 hours after the last
// general overload), and the extra-info document's "overload-ratelimits"
// (24 hours) and "overload-fd-exhausted" (72 hours) lines; new strings,
// or null when there is no line.
char *rep_hist_get_overload_general_line(void);
char *rep_hist_get_overload_stats_lines(void);

// Circuit handshakes by type (0 TAP, 1 CREATE_FAST, 2 ntor, 3 ntor v3;
// a larger type is a bug report and counts as 3): requested by a CREATE
// cell, assigned to a worker, dropped from the pending queue. Requested and
// dropped ntor handshakes feed the overload assessment: when a period
// (consensus "overload_onionskin_ntor_period_secs") ends with at least
// 1000 requests, of which at least the threshold fraction
// ("overload_onionskin_ntor_scale_percent") was dropped, it is a general
// overload.
inline constexpr uint16_t MAX_ONION_STAT_TYPE = 3;
void rep_hist_note_circuit_handshake_requested(uint16_t type);
void rep_hist_note_circuit_handshake_assigned(uint16_t type);
void rep_hist_note_circuit_handshake_dropped(uint16_t type);
// Since the last heartbeat line.
int rep_hist_get_circuit_handshake_requested(uint16_t type);
int rep_hist_get_circuit_handshake_assigned(uint16_t type);
// Since start-up.
uint64_t rep_hist_get_circuit_n_handshake_assigned(uint16_t type);
uint64_t rep_hist_get_circuit_n_handshake_dropped(uint16_t type);
// Logs the heartbeat's handshake line and starts counting again.
void rep_hist_log_circuit_handshake_stats(time_t now);

// Exit streams by relay command CMD (BEGIN, RESOLVE, BEGIN_DIR; another
// command is a bug report, once).
void rep_hist_note_exit_stream(unsigned cmd);
uint64_t rep_hist_get_exit_stream_seen(unsigned cmd);

// Connections by direction (FROM_LISTENER: accepted), connection TYPE (at
// most the largest connection type; rejected: one more) and address
// FAMILY (AF_INET, AF_INET6; others are ignored and read as 0): every
// opening, those open now (never below 0), and those refused.
void rep_hist_note_conn_opened(bool from_listener, unsigned type, int family);
void rep_hist_note_conn_closed(bool from_listener, unsigned type, int family);
void rep_hist_note_conn_rejected(unsigned type, int family);
uint64_t rep_hist_get_conn_created(bool from_listener, unsigned type,
                                   int family);
uint64_t rep_hist_get_conn_opened(bool from_listener, unsigned type,
                                  int family);
uint64_t rep_hist_get_conn_rejected(unsigned type, int family);

// The link protocol VERSION negotiated on a link we opened (STARTED_HERE)
// or accepted; versions above 5 are not counted (a bug warning).
void rep_hist_note_negotiated_link_proto(unsigned version, int started_here);
// Logs the heartbeat's summary of negotiated link protocols.
void rep_hist_log_link_protocol_counts(void);

// A relay circuit closed after SECONDS_ALIVE having dropped N_CELLS
// unrecognized cells. Not counted.
void note_circ_closed_for_unrecognized_cells(time_t seconds_alive,
                                             uint32_t n_cells);

// ---- Padding counts -----------------------------------------------------------

inline constexpr int PADDING_TYPE_DROP = 0;           // a RELAY_DROP cell
inline constexpr int PADDING_TYPE_CELL = 1;           // a padding cell
inline constexpr int PADDING_TYPE_TOTAL = 2;          // any cell
inline constexpr int PADDING_TYPE_ENABLED_TOTAL = 3;  // any, padding on
inline constexpr int PADDING_TYPE_ENABLED_CELL = 4;   // padding, padding on
// Counts one cell of KIND read / written (kinds above 4 are ignored).
void rep_hist_padding_count_read(int kind);
void rep_hist_padding_count_write(int kind);
// N padding timers are pending (the largest is kept).
void rep_hist_padding_count_timers(uint64_t num_timers);
// Zeroes the current counts and the timer maximum (not the drop-cell
// total).
void rep_hist_reset_padding_counts(void);
// Publishes the current counts at NOW, each rounded up to a multiple of
// 10000; nothing is published when no cell was read or none written.
void rep_hist_prep_published_padding_counts(time_t now);
// The extra-info document's "padding-counts" line (a new string), or null
// when nothing is published.
char *rep_hist_get_padding_count_lines(void);
// RELAY_DROP cells written since start-up.
uint64_t rep_hist_get_drop_cell_received_count(void);

// ---- Statistics files ---------------------------------------------------------
// Each collector runs from *_init (at NOW) to *_term. Each writer does
// nothing while its collector is off and returns 0; otherwise, once a day
// has passed since its interval began, it writes its file under the data
// directory's "stats" subdirectory, starts a new interval at NOW, and
// returns the time of its next write.

// Exit-port statistics ("exit-stats"): bytes and streams of the ten
// busiest ports, the rest as "other".
void rep_hist_exit_stats_init(time_t now);
void rep_hist_reset_exit_stats(time_t now);
void rep_hist_exit_stats_term(void);
// The file's text at NOW (a new string), or null while off.
char *rep_hist_format_exit_stats(time_t now);
time_t rep_hist_exit_stats_write(time_t now);
void rep_hist_note_exit_bytes(uint16_t port, size_t num_written,
                              size_t num_read);
void rep_hist_note_exit_stream_opened(uint16_t port);

// Cell-queue statistics ("buffer-stats") of relay circuits, by deciles of
// processed cells.
void rep_hist_buffer_stats_init(time_t now);
void rep_hist_reset_buffer_stats(time_t now);
void rep_hist_buffer_stats_term(void);
// Adds the queue figures of relay circuit CIRC up to END_OF_INTERVAL and
// zeroes its counters (origin circuits and circuits without processed
// cells are skipped).
void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval);
void rep_hist_add_buffer_stats(double mean_num_cells_in_queue,
                               double mean_time_cells_in_queue,
                               uint32_t processed_cells);
// The file's text at NOW (a new string), or null while off.
char *rep_hist_format_buffer_stats(time_t now);
time_t rep_hist_buffer_stats_write(time_t now);

// Descriptors a bridge authority served ("served-desc-stats", appended).
void rep_hist_desc_stats_init(time_t now);
void rep_hist_desc_stats_term(void);
// The descriptor of digest DESC (20 bytes) was served once more.
void rep_hist_note_desc_served(const char *desc);
time_t rep_hist_desc_stats_write(time_t now);

// Onion-service statistics ("hidserv-stats", "hidserv-v3-stats"): RENDEZVOUS
// cells relayed and v3 descriptors stored, blurred. v3 counting starts at
// the next onion-service time period.
void rep_hist_hs_stats_init(time_t now);
void rep_hist_hs_stats_term(void);
// A v3 descriptor of BLINDED_KEY (32 bytes) was stored at this directory.
void rep_hist_hsdir_stored_maybe_new_v3_onion(const uint8_t *blinded_key);
// A RENDEZVOUS cell was relayed on a circuit marked for the statistics
// (IS_V2: of the legacy kind).
void rep_hist_seen_new_rp_cell(bool is_v2);
// Writes the v2 (or, with IS_V3, the v3) file; returns the interval start
// found on entry plus a day.
time_t rep_hist_hs_stats_write(time_t now, bool is_v3);

// Re-reads the overload assessment's consensus parameters from NS.
void rep_hist_consensus_has_changed(const networkstatus_t *ns);
