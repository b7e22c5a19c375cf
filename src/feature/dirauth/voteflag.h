// How an authority decides the flags of the relays in its vote, and the
// thresholds it publishes with them. Main thread only.
//
// Not built yet: the flag rules and thresholds; an entry takes the node's
// marks as set_routerstatus_from_routerinfo copies them, the thresholds
// are all zero and no relay's running mark is re-judged.
#pragma once

#include <ctime>

struct digestmap_t;
struct node_t;
struct routerinfo_t;
struct routerstatus_t;

// Whether this authority has watched relays long enough to call one
// unreachable: it started more than TestingAuthDirTimeToLearnReachability
// ago.
bool running_long_enough_to_decide_unreachable(void);
// Recomputes the thresholds from the relays that count, leaving out those
// in SYBILS (identity digests). Now: nothing.
void dirserv_compute_performance_thresholds(digestmap_t *sybils);
// Re-judges whether the relay of RI is running at NOW. Now: nothing.
void dirserv_set_router_is_running(routerinfo_t *ri, time_t now);
// Fills RS for the relay of NODE and RI at NOW, listing BadExit and
// MiddleOnly only when LISTBADEXITS, LISTMIDDLEONLY. Now: the node's
// marks, as set_routerstatus_from_routerinfo copies them.
void dirauth_set_routerstatus_from_routerinfo(routerstatus_t *rs,
                                              const node_t *node,
                                              const routerinfo_t *ri,
                                              time_t now, int listbadexits,
                                              int listmiddleonly);
// The text of the vote's "flag-thresholds" line; a new string. Now: every
// threshold zero.
char *dirserv_get_flag_thresholds_line(void);
