// The out-of-sockets handler: when the process holds too many sockets, or
// a socket call just failed for lack of descriptors, it closes relay-link
// (OR) connections, those carrying the most circuits first, until the
// count can fall back to a target. It keeps no state: the connections it
// closes are marked at once, so a second run in the same loop turn counts
// them as moribund and closes no more than needed. Main thread only.
#pragma once

struct connection_t;
struct smartlist_t;

// Runs the handler with N_SOCKS open sockets (negative is fatal); FAILED
// when a socket call just ran out of descriptors. Does nothing under
// DisableOOSCheck.
void connection_check_oos(int n_socks, int failed);

// Up to N_WANTED victims (connection_t, borrowed; new list the caller
// frees): OR connections with a socket, in the array and not marked,
// those with the most circuits first. Logs per-type counts at info.
smartlist_t *pick_oos_victims(int n_wanted);
// qsort-style order of victims: OR connections first, and among them the
// one with more circuits first.
int oos_victim_comparator(const connection_t *a, const connection_t *b);
// Closes every connection of CONNS (relay links for error, flushing
// first) and logs how many.
void kill_conn_list_for_oos(const smartlist_t *conns);
