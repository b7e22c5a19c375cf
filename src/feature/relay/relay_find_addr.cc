/*
 * Collects, picks and actively seeks the address a relay publishes for its ORPort. Suggestions
 * from directory authorities pass a row of checks and go to the resolved-address module; the
 * lookup for publishing reads them back from there as its last resort. The learning step runs that
 * lookup in cache-only mode and, when it yields no IPv4 address, launches a one-hop circuit to an
 * authority. The state held here is the time of the last such attempt and the rate limit of the
 * notice.
 */
#include "feature/relay/relay_find_addr.h"

#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "app/config/safelogging.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/extend_info.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/dirserver_select.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/net/address.h"

namespace {

// Address-learning circuits are launched at most this often.
constexpr time_t kLearnRetryInterval = 20 * 60;
// 0 means that no attempt was made yet, so the first one is not held back by the interval.
time_t last_learn_attempt = 0;

}  // namespace

void relay_address_new_suggestion(const vek_addr_t *suggested_addr,
                                  const vek_addr_t *peer_addr,
                                  const char *identity_digest) {
  vek_assert(suggested_addr);
  vek_assert(peer_addr);
  const or_options_t *options = get_options();
  if (!server_mode(options))
    return;
  if (!router_addr_is_trusted_dir_type(peer_addr, NO_DIRINFO))
    return;
  // The identity is tested only when one is given; without it the address check above decides
  // alone.
  if (identity_digest &&
      !router_digest_is_trusted_dir_type(identity_digest, NO_DIRINFO))
    return;
  if (vek_addr_is_internal(suggested_addr, 0))
    return;
  if (vek_addr_compare(suggested_addr, peer_addr, CMP_EXACT) == 0) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "A relay endpoint %s is telling us that their address is ours.",
           safe_str_opts(options, fmt_addr(peer_addr)));
    return;
  }
  resolved_addr_set_suggested(suggested_addr);
}

bool relay_find_addr_to_publish(const or_options_t *options, int family,
                                int flags, vek_addr_t *addr_out) {
  vek_addr_make_unspec(addr_out);
  if (family == AF_INET6 && options->AddressDisableIPv6)
    return false;
  const uint16_t or_port = routerconf_find_or_port(options, family);
  if (!or_port)
    return false;
  resolved_addr_get_last(family, addr_out);
  if (!vek_addr_is_null(addr_out))
    return true;
  if (!(flags & RELAY_FIND_ADDR_CACHE_ONLY) &&
      find_my_address(options, family, LOG_INFO, addr_out, nullptr, nullptr))
    return true;
  // Read even with RELAY_FIND_ADDR_CACHE_ONLY, since this only fetches what an authority told us
  // earlier.
  resolved_addr_get_suggested(family, addr_out);
  if (!vek_addr_is_null(addr_out))
    return true;
  static ratelim_t no_addr_limit = ratelim_init(3600);
  const bool v4 = family == AF_INET;
  // The option named is the other family's: a missing IPv4 address suggests IPv6Only. One limit
  // serves both families, so a notice for one can hold back the other's for 3600 seconds.
  log_fn_ratelim(&no_addr_limit, LOG_NOTICE, LD_CONFIG,
                 "Unable to find %s address for ORPort %u. You might want to "
                 "specify %sOnly to it or set an explicit address or set "
                 "Address.",
                 v4 ? "IPv4" : "IPv6", unsigned(or_port),
                 v4 ? "IPv6" : "IPv4");
  vek_addr_make_unspec(addr_out);
  return false;
}

void relay_addr_learn_from_dirauth(void) {
  const or_options_t *options = get_options();
  if (BUG(!server_mode(options)))
    return;
  vek_addr_t known;
  const time_t now = time(nullptr);
  // The interval is inclusive: 1200 seconds after the last attempt this still returns, at 1201 it
  // goes on.
  if (relay_find_addr_to_publish(options, AF_INET, RELAY_FIND_ADDR_CACHE_ONLY,
                                 &known) ||
      (last_learn_attempt && now - last_learn_attempt <= kLearnRetryInterval))
    return;
  // Stored before an authority is picked, so an attempt that fails below also uses up the
  // interval.
  last_learn_attempt = now;
  const routerstatus_t *rs = router_pick_trusteddirserver(V3_DIRINFO, 0);
  if (BUG(!rs))
    return;
  // A missing node and a node without usable extend info both leave ei null and end in the same
  // log line.
  const node_t *node = node_get_by_id(rs->identity_digest);
  extend_info_t *ei = node ? extend_info_from_node(node, true, false)
                           : nullptr;
  if (!ei) {
    log_info(LD_GENERAL,
             "Trying to learn our IP address by connecting to an authority, "
             "but can't build a circuit to one yet. Will try again soon.");
    return;
  }
  log_debug(LD_GENERAL,
            "Attempting dummy testing circuit to an authority in order to "
            "learn our address.");
  circuit_launch_by_extend_info(CIRCUIT_PURPOSE_TESTING, ei,
                                LAUNCH_ONEHOP_TUNNEL | LAUNCH_IS_INTERNAL);
  extend_info_free(ei);
}
