// The exit resolver's answer cache: a table of pending and cached entries
// by name, and a heap of every entry (retired ones too) by expiry, so that
// purging costs only what expired.
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/or/stream/edge_connection_st.h"
#include "ext/siphash/siphash.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_internal.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Keeps the resolver's entries in two shared structures, a hash table by name and a min-heap by
// expiry time. Pending and cached entries are in the table; a retired one (RESOLVE_STATE_DONE) is
// reachable only through the heap. A finished lookup is replaced in the table by a cached copy,
// and a cancelled one is taken out, while the old entry waits in the heap until
// purge_expired_resolves pops and frees it. Each entry therefore needs exactly one set_expiry
// call, and its state must match whether it is in the table.
uint32_t cached_resolve_hash(const cached_resolve_t *a) {
  return uint32_t(siphash24g(a->address, strnlen(a->address, MAX_ADDRESSLEN)));
}

// Compares the same bytes that the hash covers, so equal names share a hash. Case counts, which is
// why assert_resolve_ok insists on lower case.
bool cached_resolves_eq(const cached_resolve_t *a, const cached_resolve_t *b) {
  return strncmp(a->address, b->address, MAX_ADDRESSLEN) == 0;
}

using cache_map_impl = ht_impl<cached_resolve_t, &cached_resolve_t::node,
                               cached_resolve_hash, cached_resolves_eq>;

ht_head<cached_resolve_t> cache_root;
// Null until the first set_expiry call creates it.
smartlist_t *cached_resolve_pqueue = nullptr;

// Compares instead of subtracting, because a difference of two time_t values may not fit an int.
int compare_cached_resolves_by_expiry(const void *a, const void *b) {
  const auto *x = static_cast<const cached_resolve_t *>(a);
  const auto *y = static_cast<const cached_resolve_t *>(b);
  return x->expire < y->expire ? -1 : x->expire > y->expire ? 1 : 0;
}

constexpr ptrdiff_t kHeapIndex = offsetof(cached_resolve_t, minheap_idx);

// Takes RESOLVE out of the table when it is pending or cached; a retired
// entry must not be there.
void unlink_expired(cached_resolve_t *resolve) {
  // A newer entry with the same name may be in the table by now, so the assertion compares
  // pointers, not names.
  if (resolve->state == RESOLVE_STATE_DONE) {
    vek_assert(dns_get_cache_entry(resolve) != resolve);
    return;
  }
  dns_remove_cache_entry(resolve, "expired");
}

// Fails every stream waiting on RESOLVE: each gets END with REASON
// (unless marked for close), leaves its circuit and is freed.
void fail_pending_connections(cached_resolve_t *resolve, uint8_t reason) {
  while (pending_connection_t *pend = resolve->pending_connections) {
    // The node is unlinked and freed before the stream is touched, so the list never holds a
    // stream that is already freed.
    resolve->pending_connections = pend->next;
    edge_connection_t *conn = pend->conn;
    vek_free(pend);
    vek_assert(conn->base_.s == -1);
    conn->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
    // END has to come first, since the next call frees the stream.
    dns_end_exit_conn(conn, reason);
    dns_free_exit_conn(conn);
  }
}

// The streams still waiting when a lookup ran out of time get END TIMEOUT.
void close_timed_out(cached_resolve_t *resolve) {
  log_debug(LD_EXIT,
            "Expiring a dns resolve %s that's still pending. Forgot to cull "
            "it? DNS resolve didn't tell us about the timeout?",
            resolve->address);
  if (resolve->pending_connections)
    log_debug(LD_EXIT,
              "Closing pending connections on timed-out DNS resolve!");
  fail_pending_connections(resolve, END_STREAM_REASON_TIMEOUT);
}

}  // namespace

void assert_resolve_ok(const cached_resolve_t *resolve) {
  vek_assert(resolve);
  vek_assert(resolve->magic == CACHED_RESOLVE_MAGIC);
  // Proves that the name is terminated before the loop below runs up to its NUL.
  vek_assert(strnlen(resolve->address, MAX_ADDRESSLEN) < MAX_ADDRESSLEN);
  for (const char *p = resolve->address; *p; ++p)
    vek_assert(!isupper(static_cast<unsigned char>(*p)));
  if (resolve->state != RESOLVE_STATE_PENDING)
    vek_assert(!resolve->pending_connections);
}

// Only the address of QUERY needs to be set. The result is the entry in the table itself, not a
// copy.
cached_resolve_t *dns_get_cache_entry(const cached_resolve_t *query) {
  return cache_map_impl::find(&cache_root, query);
}

// The table links the entry through its own node field, so the entry must stay alive until it is
// removed.
void dns_insert_cache_entry(cached_resolve_t *new_entry) {
  cache_map_impl::insert(&cache_root, new_entry);
}

void dns_remove_cache_entry(cached_resolve_t *resolve, const char *what) {
  // Removal goes by name and can therefore return another entry with the same name. Both are
  // logged before the assertion below stops the process.
  cached_resolve_t *got = cache_map_impl::remove(&cache_root, resolve);
  if (got != resolve) {
    log_err(LD_BUG,
            "The %s resolve we purged didn't match any in the cache. Tried "
            "to purge %s (%p); instead got %s (%p).",
            what, resolve->address, static_cast<void *>(resolve),
            got ? got->address : "NULL", static_cast<void *>(got));
  }
  vek_assert(got == resolve);
}

bool dns_cache_is_empty(void) { return cache_root.hth_n_entries == 0; }

// The new entry has EXITCONN as its first waiter but is in neither the table nor the heap; the
// caller still has to insert it and set its expiry.
cached_resolve_t *new_pending_resolve(const char *address,
                                      edge_connection_t *exitconn) {
  auto *resolve = new cached_resolve_t{};
  resolve->magic = CACHED_RESOLVE_MAGIC;
  resolve->state = RESOLVE_STATE_PENDING;
  resolve->minheap_idx = -1;
  snprintf(resolve->address, sizeof(resolve->address), "%s", address);
  auto *pend = static_cast<pending_connection_t *>(
      vek_calloc(1, sizeof(pending_connection_t)));
  pend->conn = exitconn;
  resolve->pending_connections = pend;
  return resolve;
}

// The entry must already be out of the table and the heap, or be freed as part of tearing both
// down. Nodes of waiting streams are freed, the streams themselves are not.
void free_cached_resolve(cached_resolve_t *resolve) {
  if (!resolve)
    return;
  while (pending_connection_t *pend = resolve->pending_connections) {
    resolve->pending_connections = pend->next;
    vek_free(pend);
  }
  // The entry owns a host name string only in this state.
  if (resolve->res_status_hostname == ANSWER_OK)
    vek_free(resolve->result_ptr.hostname);
  // Lets the magic check in assert_resolve_ok catch a stale pointer.
  resolve->magic = 0xFF00FF00;
  delete resolve;
}

void set_expiry(cached_resolve_t *resolve, time_t expire) {
  // Zero means that the entry is not in the heap yet. Changing the time of an entry already there
  // would break the heap's order.
  vek_assert(resolve->expire == 0);
  if (!cached_resolve_pqueue)
    cached_resolve_pqueue = smartlist_new();
  resolve->expire = expire;
  smartlist_pqueue_add(cached_resolve_pqueue,
                       compare_cached_resolves_by_expiry, kHeapIndex, resolve);
}

void purge_expired_resolves(time_t now) {
  if (!cached_resolve_pqueue)
    return;
  while (smartlist_len(cached_resolve_pqueue)) {
    auto *resolve =
        static_cast<cached_resolve_t *>(smartlist_get(cached_resolve_pqueue, 0));
    // The front entry expires first, so the loop can stop at the first one not yet due. With NOW
    // at 1000 and expiries 900, 1000 and 1001, the first two go and the third stays.
    if (resolve->expire > now)
      break;
    smartlist_pqueue_pop(cached_resolve_pqueue,
                         compare_cached_resolves_by_expiry, kHeapIndex);
    if (resolve->state == RESOLVE_STATE_PENDING) {
      close_timed_out(resolve);
    } else {
      if (resolve->state == RESOLVE_STATE_CACHED)
        log_debug(LD_EXIT,
                  "Forgetting old cached resolve (address %s, expires %lu)",
                  resolve->address, static_cast<unsigned long>(resolve->expire));
      vek_assert(!resolve->pending_connections);
    }
    // Comes after the waiting streams were failed and before the entry is freed, because unlinking
    // reads its state and name.
    unlink_expired(resolve);
    free_cached_resolve(resolve);
  }
}

void dns_cancel_pending_resolve(const char *address) {
  cached_resolve_t search{};
  snprintf(search.address, sizeof(search.address), "%s", address);
  cached_resolve_t *resolve = dns_get_cache_entry(&search);
  if (!resolve)
    return;
  // The lookup has ended already, so there is nothing to cancel.
  if (resolve->state != RESOLVE_STATE_PENDING) {
    if (resolve->pending_connections) {
      log_warn(LD_BUG, "Address %s is not pending but has pending "
               "connections!", resolve->address);
      vek_assert_nonfatal_once(0);
    }
    return;
  }
  if (!resolve->pending_connections) {
    log_warn(LD_BUG, "Address %s is pending but has no pending connections!",
             resolve->address);
    vek_assert_nonfatal_once(0);
    return;
  }
  log_debug(LD_EXIT, "Failing all connections waiting on DNS resolve of %s",
            resolve->address);
  fail_pending_connections(resolve, END_STREAM_REASON_RESOLVEFAILED);
  dns_remove_cache_entry(resolve, "cancelled");
  // The entry is not freed here, since the heap may still point to it. This state tells the later
  // purge not to look for it in the table.
  resolve->state = RESOLVE_STATE_DONE;
}

// Puts a cached copy in the table in place of RESOLVE, because the copy needs its own expiry and
// set_expiry accepts an entry only once. RESOLVE keeps its state and its place in the heap; it
// must be set to RESOLVE_STATE_DONE before it expires, or unlink_expired would fail to find it in
// the table and abort.
void make_pending_resolve_cached(cached_resolve_t *resolve) {
  cached_resolve_t *removed = cache_map_impl::remove(&cache_root, resolve);
  if (removed != resolve) {
    log_err(LD_BUG,
            "The pending resolve we found wasn't removable from the cache. "
            "Tried to purge %s (%p); instead got %s (%p).",
            resolve->address, static_cast<void *>(resolve),
            removed ? removed->address : "NULL", static_cast<void *>(removed));
  }
  assert_resolve_ok(resolve);
  auto *copy = new cached_resolve_t{};
  memcpy(copy->address, resolve->address, sizeof(copy->address));
  copy->magic = CACHED_RESOLVE_MAGIC;
  copy->state = RESOLVE_STATE_CACHED;
  copy->minheap_idx = -1;
  copy->res_status_ipv4 = resolve->res_status_ipv4;
  copy->res_status_ipv6 = resolve->res_status_ipv6;
  copy->res_status_hostname = resolve->res_status_hostname;
  copy->result_ipv4 = resolve->result_ipv4;
  copy->result_ipv6 = resolve->result_ipv6;
  copy->result_ptr = resolve->result_ptr;
  // Both entries free their host name, so the copy needs its own string.
  if (resolve->res_status_hostname == ANSWER_OK)
    copy->result_ptr.hostname = vek_strdup(resolve->result_ptr.hostname);
  copy->ttl_ipv4 = resolve->ttl_ipv4;
  copy->ttl_ipv6 = resolve->ttl_ipv6;
  copy->ttl_hostname = resolve->ttl_hostname;
  // The entry lives as long as its shortest answer.
  uint32_t ttl = UINT32_MAX;
  // Errors count as answers, and queries without a result are ignored. An IPv4 answer with 300
  // seconds and an IPv6 error with 60 give 60. With no result at all the lifetime stays at
  // UINT32_MAX.
  const auto done = [](unsigned status) {
    return status == ANSWER_OK || status == ANSWER_ERROR;
  };
  if (done(copy->res_status_ipv4) && copy->ttl_ipv4 < ttl)
    ttl = copy->ttl_ipv4;
  if (done(copy->res_status_ipv6) && copy->ttl_ipv6 < ttl)
    ttl = copy->ttl_ipv6;
  if (done(copy->res_status_hostname) && copy->ttl_hostname < ttl)
    ttl = copy->ttl_hostname;
  dns_insert_cache_entry(copy);
  set_expiry(copy, approx_time() + time_t(ttl));
  assert_resolve_ok(copy);
}

// Counts the table and the entries in it. Retired entries, host name strings and the heap are not
// included.
size_t dns_cache_total_allocation(void) {
  return sizeof(cached_resolve_t) * cache_root.hth_n_entries +
         sizeof(cached_resolve_t *) * cache_root.hth_table_length +
         sizeof(cache_root);
}

size_t dns_cache_handle_oom(time_t now, size_t bytes_to_remove) {
  size_t removed = 0;
  // Every table entry must also be in the heap, or this loop might never end. With NOW at 1000 and
  // entries expiring at 1500 and 3000, the rounds at 1900 and 3700 free them. Pending lookups are
  // purged as well, and their streams get END TIMEOUT.
  while (!dns_cache_is_empty()) {
    const size_t before = dns_cache_total_allocation();
    purge_expired_resolves(now);
    removed += before - dns_cache_total_allocation();
    // Move the horizon a quarter hour on each round, so entries go
    // in order of expiry.
    now += 900;
    if (removed >= bytes_to_remove)
      break;
  }
  return removed;
}

void dump_dns_mem_usage(int severity) {
  log_fn(severity, LD_MM, "Our DNS cache has %d entries.",
         int(cache_root.hth_n_entries));
  log_fn(severity, LD_MM, "Our DNS cache size is approximately %u bytes.",
         unsigned(dns_cache_total_allocation()));
}

void dns_free_all(void) {
  if (cached_resolve_pqueue) {
    for (int i = 0; i < smartlist_len(cached_resolve_pqueue); ++i) {
      auto *r = static_cast<cached_resolve_t *>(
          smartlist_get(cached_resolve_pqueue, i));
      // Retired entries are freed here because only the heap still knows them. The others are in
      // the table too and are left to the loop below, so that none is freed twice.
      if (r->state == RESOLVE_STATE_DONE)
        free_cached_resolve(r);
    }
    smartlist_free(cached_resolve_pqueue);
  }
  for (cached_resolve_t **p = cache_map_impl::start(&cache_root); p;) {
    cached_resolve_t *r = *p;
    // Advances and unlinks before the free, because it has to read the link inside the entry.
    p = cache_map_impl::next_rmv(&cache_root, p);
    free_cached_resolve(r);
  }
  cache_map_impl::HT_CLEAR(&cache_root);
  dns_hijack_free_all();
}
