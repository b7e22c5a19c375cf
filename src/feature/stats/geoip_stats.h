// Client and directory-request statistics by country: the counts behind
// the bridge, dirreq and entry statistics files. Main thread only.
//
// Now nothing is counted; the collectors arrive with the relay subsystem.
#pragma once

// Frees the collected statistics at exit. Now: nothing to free.
void geoip_stats_free_all(void);
