/*
 * Works out which of this relay's ORPorts still lack proof of reachability and launches testing
 * circuits that end at the relay itself to obtain it. A launch proves nothing by itself:
 * router_orport_found_reachable records the success in a per-family flag, which
 * router_orport_seems_reachable reads on later checks. These flags, and those that keep the "now
 * checking" notice from repeating, last until router_reset_reachability clears them. Testing
 * circuits that have opened also carry the DROP cells of the bandwidth test.
 */
#include "feature/relay/selftest.h"

#include <algorithm>
#include <cstdint>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// A DROP cell's share of the bandwidth test: its size on the wire.
constexpr uint64_t kCellNetworkSize = 514;
// The cap takes effect from a BandwidthRate of 51400 bytes: 51400 × 10 / 514 = 1000 cells.
constexpr uint64_t kMaxBandwidthTestCells = 1000;

bool can_reach_or_port_ipv4 = false;
bool can_reach_or_port_ipv6 = false;
bool have_informed_testing_or_port_ipv4 = false;
bool have_informed_testing_or_port_ipv6 = false;

// Returns a reference so that callers can set the flag as well as read it. Any value but AF_INET
// selects the IPv6 flag, so 0 for "both" must be split into families before it gets here.
bool &reachable_flag(int family) {
  return family == AF_INET ? can_reach_or_port_ipv4 : can_reach_or_port_ipv6;
}
bool &informed_flag(int family) {
  return family == AF_INET ? have_informed_testing_or_port_ipv4
                           : have_informed_testing_or_port_ipv6;
}

// Our descriptor's ORPort of FAMILY, or false.
bool my_orport(int family, vek_addr_port_t *ap) {
  // A descriptor that does not exist yet counts as no ORPort, so family_seems_reachable then
  // answers true and launch_test does nothing.
  const routerinfo_t *me = router_get_my_routerinfo();
  return me && router_get_orport(me, ap, family) == 0 &&
         !vek_addr_is_null(&ap->addr) && ap->port;
}

// False when we publish an ORPort of FAMILY not yet found reachable.
bool family_seems_reachable(int family) {
  vek_addr_port_t ap;
  return !my_orport(family, &ap) || reachable_flag(family);
}

const char *family_name(int family) {
  return family == AF_INET ? "IPv4" : "IPv6";
}

// Describes this relay as a circuit's last hop, using the keys in its own descriptor and the
// address of the family under test. The extend_info belongs to this function, so each return after
// its creation must free it.
void launch_test(const routerinfo_t *me, int family) {
  vek_addr_port_t ap;
  if (!my_orport(family, &ap))
    return;
  // The Ed25519 identity is passed only if the signing certificate includes it; otherwise the hop
  // is described without one.
  const ed25519_public_key_t *ed_id =
      me->cache_info.signing_key_cert &&
              me->cache_info.signing_key_cert->signing_key_included
          ? &me->cache_info.signing_key_cert->signing_key
          : nullptr;
  extend_info_t *ei = extend_info_new(
      me->nickname,
      reinterpret_cast<const uint8_t *>(me->cache_info.identity_digest),
      ed_id, me->onion_curve25519_pkey, &ap.addr, ap.port, &me->pv);
  if (!ei)
    return;
  // A family already found reachable gets here only because too few testing circuits are open,
  // hence the "bandwidth" wording in the log.
  const bool reachable = reachable_flag(family);
  const char *where = fmt_addrport(&ap.addr, ap.port);
  log_info(LD_CIRC, "Testing %s of my %s ORPort: %s.",
           reachable ? "bandwidth" : "reachability", family_name(family),
           where);
  // The operator is told once per family, until a reset; the info line above is logged on every
  // attempt.
  if (!reachable && !informed_flag(family)) {
    control_event_server_status(LOG_NOTICE, "CHECKING_REACHABILITY ORADDRESS=%s",
                                where);
    log_notice(LD_OR,
               "Now checking whether %s ORPort %s is reachable... (this may "
               "take up to %d minutes -- look for log messages indicating "
               "success)",
               family_name(family), where,
               TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT / 60);
    informed_flag(family) = true;
  }
  int flags = LAUNCH_NEED_CAPACITY | LAUNCH_IS_INTERNAL;
  if (family == AF_INET6) {
    // Only a relay with an IPv6 ORPort of its own can extend to ours, and
    // never one of our family or address block: where every such relay
    // is (several relays behind one IPv6 address), no test circuit can be
    // built, and each attempt would only fail with a warning. The test
    // waits for one to appear in the consensus.
    if (!router_can_choose_some_node(CRN_NEED_DESC |
                                     CRN_INITIATE_IPV6_EXTEND)) {
      // Static, so that the one-hour limit holds across calls rather than starting afresh with
      // each attempt.
      static ratelim_t no_extender_limit = ratelim_init(3600);
      log_fn_ratelim(&no_extender_limit, LOG_NOTICE, LD_CIRC,
                     "No relay outside our family and address block can "
                     "extend to our IPv6 ORPort %s yet: its self-test waits "
                     "until one is listed.",
                     where);
      extend_info_free(ei);
      return;
    }
    flags |= LAUNCH_IPV6_SELFTEST;
  }
  circuit_launch_by_extend_info(CIRCUIT_PURPOSE_TESTING, ei, flags);
  extend_info_free(ei);
}

}  // namespace

// With family 0 both checks below must pass. For example, with IPv4 proven and a published IPv6
// ORPort still unproven, AF_INET gives true but 0 gives false, unless AssumeReachableIPv6 is 1.
bool router_orport_seems_reachable(const or_options_t *options, int family) {
  if (BUG(family != AF_INET && family != AF_INET6 && family != 0))
    return true;
  if (options->AssumeReachable || net_is_disabled())
    return true;
  if ((family == AF_INET || family == 0) && !family_seems_reachable(AF_INET))
    return false;
  if ((family == AF_INET6 || family == 0) &&
      options->AssumeReachableIPv6 != 1 && !family_seems_reachable(AF_INET6))
    return false;
  return true;
}

void router_do_reachability_checks(void) {
  const or_options_t *options = get_options();
  const bool v4_ok = router_orport_seems_reachable(options, AF_INET);
  const bool v6_ok = router_orport_seems_reachable(options, AF_INET6);
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return;
  if (options->StrictNodes &&
      routerset_contains_router(options->ExcludeNodes, me, -1)) {
    static ratelim_t excluded_limit = ratelim_init(3600);
    log_fn_ratelim(&excluded_limit, LOG_WARN, LD_CIRC,
                   "Can't perform self-tests for this relay: we have listed "
                   "ourself in ExcludeNodes, and StrictNodes is set. We "
                   "cannot learn whether we are usable, and will not be able "
                   "to advertise ourself.");
    return;
  }
  // Read once before either launch, so the IPv4 circuit launched first cannot change the decision
  // for IPv6.
  const bool need_testing = !circuit_enough_testing_circs();
  if (!v4_ok || need_testing)
    launch_test(me, AF_INET);
  if (!v6_ok || need_testing)
    launch_test(me, AF_INET6);
}

void router_orport_found_reachable(int family) {
  if (BUG(family != AF_INET && family != AF_INET6))
    return;
  vek_addr_port_t ap;
  // Later CREATE cells for a proven family stop here, so the notice and the descriptor rebuild
  // happen once. A family without a published ORPort is never marked.
  if (reachable_flag(family) || !my_orport(family, &ap))
    return;
  reachable_flag(family) = true;
  const or_options_t *options = get_options();
  // Must follow the setting of the flag, which the check for both families reads. If the other
  // family is still unproven, the message leaves out the part about publishing.
  const bool publishing = options->publish_dirinfo_kinds &&
                          router_orport_seems_reachable(options, 0);
  const char *where = fmt_addrport(&ap.addr, ap.port);
  log_notice(LD_OR,
             "Self-testing indicates your ORPort %s is reachable from the "
             "outside. Excellent.%s",
             where, publishing ? " Publishing server descriptor." : "");
  control_event_server_status(LOG_NOTICE, "REACHABILITY_SUCCEEDED ORADDRESS=%s",
                              fmt_addrport(&ap.addr, ap.port));
  if (family == AF_INET6)
    mark_my_descriptor_if_omit_ipv6_changes("ORPort found reachable", false);
  else
    mark_my_descriptor_dirty("ORPort found reachable");
  if (options->TestingVekNetwork == 1)
    reschedule_descriptor_update_check();
}

// The informed flags are cleared too, so that the notice about checking is logged again for the
// new address.
void router_reset_reachability(void) {
  can_reach_or_port_ipv4 = can_reach_or_port_ipv6 = false;
  have_informed_testing_or_port_ipv4 = have_informed_testing_or_port_ipv6 =
      false;
}

void router_perform_bandwidth_test(int num_circs, time_t now) {
  // 64-bit: BandwidthRate × 10 is past 32 bits at the default 1 GB.
  const uint64_t per_rate =
      std::min(get_options()->BandwidthRate * 10 / kCellNetworkSize,
               kMaxBandwidthTestCells);
  // The cell budget is shared out with integer division: 1000 cells over 3 circuits give 333 each.
  // A count of zero or less yields no cells instead of a division by zero.
  const uint64_t cells = num_circs > 0 ? per_rate / uint64_t(num_circs) : 0;
  log_notice(LD_OR, "Performing bandwidth self-test...done.");
  smartlist_t *circs = circuit_get_global_list();
  for (int i = 0; i < smartlist_len(circs); ++i) {
    auto *circ = static_cast<circuit_t *>(smartlist_get(circs, i));
    // Circuits that are closing, still being built, meant for another purpose or not started by us
    // are passed over.
    if (circ->marked_for_close || circ->state != CIRCUIT_STATE_OPEN ||
        circ->purpose != CIRCUIT_PURPOSE_TESTING || !CIRCUIT_IS_ORIGIN(circ))
      continue;
    origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(circ);
    circ->dirty_since = now;
    // The hop list is circular, so the entry before its head is the last hop, which on a testing
    // circuit is this relay.
    crypt_path_t *last_hop = oc->cpath ? oc->cpath->prev : nullptr;
    for (uint64_t n = 0; n < cells; ++n) {
      // A failed send ends the whole test, not just this circuit's share, so circuits later in the
      // list get no cells.
      if (relay_send_command_from_edge(0, circ, RELAY_COMMAND_DROP, nullptr,
                                       0, last_hop) < 0)
        return;
    }
  }
}
