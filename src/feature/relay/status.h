// The heartbeat: a periodic block of notice lines (domain HEARTBEAT) about
// what the process has been doing: uptime, circuits, traffic and
// connections, accounting, cell fullness and TLS overhead, handshakes and
// link protocols, clients of a bridge, main-loop statistics, circuits
// closed for unrecognized cells and onion-service activity. It also keeps
// the counters only it reports. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct connection_t;

// Logs the heartbeat. 0, or -1 when a public relay has no descriptor of
// its own yet (then nothing is logged and the caller retries sooner).
int log_heartbeat(time_t now);

// A new connection CONN was opened (INBOUND: accepted by a listener):
// counted by direction and address family here and in the relay's
// connection counters.
void note_connection(bool inbound, const connection_t *conn);
// A circuit on which we were the last hop was closed after SECONDS_ALIVE
// having seen N_CELLS unrecognized cells. Reported by the next heartbeat.
void note_circ_closed_for_unrecognized_cells(time_t seconds_alive,
                                             uint32_t n_cells);

// The heartbeat's ways of writing amounts: "1023 kB", "1.00 MB",
// "1.00 GB"; and durations: "1:00 hours", "1 day 1:01 hours".
std::string bytes_to_usage(uint64_t bytes);
std::string secs_to_uptime(long secs);
