// Connection direction statistics: how much of the relay's traffic was
// read, written or both on each OR connection, per interval. Main thread
// only.
//
// Not built yet: nothing is counted; the interval calls are what the
// relay's acts need now.
#pragma once

#include <ctime>

// Starts an interval at NOW. Now: nothing to count.
void conn_stats_init(time_t now);
// Stops the collector and forgets its counts. Now: nothing to forget.
void conn_stats_terminate(void);
