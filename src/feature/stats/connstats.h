// Connection-direction statistics (ConnDirectionStatistics): every 10
// seconds each OR connection is classified by whether it mostly read,
// mostly wrote, did both, or moved too little to say; the daily totals, for
// all connections and for IPv6 ones, are written to "conn-stats" in the
// "stats" subdirectory. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct connection_t;

// Starts an interval at NOW.
void conn_stats_init(time_t now);
// Starts a new interval at NOW with zero counts and no connections.
void conn_stats_reset(time_t now);
// Stops the collector and forgets its counts.
void conn_stats_terminate(void);
// Empties and frees the connection table (at exit).
void conn_stats_free_all(void);

// Counts N_READ and N_WRITTEN bytes of the OR connection CONN_ID (its
// global identifier) at NOW; IS_IPV6 marks the connection as IPv6. A report
// at or past the end of the current 10-second window first classifies
// every connection of that window. Nothing while off.
void conn_stats_note_or_conn_bytes(uint64_t conn_id, size_t n_read,
                                   size_t n_written, time_t now,
                                   bool is_ipv6);

// The "conn-bi-direct" and "ipv6-conn-bi-direct" lines at NOW (a new
// string), or null while off.
char *conn_stats_format(time_t now);
// Writes the file when a day has passed since the interval began (and
// starts a new one); the time of the next write, or 0 while off.
time_t conn_stats_save(time_t now);

// A new connection CONN was opened (INBOUND: accepted by a listener):
// counted by type and family in the relay's connection counters.
void note_connection(bool inbound, const connection_t *conn);
