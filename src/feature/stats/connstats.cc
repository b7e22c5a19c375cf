// No connection or link byte is counted yet.
#include "feature/stats/connstats.h"

void conn_stats_init(time_t now) { (void)now; }

void conn_stats_terminate(void) {}

time_t conn_stats_save(time_t) { return 0; }

void conn_stats_note_or_conn_bytes(uint64_t, size_t, size_t, time_t, bool) {}

void note_connection(bool, const connection_t *) {}
