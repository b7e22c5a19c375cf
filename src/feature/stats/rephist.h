// Relay history: per-relay stability records (weighted MTBF and uptime,
// kept in the "router-stability" file on authorities) and the relay's
// counters and statistics files. The module owns its records. Main thread
// only.
//
// Not built yet: no history is kept: the map is never filled, so the
// dumps report nothing and the file is not written, and connections are
// not counted. The relay subsystem fills it in.
#pragma once

#include <ctime>

// Creates the empty history at start-up.
void rep_hist_init(void);
// Frees all history at exit.
void rep_hist_free_all(void);

// Logs the stability history at SEVERITY (domain HIST), for the
// statistics dump: a header line, then one line per relay (none now).
void rep_hist_dump_stats(time_t now, int severity);

// Writes the "router-stability" file; with MISSING_MEANS_DOWN, relays
// absent from the router list are first counted as down. 0 or -1. Now:
// nothing is tracked and nothing is written; 0.
int rep_hist_record_mtbf_data(time_t now, int missing_means_down);

// The memory the history holds, for the statistics dump's line
// "In rephist: %lu used by %d Veks.": bytes in *BYTES_OUT and the number
// of relay records in *N_RECORDS_OUT. Now: 0 and 0.
void rep_hist_get_memory_usage(unsigned long *bytes_out, int *n_records_out);

// Per-type connection counters: a connection of TYPE (up to 21) on a
// socket of FAMILY opened / closed; INBOUND: accepted on a listener.
// Now: not counted.
void rep_hist_note_conn_opened(bool inbound, int type, int family);
void rep_hist_note_conn_closed(bool inbound, int type, int family);
