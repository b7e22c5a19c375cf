// What the country statistics' files share: walks over the client
// history, the per-country request counts and whether directory-request
// statistics run. Main thread only.
#pragma once

#include <sys/time.h>

#include <ctime>

// Removes every client (any action) last seen before CUTOFF.
void geoip_remove_old_clients(time_t cutoff);
// Removes every client of ACTION.
void geoip_remove_clients_of(int action);
// Zeroes the network-status request counts of every country.
void geoip_reset_request_counts(void);
// The number of clients of ACTION seen at or after SINCE.
int geoip_count_clients_seen_since(int action, time_t since);
// Whether directory-request statistics run (geoip_dirreq.cc).
bool geoip_dirreq_stats_running(void);
// Frees the client history and the request counts.
void geoip_client_history_free_all(void);
// Forgets every tracked directory request and response count.
void geoip_dirreq_free_all(void);

// Tests only: replaces the wall clock (with microseconds) that times
// directory requests; nullptr restores vek_gettimeofday.
using dirreq_clock_reader_t = void (*)(struct timeval *tv);
void dirreq_set_clock_reader_for_testing(dirreq_clock_reader_t reader);
