// Connection-direction statistics (ConnDirectionStatistics): how much of
// the relay's traffic read and written on its links flowed in each
// direction, per interval, written to "conn-stats". Main thread only.
//
// Not built yet: nothing is counted; the calls are what the relay's acts,
// the periodic events and the connection code need now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct connection_t;

// Starts an interval at NOW. Now: nothing to count.
void conn_stats_init(time_t now);
// Stops the collector and forgets its counts. Now: nothing to forget.
void conn_stats_terminate(void);

// Writes the statistics file when a day has passed since the last write;
// returns the time of the next write, or 0 when the statistics are off.
// Now: nothing is counted, 0.
time_t conn_stats_save(time_t now);
// Counts N_READ and N_WRITTEN bytes of the OR connection CONN_ID at NOW.
// Now: not counted.
void conn_stats_note_or_conn_bytes(uint64_t conn_id, size_t n_read,
                                   size_t n_written, time_t now,
                                   bool is_ipv6);
// Per-connection statistics of a new connection (INBOUND: accepted). Now:
// not counted.
void note_connection(bool inbound, const connection_t *conn);
