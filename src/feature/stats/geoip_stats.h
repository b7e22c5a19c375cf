// Client and directory-request statistics by country: the counts behind
// the bridge, dirreq and entry statistics files. Main thread only.
//
// Now nothing is counted; the collectors arrive with the relay subsystem.
#pragma once

#include <ctime>

// The statistics intervals of the three collectors: *_init starts one at
// NOW, *_term stops the collector and forgets what it counted. Now: nothing
// is counted, so there is nothing to start or forget.
void geoip_dirreq_stats_init(time_t now);
void geoip_dirreq_stats_term(void);
void geoip_entry_stats_init(time_t now);
void geoip_entry_stats_term(void);
void geoip_bridge_stats_init(time_t now);
void geoip_bridge_stats_term(void);

// Frees the collected statistics at exit. Now: nothing to free.
void geoip_stats_free_all(void);
