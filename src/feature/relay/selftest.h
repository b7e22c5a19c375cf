// The relay's reachability self-tests: testing circuits that end at this
// relay, so that a CREATE cell arriving on an inbound connection to one of
// our published addresses shows that ORPort reachable from outside; and
// the bandwidth test over those circuits. Main thread only.
#pragma once

#include <ctime>

struct or_options_t;

// Reachability tests run during the first this many seconds of uptime;
// after that, unreachable ORPorts are warned about.
inline constexpr int TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT = 20 * 60;

// Whether our ORPort of FAMILY (AF_INET, AF_INET6, or 0 for both) seems
// reachable: with AssumeReachable or the network disabled always; else a
// family we publish an ORPort of must have been found reachable (IPv6 is
// skipped when AssumeReachableIPv6 is exactly 1). Another family is a
// bug, answered true.
bool router_orport_seems_reachable(const or_options_t *options, int family);
// A CREATE cell reached our ORPort of FAMILY from outside: marks it
// reachable (once), logs the good news and rebuilds the descriptor.
void router_orport_found_reachable(int family);
// Launches a testing circuit for each family that is not yet reachable,
// or for both while too few testing circuits are open.
void router_do_reachability_checks(void);
// Forgets what the tests found (the address changed).
void router_reset_reachability(void);
// Sends DROP cells over every open testing circuit: min(BandwidthRate ×
// 10 / 514, 1000) / NUM_CIRCS each.
void router_perform_bandwidth_test(int num_circs, time_t now);
