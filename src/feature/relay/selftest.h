// The relay's reachability self-tests: circuits through itself that show
// its ORPort can be reached from outside, and the bandwidth test. Main
// thread only.
//
// Not built yet: no self-test circuit is built, so no port is ever found
// reachable.
#pragma once

#include <ctime>

struct or_options_t;

// Whether the ORPort of FAMILY seems reachable (tested, or no test
// needed: AssumeReachable, a bridge). Now: only when no test is needed.
bool router_orport_seems_reachable(const or_options_t *options, int family);
// A test circuit reached our ORPort of FAMILY.
void router_orport_found_reachable(int family);
// Launches the reachability tests that are due.
void router_do_reachability_checks(void);
// Forgets what the tests found (the address changed).
void router_reset_reachability(void);
// Sends test cells over NUM_CIRCS circuits to measure our bandwidth.
void router_perform_bandwidth_test(int num_circs, time_t now);
