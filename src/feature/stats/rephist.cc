// No relay history is kept yet: the map is never filled, so there is
// nothing to dump, write or free.
#include "feature/stats/rephist.h"

#include "lib/log/log.h"

void rep_hist_init(void) {}

void rep_hist_free_all(void) {}

void rep_hist_dump_stats(time_t, int severity) {
  log_fn(severity, LD_HIST,
         "--------------- Dumping history information:");
}

int rep_hist_record_mtbf_data(time_t, int) { return 0; }

void rep_hist_get_memory_usage(unsigned long *bytes_out,
                               int *n_records_out) {
  *bytes_out = 0;
  *n_records_out = 0;
}

void rep_hist_note_conn_opened(bool, int, int) {}
void rep_hist_note_conn_closed(bool, int, int) {}
