#include "feature/stats/geoip_stats.h"

void geoip_dirreq_stats_init(time_t now) { (void)now; }
void geoip_dirreq_stats_term(void) {}
void geoip_entry_stats_init(time_t now) { (void)now; }
void geoip_entry_stats_term(void) {}
void geoip_bridge_stats_init(time_t now) { (void)now; }
void geoip_bridge_stats_term(void) {}

time_t geoip_dirreq_stats_write(time_t) { return 0; }

time_t geoip_entry_stats_write(time_t) { return 0; }

time_t geoip_bridge_stats_write(time_t now) { return now + 24 * 60 * 60; }

char *geoip_get_bridge_stats_controller(time_t) { return nullptr; }

void geoip_change_dirreq_state(uint64_t, int, int) {}

size_t geoip_client_cache_total_allocation(void) { return 0; }

size_t geoip_client_cache_handle_oom(time_t, size_t) { return 0; }

char *geoip_get_bridge_stats_extrainfo(time_t) { return nullptr; }
