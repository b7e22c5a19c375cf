// Inside the exit resolver: the cache entry, the table and expiry queue,
// and the calls its files make of each other (and tests make of them).
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/container/ht.h"
#include "lib/err/log_levels.h"
#include "lib/net/address.h"

struct edge_connection_t;
struct evdns_base;
struct smartlist_t;

// The resolver logs in the stream domain.
inline constexpr log_domain_mask_t LD_EXIT = LD_EDGE;

inline constexpr uint32_t CACHED_RESOLVE_MAGIC = 0x1234F00D;
inline constexpr size_t MAX_ADDRESSLEN = 256;

inline constexpr uint8_t RESOLVE_STATE_PENDING = 0;
inline constexpr uint8_t RESOLVE_STATE_DONE = 1;
inline constexpr uint8_t RESOLVE_STATE_CACHED = 2;

inline constexpr unsigned ANSWER_NONE = 0;
inline constexpr unsigned ANSWER_INFLIGHT = 1;
inline constexpr unsigned ANSWER_OK = 2;
inline constexpr unsigned ANSWER_ERROR = 3;

// The query types recorded with each launched query.
inline constexpr uint8_t DNS_QUERY_A = 1;
inline constexpr uint8_t DNS_QUERY_PTR = 2;
inline constexpr uint8_t DNS_QUERY_AAAA = 3;

// How long a lookup may stay unanswered, and how long a literal address
// counts as valid.
inline constexpr time_t RESOLVE_MAX_TIMEOUT = 300;
inline constexpr uint32_t DEFAULT_DNS_TTL = 1800;
// Every answer sent to a client carries this TTL.
inline constexpr uint32_t RESOLVED_TTL_SENT = 60;

struct pending_connection_t {
  edge_connection_t *conn;
  pending_connection_t *next;
};

struct cached_resolve_t {
  ht_entry<cached_resolve_t> node;
  uint32_t magic;
  char address[MAX_ADDRESSLEN];  // lower-case
  uint8_t state;
  unsigned res_status_ipv4 : 2;
  unsigned res_status_ipv6 : 2;
  unsigned res_status_hostname : 2;
  union {
    uint32_t addr_ipv4;  // network order
    int err_ipv4;
  } result_ipv4;
  union {
    uint8_t addr_ipv6[16];
    int err_ipv6;
  } result_ipv6;
  union {
    char *hostname;  // owned
    int err_hostname;
  } result_ptr;
  uint32_t ttl_ipv4, ttl_ipv6, ttl_hostname;
  time_t expire;  // 0 until queued
  pending_connection_t *pending_connections;
  int minheap_idx;
};

// Fatal unless RESOLVE is a sound entry.
void assert_resolve_ok(const cached_resolve_t *resolve);

// ---- The cache (dns_cache.cc) ----

// The entry for QUERY's address in the table, or null. No checks.
cached_resolve_t *dns_get_cache_entry(const cached_resolve_t *query);
// Adds NEW_ENTRY to the table.
void dns_insert_cache_entry(cached_resolve_t *new_entry);
// Takes RESOLVE out of the table; fatal (after WHAT is logged) when the
// table holds another entry under its name.
void dns_remove_cache_entry(cached_resolve_t *resolve, const char *what);
// Queues RESOLVE for expiry at EXPIRE (set once).
void set_expiry(cached_resolve_t *resolve, time_t expire);
// Frees the entries whose time has come by NOW.
void purge_expired_resolves(time_t now);
// Fails every stream waiting on ADDRESS and retires its entry.
void dns_cancel_pending_resolve(const char *address);
// Replaces the answered RESOLVE in the table by a cached copy.
void make_pending_resolve_cached(cached_resolve_t *resolve);
// Frees RESOLVE and its host name.
void free_cached_resolve(cached_resolve_t *resolve);
// Whether the table holds no entry.
bool dns_cache_is_empty(void);
// A new pending entry for ADDRESS (lower-case) with EXITCONN waiting.
cached_resolve_t *new_pending_resolve(const char *address,
                                      edge_connection_t *exitconn);

// ---- Streams (dns_answer.cc) ----

// Gives the waiting streams of the answered RESOLVE their outcome.
void inform_pending_connections(cached_resolve_t *resolve);
// Detaches EXITCONN from its circuit and frees it unless it is marked.
void dns_free_exit_conn(edge_connection_t *exitconn);
// Sends END with REASON for EXITCONN unless it is marked for close.
void dns_end_exit_conn(edge_connection_t *exitconn, uint8_t reason);

// ---- Queries (dns_launch.cc) ----

// Launches one query of QUERY_TYPE for ADDRESS (PTR_ADDRESS: the address
// of a reverse name) through the ordinary answer callback. 0 or -1.
int launch_one_resolve(const char *address, uint8_t query_type,
                       const vek_addr_t *ptr_address);
// How many launched queries still wait for their callback.
int dns_queries_in_flight(void);
// Launches the queries of the pending RESOLVE for EXITCONN's name. 0, or
// -1 after logging why.
int launch_resolve(cached_resolve_t *resolve);
// Records an answer for ADDRESS of QUERY_TYPE: DNS_ERR_* RESULT, the
// address or host name, and the (fuzzed) TTL.
void dns_found_answer(const char *address, uint8_t query_type, int result,
                      const vek_addr_t *addr, const char *hostname,
                      uint32_t ttl);

// ---- Configuration (dns_config.cc) ----

// The resolver, or null before the first configuration.
evdns_base *dns_evdns_base(void);
// Whether nameservers are configured.
bool dns_nameservers_configured(void);
// Configures the nameservers from the resolver file (FORCE: even when it
// did not change). 0 or -1.
int configure_nameservers(int force);
// The resolver's handler of its own log lines.
void evdns_log_cb(int is_warning, const char *msg);

// ---- Honesty checks (dns_hijack.cc) ----

// Whether the answer address text ADDR was seen answering bogus names.
bool answer_is_wildcarded(const char *addr);
// Whether NAME is one of ServerDNSTestAddresses (any case).
bool is_test_address(const char *name);
// The answer for the test name ADDRESS was hijacked.
void add_wildcarded_test_address(const char *address);
// IPv6 query and timeout counters.
void dns_note_ipv6_request(void);
void dns_note_ipv6_answer(int result);
// Frees the check state (exit).
void dns_hijack_free_all(void);
