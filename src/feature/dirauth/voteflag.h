// How an authority decides the flags of the relays in its vote, and the
// thresholds it publishes with them. The thresholds are recomputed before
// every vote from the relays that count (active, not sybils, with a
// credible bandwidth) and kept until the next computation; the node marks
// of each relay are rewritten as its entry is filled. Main thread only.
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
// in SYBILS (identity digests; may be null).
void dirserv_compute_performance_thresholds(digestmap_t *sybils);
// The same for a bridge authority, with no sybils.
void dirserv_compute_bridge_flag_thresholds(void);
// Decides whether the relay of RI is running at NOW and stores it as its
// node's running mark; a relay found down is reported to the stability
// history once relays have been watched long enough.
void dirserv_set_router_is_running(routerinfo_t *ri, time_t now);
// dirserv_set_router_is_running for every bridge descriptor.
void dirserv_set_bridges_running(time_t now);
// Fills RS for the relay of NODE and RI at NOW (rewriting the node's
// stable, fast and HSDir marks), listing BadExit and MiddleOnly only when
// LISTBADEXITS, LISTMIDDLEONLY.
void dirauth_set_routerstatus_from_routerinfo(routerstatus_t *rs,
                                              const node_t *node,
                                              const routerinfo_t *ri,
                                              time_t now, int listbadexits,
                                              int listmiddleonly);
// The text of the vote's "flag-thresholds" line; a new string.
char *dirserv_get_flag_thresholds_line(void);
