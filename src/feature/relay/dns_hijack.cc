// Whether the nameservers can be trusted: names that cannot exist should
// fail, and well-known names should not all point at one junk address.
// Addresses that answer many bogus names count as "not found" from then
// on; when most test names are redirected the resolver is useless and the
// relay stops exiting. AAAA queries that mostly time out mark IPv6 as
// broken.
#include <event2/dns.h>
#include <event2/event.h>
#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events.h"
#include "feature/relay/dns.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// An answer address must answer more bogus names than this, after more
// than this many bogus answers, to count as hijacked.
constexpr int kHijackAnswerThreshold = 5;
// Also the minimum for IPv6 timeouts in dns_note_ipv6_answer.
constexpr int kHijackRequestThreshold = 10;
// Seconds between the bogus-name queries and the test-address queries.
constexpr int kTestAddressDelay = 30;

// Everything the checks have learned. It is reset as a whole by assigning a default-constructed
// value, so a new field needs a default initializer to take part in the reset. The notice flags
// lower repeated messages to info and, for the last two, keep the matching controller event to one
// per reset.
struct hijack_state_t {
  std::map<std::string, int> answer_counts;  // answer text -> bogus names
  int n_wildcard_requests = 0;
  std::vector<std::string> wildcards;      // answers treated as not found
  std::vector<std::string> redirected;     // test names seen redirected
  bool one_notice_given = false;
  bool wildcard_notice_given = false;
  bool redirect_notice_given = false;
  bool completely_invalid = false;
  bool broken_for_ipv6 = false;
  int n_ipv6_requests = 0;
  int n_ipv6_timeouts = 0;
};

hijack_state_t state;
event *test_address_timer = nullptr;

// Ignores case, which suits both host names and the hexadecimal digits of IPv6 text.
bool contains_ci(const std::vector<std::string> &list, const char *s) {
  for (const std::string &item : list)
    if (!strcasecmp(item.c_str(), s))
      return true;
  return false;
}

// Counts one more bogus answer for this address text and, past both thresholds, adds it to the
// wildcard list. If one address answers every bogus query, its count passes 5 at the sixth reply,
// but it is listed only at the eleventh, when the request total passes 10 as well. Once listed it
// returns early, so the list holds no duplicates.
void wildcard_increment_answer(const char *id) {
  const int count = ++state.answer_counts[id];
  if (count <= kHijackAnswerThreshold ||
      state.n_wildcard_requests <= kHijackRequestThreshold ||
      contains_ci(state.wildcards, id))
    return;
  log_fn(state.wildcard_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
         "Your DNS provider has given \"%s\" as an answer for %d different "
         "invalid addresses. Apparently they are hijacking DNS failures. "
         "I'll try to correct for this by treating future occurrences of "
         "\"%s\" as 'not found'.",
         id, count, id);
  // The list stores its own copy, which matters because the caller passes a buffer on its stack.
  state.wildcards.push_back(id);
  if (!state.wildcard_notice_given)
    control_event_server_status(LOG_NOTICE, "DNS_HIJACKED");
  state.wildcard_notice_given = true;
}

// Runs once for each bogus-name query that evdns accepted, and owns the name passed as arg. An
// error is the honest outcome here and only raises the request total; a successful reply with
// addresses is evidence of hijacking.
void evdns_wildcard_check_callback(int result, char type, int count, int,
                                   void *addresses, void *arg) {
  char *name = static_cast<char *>(arg);
  // Raised before the addresses are examined, because wildcard_increment_answer compares the total
  // including this reply.
  ++state.n_wildcard_requests;
  if (result == DNS_ERR_NONE && count) {
    for (int i = 0; i < count; ++i) {
      vek_addr_t addr;
      // The reply type decides how the raw array is laid out: 4-byte network-order values for A,
      // in6_addr structures for AAAA. Any other type is skipped, leaving addr unset and unused.
      if (type == DNS_IPv4_A)
        vek_addr_from_ipv4n(&addr, static_cast<uint32_t *>(addresses)[i]);
      else if (type == DNS_IPv6_AAAA)
        vek_addr_from_in6(&addr, static_cast<in6_addr *>(addresses) + i);
      else
        continue;
      char text[INET6_ADDRSTRLEN + 1];
      if (vek_addr_to_str(text, &addr, sizeof(text), 0))
        wildcard_increment_answer(text);
    }
    // Taken after the loop, so it includes addresses this reply has just added. It can be 0 in
    // early notices, since an address is listed only past the thresholds.
    const int n = int(state.wildcards.size());
    log_fn(state.one_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
           "Your DNS provider gave an answer for \"%s\", which is not "
           "supposed to exist. Apparently they are hijacking DNS failures. "
           "Trying to correct for this. We've noticed %d possibly bad "
           "address%s so far.",
           name, n, n == 1 ? "" : "es");
    state.one_notice_given = true;
  }
  vek_free(name);
}

void launch_wildcard_check(int min_len, int max_len, bool ipv6,
                           const char *suffix) {
  evdns_base *base = dns_evdns_base();
  char *name = crypto_random_hostname(min_len, max_len, "", suffix);
  log_info(LD_EXIT,
           "Testing whether our DNS server is hijacking nonexistent domains "
           "with request for bogus hostname \"%s\"",
           name);
  // Search domains are turned off so that the random name is asked exactly as made and not with a
  // local suffix appended. An accepted query takes over the name, and the callback frees it.
  evdns_request *req =
      !base ? nullptr
      : ipv6 ? evdns_base_resolve_ipv6(base, name, DNS_QUERY_NO_SEARCH,
                                       evdns_wildcard_check_callback, name)
             : evdns_base_resolve_ipv4(base, name, DNS_QUERY_NO_SEARCH,
                                       evdns_wildcard_check_callback, name);
  // evdns does not call back for a query it refused, so the name has to be freed here.
  if (!req)
    vek_free(name);
}

// Timer handler that asks for the configured test names through the ordinary query path. Their
// answers reach evdns_callback, which compares them with the wildcard list; the delay gives the
// bogus-name replies time to fill that list first.
void launch_test_addresses(evutil_socket_t, short, void *) {
  if (net_is_disabled())
    return;
  log_info(LD_EXIT, "Launching checks to see whether our nameservers like to "
           "hijack *everything*.");
  const smartlist_t *names = get_options()->ServerDNSTestAddresses;
  if (!names)
    return;
  for (const char *name : smartlist_items<const char>(names)) {
    if (launch_one_resolve(name, DNS_QUERY_A, nullptr) < 0)
      log_info(LD_EXIT, "eventdns rejected test address %s", name);
    if (launch_one_resolve(name, DNS_QUERY_AAAA, nullptr) < 0)
      log_info(LD_EXIT, "eventdns rejected test address %s", name);
  }
}

}  // namespace

// Sends the bogus-name queries now and schedules the test names for later. Each call makes 2
// families x 2 rounds x 6 names = 24 queries, enough to get past the request threshold of 10 in
// one go if more than 10 replies arrive.
void dns_launch_correctness_checks(void) {
  if (!get_options()->ServerDNSDetectHijacking)
    return;
  log_info(LD_EXIT, "Launching checks to see whether our nameservers like "
           "to hijack DNS failures.");
  for (bool ipv6 : {false, true}) {
    for (int i = 0; i < 2; ++i) {
      // Names under .invalid and .test are reserved and never exist in public DNS. Under the real
      // domains below, the longer random part makes hitting a registered name unlikely.
      launch_wildcard_check(2, 16, ipv6, ".invalid");
      launch_wildcard_check(2, 16, ipv6, ".test");
      launch_wildcard_check(8, 16, ipv6, "");
      launch_wildcard_check(8, 16, ipv6, ".com");
      launch_wildcard_check(8, 16, ipv6, ".org");
      launch_wildcard_check(8, 16, ipv6, ".net");
    }
  }
  // The timer is created once and reused. Adding it again while it is pending restarts the delay
  // rather than queueing a second run.
  if (!test_address_timer)
    test_address_timer = evtimer_new(vek_libevent_get_base(),
                                     launch_test_addresses, nullptr);
  const timeval delay = {kTestAddressDelay, 0};
  if (!test_address_timer || evtimer_add(test_address_timer, &delay) < 0)
    log_warn(LD_BUG, "Couldn't add timer for checking for dns hijacking");
}

// Also drops the verdicts and the IPv6 counters, but leaves a pending test-address timer running.
void dns_reset_correctness_checks(void) { state = hijack_state_t{}; }

bool dns_seems_to_be_broken(void) { return state.completely_invalid; }

bool dns_seems_to_be_broken_for_ipv6(void) { return state.broken_for_ipv6; }

// The text must be in the form vek_addr_to_str gives with a final argument of 0, as both the code
// filling the list and check_forward_answer use it.
bool answer_is_wildcarded(const char *addr) {
  return contains_ci(state.wildcards, addr);
}

bool is_test_address(const char *name) {
  const smartlist_t *names = get_options()->ServerDNSTestAddresses;
  if (!names)
    return false;
  for (const char *test : smartlist_items<const char>(names))
    if (!strcasecmp(test, name))
      return true;
  return false;
}

// Counts distinct test names, so the A and AAAA answers for one name count once. When more than
// half are redirected, the resolver is declared useless until the state is reset.
void add_wildcarded_test_address(const char *address) {
  if (contains_ci(state.redirected, address))
    return;
  state.redirected.push_back(address);
  const smartlist_t *names = get_options()->ServerDNSTestAddresses;
  const int n_test = names ? smartlist_len(names) : 0;
  const int n = int(state.redirected.size());
  // Integer division rounds the half down: with 4 test names the third redirect triggers, with 3
  // the second, and with 1 the first.
  if (n <= n_test / 2)
    return;
  log_fn(state.redirect_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
         "Your DNS provider tried to redirect \"%s\" to a junk address.  It "
         "has done this with %d test addresses so far.  I'm going to stop "
         "being an exit node for now, since our DNS seems so broken.",
         address, n);
  // Guarded so that further redirected names do not mark the descriptor dirty again.
  if (!state.completely_invalid) {
    state.completely_invalid = true;
    mark_my_descriptor_dirty("dns hijacking confirmed");
  }
  if (!state.redirect_notice_given)
    control_event_server_status(LOG_WARN, "DNS_USELESS");
  state.redirect_notice_given = true;
}

void dns_note_ipv6_request(void) { ++state.n_ipv6_requests; }

// Needs more than 10 timeouts that are also more than half of the requests. With 11 timeouts, 21
// requests give 22 > 21 and set the flag, while 22 requests give 22 > 22 and do not. Requests
// still waiting are in the total, and the flag stays set until the state is reset.
void dns_note_ipv6_answer(int result) {
  if (result == DNS_ERR_TIMEOUT)
    ++state.n_ipv6_timeouts;
  if (state.n_ipv6_timeouts > kHijackRequestThreshold &&
      2 * state.n_ipv6_timeouts > state.n_ipv6_requests &&
      !state.broken_for_ipv6) {
    log_notice(LD_EXIT,
               "More than half of our IPv6 requests seem to have timed out. "
               "I'm going to assume I can't get AAAA responses.");
    state.broken_for_ipv6 = true;
  }
}

// event_free also removes the timer if it is pending, so it cannot fire after the state is gone.
void dns_hijack_free_all(void) {
  if (test_address_timer)
    event_free(test_address_timer);
  test_address_timer = nullptr;
  state = hijack_state_t{};
}
