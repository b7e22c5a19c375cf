// Queries through evdns and their answers: launching the A, AAAA or PTR
// queries of a pending entry, reading what evdns hands back (hijacked
// answers become "not found"), and filling the entry's answer slots.
#include <arpa/inet.h>
#include <event2/dns.h>

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/mainloop.h"
#include "feature/client/addressmap.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_internal.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/hostname.h"
#include "lib/net/inaddr.h"

namespace {

// Queries launched whose callback has not run yet.
int queries_in_flight = 0;

// Records ADDRESS's answer in the slot of QUERY_TYPE when that slot is
// still in flight.
void fill_slot(cached_resolve_t *resolve, uint8_t query_type, int result,
               const vek_addr_t *addr, const char *hostname, uint32_t ttl) {
  switch (query_type) {
    case DNS_QUERY_A:
      // A slot takes one answer only. Without this test a second answer would overwrite the first,
      // and in the PTR case the earlier host name copy would be lost without being freed.
      if (resolve->res_status_ipv4 != ANSWER_INFLIGHT)
        return;
      // A reply can report success yet bring no usable address, in which case addr is AF_UNSPEC
      // and the slot becomes ANSWER_ERROR holding DNS_ERR_NONE. Address and error share a union,
      // so readers must go by the status and not by the stored value.
      if (result == DNS_ERR_NONE && vek_addr_family(addr) == AF_INET) {
        resolve->result_ipv4.addr_ipv4 = vek_addr_to_ipv4n(addr);
        resolve->res_status_ipv4 = ANSWER_OK;
      } else {
        resolve->result_ipv4.err_ipv4 = result;
        resolve->res_status_ipv4 = ANSWER_ERROR;
      }
      resolve->ttl_ipv4 = ttl;
      return;
    case DNS_QUERY_AAAA:
      if (resolve->res_status_ipv6 != ANSWER_INFLIGHT)
        return;
      if (result == DNS_ERR_NONE && vek_addr_family(addr) == AF_INET6) {
        memcpy(resolve->result_ipv6.addr_ipv6, vek_addr_to_in6_addr8(addr),
               16);
        resolve->res_status_ipv6 = ANSWER_OK;
      } else {
        resolve->result_ipv6.err_ipv6 = result;
        resolve->res_status_ipv6 = ANSWER_ERROR;
      }
      resolve->ttl_ipv6 = ttl;
      return;
    case DNS_QUERY_PTR:
      if (resolve->res_status_hostname != ANSWER_INFLIGHT)
        return;
      if (result == DNS_ERR_NONE && hostname) {
        // The text belongs to evdns and lasts only for the callback, so the entry keeps its own
        // copy, released by free_cached_resolve.
        resolve->result_ptr.hostname = vek_strdup(hostname);
        resolve->res_status_hostname = ANSWER_OK;
      } else {
        resolve->result_ptr.err_hostname = result;
        resolve->res_status_hostname = ANSWER_ERROR;
      }
      resolve->ttl_hostname = ttl;
      return;
    default:
      return;
  }
}

// A slot that was never asked stays ANSWER_NONE and does not hold the entry back, so an A-only
// lookup completes with its one answer.
bool any_in_flight(const cached_resolve_t *resolve) {
  return resolve->res_status_ipv4 == ANSWER_INFLIGHT ||
         resolve->res_status_ipv6 == ANSWER_INFLIGHT ||
         resolve->res_status_hostname == ANSWER_INFLIGHT;
}

// A forward answer ADDR for ADDRESS: DNS_ERR_NONE, or "not found" when it
// is an address the nameservers give for names that do not exist.
int check_forward_answer(const char *address, const vek_addr_t *addr,
                         bool *was_wildcarded) {
  char answer[INET6_ADDRSTRLEN + 1];
  const char *text = vek_addr_to_str(answer, addr, sizeof(answer), 0);
  // An address that cannot be written as text cannot be compared with the wildcard list either, so
  // it is reported as not found.
  if (!text) {
    vek_assert_nonfatal_unreached();
    log_warn(LD_BUG, "vek_inet_ntop() failed!");
    return DNS_ERR_NOTEXIST;
  }
  if (answer_is_wildcarded(answer)) {
    log_debug(LD_EXIT,
              "eventdns said that %s resolves to ISP-hijacked address %s; "
              "treating as a failure.",
              escaped_safe_str(address), escaped_safe_str(answer));
    *was_wildcarded = true;
    return DNS_ERR_NOTEXIST;
  }
  log_debug(LD_EXIT, "eventdns said that %s resolves to %s",
            escaped_safe_str(address), escaped_safe_str(answer));
  return DNS_ERR_NONE;
}

// Every answer of a launched query. ARG is the query type followed by the
// name asked for.
void evdns_callback(int result, char type, int count, int ttl,
                    void *addresses, void *arg) {
  // Balances the increment in launch_one_resolve, and runs for shutdown answers too, since
  // dns_shutdown uses the count to decide whether to run the loop once more.
  --queries_in_flight;
  char *buf = static_cast<char *>(arg);
  const uint8_t orig_query_type = uint8_t(buf[0]);
  const char *address = buf + 1;
  vek_addr_t addr;
  // Starts without a family so that any path that finds no address leaves something fill_slot will
  // refuse.
  vek_addr_make_null(&addr, AF_UNSPEC);
  const char *hostname = nullptr;
  bool was_wildcarded = false;

  if (type == DNS_IPv6_AAAA)
    dns_note_ipv6_answer(result);
  if (result == DNS_ERR_NONE) {
    if (type == DNS_IPv4_A && count) {
      // Only the first address of a reply is checked and kept; further ones are ignored.
      vek_addr_from_ipv4n(&addr, static_cast<uint32_t *>(addresses)[0]);
      result = check_forward_answer(address, &addr, &was_wildcarded);
    } else if (type == DNS_IPv6_AAAA && count) {
      vek_addr_from_in6(&addr, static_cast<in6_addr *>(addresses));
      result = check_forward_answer(address, &addr, &was_wildcarded);
    } else if (type == DNS_PTR && count) {
      // Points into memory owned by evdns, valid only until this callback returns.
      hostname = static_cast<char **>(addresses)[0];
      // The name comes from whoever runs the reverse zone, so it is checked before it can be
      // cached or passed on to streams.
      if (!name_is_valid_for_dns(hostname)) {
        log_fn(get_protocol_warning_severity_level(), LD_EXIT,
               "Received an invalid name %s in a PTR record. Ignoring.",
               escaped(hostname));
        hostname = nullptr;
        result = DNS_ERR_NOTEXIST;
      }
    } else if (count) {
      // The result stays DNS_ERR_NONE here and in the next branch; with no address or host name to
      // store, fill_slot turns it into an error.
      log_info(LD_EXIT,
               "eventdns returned only unrecognized answer types  for %s.",
               escaped_safe_str(address));
    } else {
      log_info(LD_EXIT, "eventdns returned no addresses or error for %s.",
               escaped_safe_str(address));
    }
    // Wipes a hijacked address, so that a failed result is never accompanied by one.
    if (result != DNS_ERR_NONE)
      vek_addr_make_null(&addr, AF_UNSPEC);
  }
  // Ordinary lookups of a test name count here as well as the timed checks, since both come
  // through this callback.
  if (was_wildcarded && is_test_address(address))
    add_wildcarded_test_address(address);
  if (orig_query_type && type && orig_query_type != uint8_t(type))
    log_warn(LD_BUG, "Weird; orig_query_type == %d but type == %d",
             int(orig_query_type), int(type));
  // At shutdown nothing is recorded and no stream is informed; the callback just drops its
  // argument. The original query type is used because it names the slot that was marked in flight.
  if (result != DNS_ERR_SHUTDOWN)
    dns_found_answer(address, orig_query_type, result, &addr, hostname,
                     clip_dns_fuzzy_ttl(uint32_t(ttl)));
  rep_hist_note_dns_error(type, uint8_t(result));
  // Must come last, because address points into this buffer.
  vek_free(buf);
}

}  // namespace

// Returns 0 when evdns accepted the query, after which evdns_callback runs once and frees the
// argument. On -1 no callback will come. PTR_ADDRESS is read only for PTR queries, so other
// callers pass null.
int launch_one_resolve(const char *address, uint8_t query_type,
                       const vek_addr_t *ptr_address) {
  evdns_base *base = dns_evdns_base();
  if (!base)
    return -1;
  // The search-domain option matters only for A and AAAA; the reverse queries below always turn
  // searching off.
  const int flags =
      get_options()->ServerDNSSearchDomains ? 0 : DNS_QUERY_NO_SEARCH;
  const size_t len = strlen(address);
  // One byte for the type plus the name and its terminator: "example.com" has 11 characters and
  // takes 13 bytes. The copy also frees the query from the lifetime of the caller's string.
  char *arg = static_cast<char *>(vek_malloc(len + 2));
  arg[0] = char(query_type);
  memcpy(arg + 1, address, len + 1);
  rep_hist_note_dns_request(query_type);
  evdns_request *req = nullptr;
  switch (query_type) {
    case DNS_QUERY_A:
      req = evdns_base_resolve_ipv4(base, address, flags, evdns_callback, arg);
      break;
    case DNS_QUERY_AAAA:
      dns_note_ipv6_request();
      req = evdns_base_resolve_ipv6(base, address, flags, evdns_callback, arg);
      break;
    case DNS_QUERY_PTR:
      if (vek_addr_family(ptr_address) == AF_INET) {
        in_addr in;
        in.s_addr = vek_addr_to_ipv4n(ptr_address);
        req = evdns_base_resolve_reverse(base, &in, DNS_QUERY_NO_SEARCH,
                                         evdns_callback, arg);
      } else if (vek_addr_family(ptr_address) == AF_INET6) {
        in6_addr in6;
        memcpy(&in6, vek_addr_to_in6_addr8(ptr_address), 16);
        req = evdns_base_resolve_reverse_ipv6(base, &in6, DNS_QUERY_NO_SEARCH,
                                              evdns_callback, arg);
      } else {
        log_warn(LD_BUG,
                 "Called with PTR query and unexpected address family");
      }
      break;
    default:
      break;
  }
  // Covers a refusal by evdns, an unusable PTR address family and an unknown type. The argument
  // was not handed over in any of these, so it is freed here and the counter stays unchanged.
  if (!req) {
    vek_free(arg);
    return -1;
  }
  ++queries_in_flight;
  return 0;
}

int dns_queries_in_flight(void) { return queries_in_flight; }

// Marks the slots it is about to ask for, launches the queries and puts a slot back if its query
// was refused. For a forward name, -1 can mean that one of the two queries failed while the other
// is still running; that one's answer is later matched by name in dns_found_answer.
int launch_resolve(cached_resolve_t *resolve) {
  if (net_is_disabled())
    return -1;
  if (!dns_nameservers_configured()) {
    log_warn(LD_EXIT,
             "(Harmless.) Nameservers not configured, but resolve launched.  "
             "Configuring.");
    // Forced, so that an unchanged resolver file is still loaded.
    if (configure_nameservers(1) < 0)
      return -1;
  }
  const int severity = get_protocol_warning_severity_level();
  if (!name_is_valid_for_dns(resolve->address)) {
    log_fn(severity, LD_EXIT, "Rejecting DNS %s address as invalid for DNS.",
           escaped_safe_str(resolve->address));
    return -1;
  }
  vek_addr_t ptr;
  // Gives 0 for an ordinary name, 1 for a well-formed reverse name, whose address is then in ptr,
  // and something else for a malformed reverse name.
  const int is_ptr =
      vek_addr_parse_PTR_name(&ptr, resolve->address, AF_UNSPEC, 0);
  int r = 0;
  if (is_ptr == 0) {
    const bool ipv6 = get_options()->IPv6Exit;
    log_info(LD_EXIT, "Launching eventdns request for %s",
             escaped_safe_str(resolve->address));
    // Both slots are marked before either query starts. If the A answer were handled while the
    // AAAA slot was still unmarked, any_in_flight would be false and the entry would be finished
    // without its IPv6 result.
    resolve->res_status_ipv4 = ANSWER_INFLIGHT;
    if (ipv6)
      resolve->res_status_ipv6 = ANSWER_INFLIGHT;
    if (launch_one_resolve(resolve->address, DNS_QUERY_A, nullptr) < 0) {
      // Left as in flight, the slot would wait for a callback that never comes and the entry could
      // not complete.
      resolve->res_status_ipv4 = ANSWER_NONE;
      r = -1;
    }
    if (ipv6 &&
        launch_one_resolve(resolve->address, DNS_QUERY_AAAA, nullptr) < 0) {
      resolve->res_status_ipv6 = ANSWER_NONE;
      r = -1;
    }
  } else if (is_ptr == 1) {
    log_info(LD_EXIT, "Launching eventdns reverse request for %s",
             escaped_safe_str(resolve->address));
    resolve->res_status_hostname = ANSWER_INFLIGHT;
    if (launch_one_resolve(resolve->address, DNS_QUERY_PTR, &ptr) < 0) {
      resolve->res_status_hostname = ANSWER_NONE;
      r = -1;
    }
  } else {
    log_warn(LD_BUG, "Somehow a malformed in-addr.arpa address reached here.");
    r = -1;
  }
  if (r < 0)
    log_fn(severity, LD_EXIT, "eventdns rejected address %s.",
           escaped_safe_str(resolve->address));
  return r;
}

// Finds the entry by name and not by pointer, since it may have been retired while the query was
// out. It fills one slot and, when that was the last one outstanding, informs the streams and
// caches the result.
void dns_found_answer(const char *address, uint8_t query_type, int result,
                      const vek_addr_t *addr, const char *hostname,
                      uint32_t ttl) {
  cached_resolve_t search{};
  snprintf(search.address, sizeof(search.address), "%s", address);
  cached_resolve_t *resolve = dns_get_cache_entry(&search);
  if (!resolve) {
    // Timed test queries create no cache entry, so finding none for a test name is normal and goes
    // unlogged.
    if (!is_test_address(address))
      log_info(LD_EXIT, "Resolved unasked address %s; ignoring.",
               escaped_safe_str(address));
    return;
  }
  assert_resolve_ok(resolve);
  if (resolve->state != RESOLVE_STATE_PENDING) {
    if (!is_test_address(address))
      log_notice(LD_EXIT, "Resolved %s which was already resolved; ignoring",
                 escaped_safe_str(address));
    // Streams wait only on pending entries; one still attached to an answered entry would never be
    // told its outcome.
    vek_assert(resolve->pending_connections == nullptr);
    return;
  }
  fill_slot(resolve, query_type, result, addr, hostname, ttl);
  // With both A and AAAA asked, the first answer stops here and the streams wait for the second.
  if (any_in_flight(resolve))
    return;
  // The streams are served first, because the next call replaces this entry in the table with a
  // cached copy. The pointer should not be used after that.
  inform_pending_connections(resolve);
  make_pending_resolve_cached(resolve);
}
