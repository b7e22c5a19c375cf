// No connection is counted yet.
#include "feature/stats/connstats.h"

void conn_stats_init(time_t now) { (void)now; }

void conn_stats_terminate(void) {}
