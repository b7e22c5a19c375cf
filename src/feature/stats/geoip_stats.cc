#include "feature/stats/geoip_stats.h"

void geoip_stats_free_all(void) {}

void geoip_dirreq_stats_init(time_t now) { (void)now; }
void geoip_dirreq_stats_term(void) {}
void geoip_entry_stats_init(time_t now) { (void)now; }
void geoip_entry_stats_term(void) {}
void geoip_bridge_stats_init(time_t now) { (void)now; }
void geoip_bridge_stats_term(void) {}
