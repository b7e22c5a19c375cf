#include "feature/stats/geoip_stats.h"

void geoip_stats_free_all(void) {}
