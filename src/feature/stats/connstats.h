// Connection-direction statistics (ConnDirectionStatistics): how much of
// the relay's traffic read and written on its links flowed in each
// direction, written to "conn-stats". Main thread only.
//
// Not built yet: no link bytes are counted.
#pragma once

#include <ctime>

// Writes the statistics file when a day has passed since the last write;
// returns the time of the next write, or 0 when the statistics are off.
// Now: nothing is counted, 0.
time_t conn_stats_save(time_t now);
