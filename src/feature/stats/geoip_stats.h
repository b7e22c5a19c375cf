// Client and directory-request statistics by country: the counts behind
// the bridge, dirreq and entry statistics files. Main thread only.
//
// Not built yet: nothing is counted; the collectors arrive with the relay
// subsystem.
#pragma once

#include <ctime>

// Frees the collected statistics at exit. Now: nothing to free.
void geoip_stats_free_all(void);

// Statistics writers: each writes its file when its period ended at NOW
// and returns the time it next wants to write, or 0 when it has nothing
// to write. Now: nothing is collected, 0.
// Directory-request statistics ("dirreq-stats").
time_t geoip_dirreq_stats_write(time_t now);
// Entry statistics ("entry-stats").
time_t geoip_entry_stats_write(time_t now);

// Bridge usage by country: starts a period at NOW.
void geoip_bridge_stats_init(time_t now);
// Writes the bridge statistics when the period ended at NOW; returns the
// next write time. Now: nothing is collected; a day after NOW.
time_t geoip_bridge_stats_write(time_t now);
