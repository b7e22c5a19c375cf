// The exit relay's DNS resolver: names that exit streams ask for are
// looked up through libevent's evdns (configured from the host's resolver
// file, "/etc/resolv.conf" unless ServerDNSResolvConfFile names another),
// answers are cached by lower-cased name with fuzzed lifetimes, streams
// asking for a name already in flight join its lookup, and the
// nameservers are checked for hijacking of failed or well-known names. A
// relay whose resolver is broken stops offering to exit. Main thread
// only; evdns callbacks arrive through the event loop. Time is
// approx_time().
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/or/relay/relay_msg_st.h"

struct edge_connection_t;
struct networkstatus_t;
struct vek_addr_t;

// ---- Configuration ----

// Empties the cache and, on a relay, configures the nameservers (reading
// the resolver file even when it did not change). 0, or -1.
int dns_init(void);
// After an options change or reload. A relay re-reads the resolver file
// when it changed; otherwise the resolver is suspended without
// nameservers. 0, or -1.
int dns_reset(void);
// True while the last configuration of the nameservers failed.
bool has_dns_init_failed(void);
// Re-applies the resolver's consensus parameters (query timeout and
// attempts) from NS on a relay.
void dns_new_consensus_params(const networkstatus_t *ns);
// How many nameservers are configured, and a copy of the address of the
// INDEXth (the caller frees it; null when out of range).
int number_of_configured_nameservers(void);
vek_addr_t *configured_nameserver_address(size_t index);
// At exit, before dns_free_all: frees the resolver, failing the queries
// in flight.
void dns_shutdown(void);
// Frees the cache, its expiry queue and what the configuration kept.
void dns_free_all(void);

// ---- Streams ----

// Starts resolving the address of EXITCONN, an exit stream without a
// socket attached to a relay circuit: 1 answered now (a literal or a
// cached answer; a connect stream is on the circuit's stream list, a
// resolve stream got its RESOLVED and is detached), 0 waiting (the stream
// is on the circuit's resolving list), -1 permanent or -2 transient
// failure: then EXITCONN has been freed (unless marked for close) and a
// connect stream still needs its END.
int dns_resolve(edge_connection_t *exitconn);
// Sends a RESOLVED error answer of TYPE (RESOLVED_TYPE_ERROR_TRANSIENT or
// RESOLVED_TYPE_ERROR; 255 is sent as the latter) for EXITCONN.
void dns_send_resolved_error_cell(edge_connection_t *exitconn, uint8_t type);
// A waiting exit stream is closing: takes it off its name's waiting list
// (the lookup goes on).
void connection_dns_remove(edge_connection_t *exitconn);
// Fatal when CONN still waits on a lookup, before it is freed.
void assert_connection_edge_not_dns_pending(edge_connection_t *conn);

// ---- Honesty of the nameservers ----

// Asks for names that cannot exist, and 30 seconds later for the
// ServerDNSTestAddresses, to learn whether the nameservers redirect
// failures or everything (only with ServerDNSDetectHijacking).
void dns_launch_correctness_checks(void);
// Forgets what those checks found, so they run afresh.
void dns_reset_correctness_checks(void);
// Whether most test addresses were redirected: the resolver is useless.
bool dns_seems_to_be_broken(void);
// Whether more than half of the AAAA queries timed out.
bool dns_seems_to_be_broken_for_ipv6(void);

// ---- Memory ----

// Estimated bytes held by the answer cache.
size_t dns_cache_total_allocation(void);
// Drops entries in order of expiry, judged from NOW on in steps of 15
// minutes, until at least BYTES_TO_REMOVE are freed or the cache is
// empty; the bytes freed.
size_t dns_cache_handle_oom(time_t now, size_t bytes_to_remove);
// Logs the size of the answer cache at SEVERITY (domain MM).
void dump_dns_mem_usage(int severity);
