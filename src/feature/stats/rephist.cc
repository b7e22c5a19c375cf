// The teardown of all relay history: the stability records, every
// counter and collector, and the connection statistics.
#include "feature/stats/rephist.h"

#include "feature/stats/connstats.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/rephist_stability_internal.h"
#include "lib/err/util_bug.h"

void rep_hist_free_all(void) {
  rep_hist_stability_free_all();
  rephist_counters_free_all();
  rephist_overload_free_all();
  rephist_padding_free_all();
  rephist_exit_stats_free_all();
  rephist_buffer_stats_free_all();
  rephist_desc_stats_free_all();
  rephist_hs_stats_free_all();
  conn_stats_free_all();
  (void)BUG(rephist_total_alloc != 0);
  IF_BUG_ONCE(rephist_total_num != 0) {}
}
