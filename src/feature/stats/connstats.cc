// No link bytes are counted yet.
#include "feature/stats/connstats.h"

time_t conn_stats_save(time_t) { return 0; }
