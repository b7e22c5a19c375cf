// The steps shared by the directory picks: open fetches, busy servers, the
// relaxation of preferences and the log of the outcome.
#include "feature/nodelist/dirserver_select.h"

#include "app/config/config.h"
#include "core/mainloop/connection_query.h"
#include "core/or/conn_type.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirserver_select_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

// How long a "busy" answer keeps a server among the overloaded ones.
constexpr time_t kDirServerBusySeconds = 3600;

// Matches address, port and purpose together, so a fetch of another kind to the same server does
// not count.
bool open_fetch(const vek_addr_port_t *ap, uint8_t purpose) {
  return connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &ap->addr,
                                                  ap->port, purpose) != nullptr;
}

// Whether the consensus and the directory information are good enough
// that failing to find a directory deserves a log line.
bool worth_logging(void) {
  // All three conditions must hold; otherwise a failed or poor pick is to be expected and goes
  // unlogged.
  return smartlist_len(nodelist_get_list()) > 0 &&
         networkstatus_get_reasonably_live_consensus(
             approx_time(), usable_consensus_flavor()) &&
         router_have_minimum_dir_info();
}

void router_picked_poor_directory_log(const routerstatus_t *rs) {
  if (!worth_logging())
    return;
  if (!rs) {
    log_debug(LD_DIR, "Wanted to make an outgoing directory connection, but "
                      "we couldn't find a directory that fit our criteria. "
                      "Perhaps we will succeed next time with less strict "
                      "criteria.");
    return;
  }
  // A server that can be reached at a preferred address, by OR or directory port, is an ordinary
  // pick and needs no log line.
  if (reachable_addr_allows_rs(rs, FIREWALL_CONN_OR, 1) ||
      reachable_addr_allows_rs(rs, FIREWALL_CONN_DIR, 1))
    return;
  char buf4[VEK_ADDR_BUF_LEN], buf6[VEK_ADDR_BUF_LEN];
  const char *ipv4 = vek_addr_to_str(buf4, &rs->ipv4_addr, sizeof(buf4), 0);
  const char *ipv6 = vek_addr_to_str(buf6, &rs->ipv6_addr, sizeof(buf6), 0);
  log_info(LD_DIR, "Selected a directory %s with non-preferred OR and Dir "
                   "addresses for launching an outgoing connection: IPv4 %s "
                   "OR %d Dir %d IPv6 %s OR %d Dir %d",
           routerstatus_describe(rs), ipv4 ? ipv4 : "???", rs->ipv4_orport,
           rs->ipv4_dirport, ipv6 ? ipv6 : "???", rs->ipv6_orport,
           rs->ipv4_dirport);
}

}  // namespace

bool dirserver_fetch_in_progress(const vek_addr_port_t *ap, bool serverdesc,
                                 bool microdesc) {
  // No fetch can be open to a null address or port 0. This lets dirserver_fetch_open pass an IPv6
  // address without testing it first.
  if (vek_addr_is_null(&ap->addr) || ap->port == 0)
    return false;
  // Extra-info fetches are covered by the server descriptor flag, having none of their own here.
  if (serverdesc && (open_fetch(ap, DIR_PURPOSE_FETCH_SERVERDESC) ||
                     open_fetch(ap, DIR_PURPOSE_FETCH_EXTRAINFO)))
    return true;
  return microdesc && open_fetch(ap, DIR_PURPOSE_FETCH_MICRODESC);
}

namespace {

// Whether a fetch that FLAGS rules out is open to DIRPORT at IPV4 or IPV6.
bool dirserver_fetch_open(const vek_addr_t *ipv4, const vek_addr_t *ipv6,
                          uint16_t dirport, int flags) {
  const bool serverdesc = flags & PDS_NO_EXISTING_SERVERDESC_FETCH;
  const bool microdesc = flags & PDS_NO_EXISTING_MICRODESC_FETCH;
  // Without either flag no connection is looked up and no server counts as busy, which the
  // assertion in dirpick_retrying relies on.
  if (!serverdesc && !microdesc)
    return false;
  vek_addr_port_t ap;
  vek_addr_copy(&ap.addr, ipv4);
  ap.port = dirport;
  if (dirserver_fetch_in_progress(&ap, serverdesc, microdesc))
    return true;
  // The same directory port is tried with the IPv6 address; just the address in ap changes.
  vek_addr_copy(&ap.addr, ipv6);
  return dirserver_fetch_in_progress(&ap, serverdesc, microdesc);
}

}  // namespace

bool dirpick_skipped(bool try_excluding, bool excluded,
                     const vek_addr_t *ipv4, const vek_addr_t *ipv6,
                     uint16_t dirport, int flags, dirpick_counts *counts) {
  // Exclusion is tested first, so an excluded server with an open fetch adds to n_excluded and not
  // to n_busy. Once exclusions are lifted, such a server can count as busy.
  if (try_excluding && excluded) {
    ++counts->n_excluded;
    return true;
  }
  if (dirserver_fetch_open(ipv4, ipv6, dirport, flags)) {
    ++counts->n_busy;
    return true;
  }
  return false;
}

// These answers are settled once here instead of per server. Two of them depend on TRY_IP_PREF, so
// a pass with another setting needs a new object.
dirpick_reach::dirpick_reach(const or_options_t *options, bool try_ip_pref)
    : skip_or_fw(router_or_conn_should_skip_reachable_address_check(
          options, try_ip_pref)),
      skip_dir_fw(router_dir_conn_should_skip_reachable_address_check(
          options, try_ip_pref)),
      must_have_or(dirclient_must_use_begindir(options)) {}

dirpick_route dirpick_reach::route(
    int flags,
    const std::function<bool(firewall_connection_t)> &allows) const {
  // The tunnel is preferred whenever it is possible. PDS_IGNORE_REACHABILITY also leads here and
  // so never yields a direct connection.
  if (skip_or_fw || (flags & PDS_IGNORE_REACHABILITY) ||
      allows(FIREWALL_CONN_OR))
    return dirpick_route::tunnel;
  // If just the directory port is allowed, the result is direct, unless must_have_or is set, which
  // turns it into none.
  if (!must_have_or && (skip_dir_fw || allows(FIREWALL_CONN_DIR)))
    return dirpick_route::direct;
  return dirpick_route::none;
}

bool dirserver_is_overloaded(const routerstatus_t *rs, time_t now) {
  // An answer noted at time 1000 counts until 4599; at 4600 the comparison is 4600 > 4600 and the
  // server is free again.
  return rs->last_dir_503_at + kDirServerBusySeconds > now;
}

// Runs PASS under ever looser rules, at most four times: strict, without the address preference,
// without exclusions but with the preference again, and without either. It ends because
// exclusions, once lifted, are not restored.
const routerstatus_t *dirpick_with_relaxation(const dirpick_pass_fn &pass,
                                              int *busy_out) {
  const or_options_t *options = get_options();
  bool try_excluding = true, try_ip_pref = true;
  const routerstatus_t *chosen = nullptr;
  dirpick_counts counts;
  for (;;) {
    // Counts start afresh for each pass, so the decisions below and *BUSY_OUT reflect the latest
    // pass alone.
    counts = dirpick_counts{};
    chosen = pass(try_excluding, try_ip_pref, &counts);
    if (chosen)
      break;
    // An IPv6-preferring client may still reach a server over IPv4.
    if (try_ip_pref && options->ClientUseIPv4 &&
        reachable_addr_use_ipv6(options) && !server_mode(options) &&
        counts.n_busy == 0) {
      // The address preference is given up before any exclusion is, so this retry still honours
      // the excluded servers.
      try_ip_pref = false;
      continue;
    }
    // Lifting exclusions helps only if the pass skipped a server for that reason, and StrictNodes
    // forbids it. A busy server also stops the relaxation: it passed the exclusion test and is
    // merely occupied by a fetch.
    if (try_excluding && !options->StrictNodes && counts.n_excluded &&
        counts.n_busy == 0) {
      try_excluding = false;
      // The preference is restored so that excluded servers are first tried at preferred
      // addresses.
      try_ip_pref = true;
      continue;
    }
    break;
  }
  if (busy_out)
    *busy_out = counts.n_busy;
  router_picked_poor_directory_log(chosen);
  return chosen;
}

// PICK may run twice, so it must be repeatable. Without PDS_RETRY_IF_NO_SERVERS the first outcome
// stands, even if it is null.
const routerstatus_t *dirpick_retrying(
    const std::function<const routerstatus_t *(int *busy_out)> &pick,
    int flags, const char *retry_message,
    const std::function<void()> &mark_up) {
  int busy = 0;
  const routerstatus_t *choice = pick(&busy);
  if (choice || !(flags & PDS_RETRY_IF_NO_SERVERS))
    return choice;
  if (busy) {
    // Only the fetch-avoiding flags make servers count as busy; marking
    // them up would not make their fetches end.
    vek_assert(flags & (PDS_NO_EXISTING_SERVERDESC_FETCH |
                        PDS_NO_EXISTING_MICRODESC_FETCH));
    return nullptr;
  }
  log_info(LD_DIR, "%s", retry_message);
  // Servers must be marked up before the second pick, which would otherwise meet the same state as
  // the first.
  mark_up();
  // There is one retry only, so the busy count is no longer wanted; the result may still be null.
  return pick(nullptr);
}
