// No relay history is kept yet: the map is never filled, so there is
// nothing to dump, write or free.
#include "feature/stats/rephist.h"

#include "lib/log/log.h"

void rep_hist_init(void) {}

void rep_hist_free_all(void) {}

void rep_hist_note_router_unreachable(const char *, time_t) {}

double rep_hist_get_weighted_fractional_uptime(const char *, time_t) {
  return 0.0;
}

long rep_hist_get_weighted_time_known(const char *, time_t) { return 0; }

double rep_hist_get_stability(const char *, time_t) { return 0.0; }

void rep_hist_dump_stats(time_t, int severity) {
  log_fn(severity, LD_HIST,
         "--------------- Dumping history information:");
}

int rep_hist_record_mtbf_data(time_t, int) { return 0; }

int rep_hist_load_mtbf_data(time_t) { return 0; }

time_t rep_hist_downrate_old_runs(time_t now) { return now + 12 * 3600; }

void rep_hist_desc_stats_init(time_t) {}

void rep_hist_desc_stats_term(void) {}

void rep_hist_get_memory_usage(unsigned long *bytes_out,
                               int *n_records_out) {
  *bytes_out = 0;
  *n_records_out = 0;
}

void rep_hist_buffer_stats_init(time_t now) { (void)now; }
void rep_hist_buffer_stats_term(void) {}
void rep_hist_exit_stats_init(time_t now) { (void)now; }
void rep_hist_exit_stats_term(void) {}
void rep_hist_hs_stats_init(time_t now) { (void)now; }
void rep_hist_hs_stats_term(void) {}

void rep_history_clean(time_t) {}

void rep_hist_prep_published_padding_counts(time_t) {}

void rep_hist_reset_padding_counts(void) {}

time_t rep_hist_buffer_stats_write(time_t) { return 0; }

time_t rep_hist_exit_stats_write(time_t) { return 0; }

time_t rep_hist_hs_stats_write(time_t, bool) { return 0; }

time_t rep_hist_desc_stats_write(time_t) { return 0; }

void rep_hist_note_conn_opened(bool, unsigned, int) {}

void rep_hist_note_conn_closed(bool, unsigned, int) {}

void rep_hist_note_conn_rejected(unsigned, int) {}

void rep_hist_note_overload(int) {}

void rep_hist_note_dns_request(int) {}

void rep_hist_note_dns_error(int, uint8_t) {}

void rep_hist_note_tcp_exhaustion(void) {}

void rep_hist_note_exit_bytes(uint16_t, size_t, size_t) {}

void note_circ_closed_for_unrecognized_cells(time_t, uint32_t) {}

void rep_hist_buffer_stats_add_circ(const or_circuit_t *, time_t) {}

void rep_hist_note_circuit_handshake_requested(uint16_t) {}

void rep_hist_note_circuit_handshake_assigned(uint16_t) {}

void rep_hist_note_circuit_handshake_dropped(uint16_t) {}

int rep_hist_get_circuit_handshake_requested(uint16_t) { return 0; }

int rep_hist_get_circuit_handshake_assigned(uint16_t) { return 0; }

void rep_hist_note_negotiated_link_proto(unsigned, int) {}

void rep_hist_padding_count_read(int) {}

void rep_hist_padding_count_write(int) {}

void rep_hist_padding_count_timers(uint64_t) {}

void rep_hist_seen_new_rp_cell(bool) {}

void rep_hist_consensus_has_changed(const networkstatus_t *) {}

void rep_hist_note_exit_stream(unsigned) {}
void rep_hist_note_exit_stream_opened(uint16_t) {}

char *rep_hist_get_overload_general_line(void) { return nullptr; }
char *rep_hist_get_overload_stats_lines(void) { return nullptr; }
char *rep_hist_get_padding_count_lines(void) { return nullptr; }
