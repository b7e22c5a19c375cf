// The relay's counters and statistics files (not kept yet), and the
// teardown of all relay history.
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_stability_internal.h"

#include "lib/log/log.h"

void rep_hist_free_all(void) { rep_hist_stability_free_all(); }

void rep_hist_desc_stats_init(time_t) {}

void rep_hist_desc_stats_term(void) {}

void rep_hist_buffer_stats_init(time_t now) { (void)now; }
void rep_hist_buffer_stats_term(void) {}
void rep_hist_exit_stats_init(time_t now) { (void)now; }
void rep_hist_exit_stats_term(void) {}
void rep_hist_hs_stats_init(time_t now) { (void)now; }
void rep_hist_hs_stats_term(void) {}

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
