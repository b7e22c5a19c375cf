// The exit relay's DNS resolver and its answer cache. Main thread only.
//
// Not built yet: there is no exit resolver; nothing is configured, the
// cache is always empty, and its memory report says so. The resolver, its cache and
// the correctness checks arrive with exit support.
#pragma once

#include <cstddef>
#include <ctime>

struct networkstatus_t;
// Empties the cache and, on a relay, configures the resolver's name
// servers. 0, or -1 when none could be configured. Now: always 0.
int dns_init(void);
// Re-reads the resolver configuration after an options change or reload.
// 0 or -1. Now: always 0.
int dns_reset(void);
// Logs the size of the answer cache at SEVERITY (domain MM).
void dump_dns_mem_usage(int severity);

struct edge_connection_t;

// Checks that no pending lookup refers to CONN (fatal otherwise), before
// CONN is freed. Now: no lookup is ever pending.
void assert_connection_edge_not_dns_pending(edge_connection_t *conn);
// Forgets what the checks of the resolver's honesty found, so they run
// again (the address changed). Now: no checks run.
void dns_reset_correctness_checks(void);

// Re-reads the resolver's consensus parameters from NS. Now: no resolver.
void dns_new_consensus_params(const networkstatus_t *ns);

// Estimated bytes held by the answer cache. Now: the cache is empty; 0.
size_t dns_cache_total_allocation(void);
// Drops cached answers (judged at NOW) until at least BYTES_TO_REMOVE are
// freed; the bytes freed. Now: 0.
size_t dns_cache_handle_oom(time_t now, size_t bytes_to_remove);

// ---- exitstreams ----
// Starts resolving the exit stream EXITCONN's address: 1 when the answer is
// known now (a connect is then on its circuit's stream list; a resolve has
// its RESOLVED), 0 when it waits, -1 / -2 on a permanent / transient
// failure (EXITCONN was freed). Now: only literal addresses resolve
// (TTL 1800); every name fails permanently.
int dns_resolve(edge_connection_t *exitconn);
// Sends a RESOLVED error answer of TYPE (0xF0 transient, 0xF1 permanent)
// for EXITCONN.
void dns_send_resolved_error_cell(edge_connection_t *exitconn, int type);
// Takes EXITCONN, which is being closed, off its pending lookup. Now: no
// lookup is ever pending.
void connection_dns_remove(edge_connection_t *exitconn);
