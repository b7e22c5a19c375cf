/*
 * Works out the cutoffs for the Stable, Fast and Guard flags from the relay population, then
 * judges single relays against them. dirserv_compute_performance_thresholds gathers the relays
 * that count, picks percentiles and stores them in the file-wide thresholds;
 * dirauth_set_routerstatus_from_routerinfo later reads that global while filling one entry. Relays
 * not marked running don't count, so the running marks must be fresh before the thresholds are
 * computed, and the thresholds before entries are filled. An entry starts from the computed marks,
 * after which MiddleOnly, the strips and the configured overrides change it, later steps winning
 * over earlier ones.
 */
#include "feature/dirauth/voteflag.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/wallclock/approx_time.h"

namespace {

// How long a relay stays running after its last successful test.
constexpr time_t REACHABLE_TIMEOUT = 45 * 60;
// A relay that says it hibernates is down unless reached within this long
// after it published so.
constexpr time_t HIBERNATION_PUBLICATION_SKEW = 60 * 60;
// A relay found down went down at the latest one test round after it was
// last reached.
constexpr time_t kTestRound = 128 * 10;
constexpr time_t kActiveAge = 86400;
constexpr time_t kStaleDescAge = 18 * 60 * 60;
// The bandwidth every counted relay must reach, in kilobytes/s.
constexpr uint32_t kAbsoluteMinBwKb = 4;
// A fast threshold below this takes the 25th percentile instead.
constexpr uint32_t kFastFallbackKb = 38;

// Bandwidths are in kilobytes/s, times in seconds, and guard_wfu is a fraction that is multiplied
// by 100 for printing. A cutoff of zero shuts no relay out; the percentile cutoffs keep that value
// when no relay counts, though clamp_fast_threshold may still raise the fast one.
struct thresholds_t {
  uint32_t stable_uptime = 0;
  double stable_mtbf = 0;
  uint32_t fast_bandwidth_kb = 0;
  uint32_t guard_bandwidth_including_exits_kb = 0;
  uint32_t guard_bandwidth_excluding_exits_kb = 0;
  long guard_tk = 0;
  double guard_wfu = 0;
  bool enough_mtbf_info = false;
  bool require_mbw = false;
};

// Shared between the computation and the flag decisions. It is replaced as a whole at the end of a
// computation, so until then readers see the previous set.
thresholds_t thresholds;

// The uptime a descriptor reports, grown by the time since it was
// published.
long real_uptime(const routerinfo_t *ri, time_t now) {
  // A publication time ahead of our clock would make the elapsed time negative, so the reported
  // uptime is taken as it stands. Otherwise a relay that reported 1000 seconds in a descriptor now
  // 600 seconds old has 1600.
  if (now < ri->cache_info.published_on)
    return long(ri->uptime);
  return long(ri->uptime + (now - ri->cache_info.published_on));
}

// A descriptor exactly a day old still passes; one second more and it doesn't. The running mark
// comes from dirserv_set_router_is_running, so an outdated mark shifts both the population and the
// HSDir decision.
bool router_is_active(const routerinfo_t *ri, const node_t *node,
                      time_t now) {
  return ri->cache_info.published_on + kActiveAge >= now &&
         node->is_running && node->is_valid && !ri->is_hibernating;
}

// Element IDX of the sorted VALUES, the largest when IDX is past the end.
template <typename T>
T nth_sorted(std::vector<T> values, size_t idx) {
  // An empty set gives zero instead of an index into nothing. VALUES is a copy because nth_element
  // reorders it, while the caller still needs its own vectors in step with each other.
  if (values.empty())
    return T{};
  idx = std::min(idx, values.size() - 1);
  std::nth_element(values.begin(), values.begin() + long(idx), values.end());
  return values[idx];
}

// Rounds down: 0.75 of 10 values gives index 7. A fraction of 1 gives N itself, one past the end,
// which nth_sorted pulls back to the largest value.
size_t fraction_index(size_t n, double fraction) {
  return size_t(double(n) * fraction);
}

bool counts_toward_thresholds(const node_t *node, time_t now,
                              const digestmap_t *sybils, bool require_mbw) {
  const routerinfo_t *ri = node->ri;
  const or_options_t *options = get_options();
  // The testing option is divided by 1000 to match the kilobytes of the credible bandwidth,
  // rounding down, so 999 becomes a minimum of zero.
  const uint32_t min_bw_kb =
      options->TestingVekNetwork
          ? uint32_t(dirauth_get_options()->TestingMinExitFlagThreshold / 1000)
          : kAbsoluteMinBwKb;
  // The null test on RI comes first because the later checks dereference it. With REQUIRE_MBW a
  // relay without a measurement is left out even if its credible bandwidth is high enough.
  return ri && router_is_active(ri, node, now) &&
         !(sybils && digestmap_get(sybils, node->identity)) &&
         dirserv_get_credible_bandwidth_kb(ri) >= min_bw_kb &&
         (!require_mbw || dirserv_has_measured_bw(node->identity));
}

void clamp_fast_threshold(uint32_t *fast_kb) {
  const or_options_t *options = get_options();
  const dirauth_options_t *d = dirauth_get_options();
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  // These limits are a thousand times finer than the cutoff until the division below. The default
  // of 4 therefore becomes a floor of 0 kilobytes/s, while a parameter of 50000 becomes a floor of
  // 50.
  int32_t min_fast = networkstatus_get_param(ns, "FastFlagMinThreshold", 4, 4,
                                             INT32_MAX);
  if (options->TestingVekNetwork)
    min_fast = int32_t(std::min<uint64_t>(d->TestingMinFastFlagThreshold,
                                          uint64_t(INT32_MAX)));
  // MIN_FAST is the lower bound for this parameter, which keeps the maximum at or above the
  // minimum; std::clamp has undefined behavior when its bounds are reversed.
  const int32_t max_fast = networkstatus_get_param(
      ns, "FastFlagMaxThreshold", INT32_MAX, min_fast, INT32_MAX);
  *fast_kb = std::clamp(*fast_kb, uint32_t(min_fast / 1000),
                        uint32_t(max_fast / 1000));
  // The guarantee comes after the clamp, so it can push the cutoff below the consensus minimum: a
  // cutoff of 60 with a guarantee of 50000 drops to 50. Zero turns the guarantee off.
  if (d->AuthDirFastGuarantee)
    *fast_kb = std::min(*fast_kb, uint32_t(d->AuthDirFastGuarantee / 1000));
}

void log_thresholds(const thresholds_t &t) {
  log_info(LD_DIRSERV,
           "Cutoffs: For Stable, %lu sec uptime, %lu sec MTBF. For Fast: %lu "
           "kilobytes/sec. For Guard: WFU %.03f%%, time-known %lu sec, and "
           "bandwidth %lu or %lu kilobytes/sec. We%s have enough stability "
           "data.",
           (unsigned long)t.stable_uptime, (unsigned long)t.stable_mtbf,
           (unsigned long)t.fast_bandwidth_kb, t.guard_wfu * 100,
           (unsigned long)t.guard_tk,
           (unsigned long)t.guard_bandwidth_including_exits_kb,
           (unsigned long)t.guard_bandwidth_excluding_exits_kb,
           t.enough_mtbf_info ? "" : " don't");
}

// The values of every relay that counts.
struct population_t {
  // Apart from bandwidths_excluding_exits_kb, which skips exits, these vectors are parallel: one
  // index means the same relay in each. The WFU step relies on this when it pairs tks with nodes.
  std::vector<uint32_t> uptimes, bandwidths_kb, bandwidths_excluding_exits_kb;
  std::vector<double> mtbfs;
  std::vector<long> tks;
  std::vector<const node_t *> nodes;
};

population_t gather_population(const digestmap_t *sybils, time_t now,
                               bool require_mbw) {
  population_t pop;
  const bool bridge_auth = get_options()->BridgeAuthoritativeDir;
  for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
    const routerinfo_t *ri = node->ri;
    if (!ri || (bridge_auth && ri->purpose != ROUTER_PURPOSE_BRIDGE))
      continue;
    // The exit mark is refreshed even for relays that then turn out not to count, and it must be
    // set before the bandwidths are split by it below.
    node->is_exit = !policy_is_reject_star(ri->exit_policy, AF_INET, 1) &&
                    exit_policy_is_general_exit(ri->exit_policy);
    if (!counts_toward_thresholds(node, now, sybils, require_mbw))
      continue;
    const char *id = node->identity;
    const uint32_t bw = dirserv_get_credible_bandwidth_kb(ri);
    pop.uptimes.push_back(uint32_t(real_uptime(ri, now)));
    pop.mtbfs.push_back(rep_hist_get_stability(id, now));
    pop.tks.push_back(rep_hist_get_weighted_time_known(id, now));
    pop.bandwidths_kb.push_back(bw);
    // A relay marked as a bad exit goes with the non-exits here, whatever its policy says.
    if (!node->is_exit || node->is_bad_exit)
      pop.bandwidths_excluding_exits_kb.push_back(bw);
    pop.nodes.push_back(node);
  }
  return pop;
}

}  // namespace

bool running_long_enough_to_decide_unreachable(void) {
  return get_uptime() >
         dirauth_get_options()->TestingAuthDirTimeToLearnReachability;
}

void dirserv_compute_performance_thresholds(digestmap_t *sybils) {
  const dirauth_options_t *d = dirauth_get_options();
  const time_t now = time(nullptr);
  thresholds_t t;
  // Measurements become mandatory only when there are more of them than the option's number; at
  // exactly that number unmeasured relays still count.
  t.require_mbw = dirserv_get_last_n_measured_bws() >
                  d->MinMeasuredBWsForAuthToIgnoreAdvertised;
  const population_t pop = gather_population(sybils, now, t.require_mbw);
  const size_t n = pop.nodes.size();
  const double fraction = d->AuthDirVoteGuardBwThresholdFraction;
  if (n > 0) {
    // (n - 1) / 2 is the lower median: index 9 of 20 relays, and index 0 when there is just one.
    t.stable_uptime = nth_sorted(pop.uptimes, (n - 1) / 2);
    t.stable_mtbf = nth_sorted(pop.mtbfs, (n - 1) / 2);
    // Index n / 8 leaves about an eighth of the relays below the cutoff: index 5 of 40. If the
    // value there is only 30 kilobytes/s, under kFastFallbackKb, the cutoff comes from index 10
    // instead, which can't be lower.
    t.fast_bandwidth_kb = nth_sorted(pop.bandwidths_kb, n / 8);
    if (t.fast_bandwidth_kb < kFastFallbackKb)
      t.fast_bandwidth_kb = nth_sorted(pop.bandwidths_kb, n / 4);
    t.guard_bandwidth_including_exits_kb =
        nth_sorted(pop.bandwidths_kb, fraction_index(n, fraction));
    t.guard_tk = nth_sorted(pop.tks, n / 8);
  }
  // The guarantee caps the cutoff, so a relay known for that long qualifies however long the
  // others have been known. The cap must come before the loop below, which uses the final guard_tk
  // to choose the relays whose WFU is sampled.
  t.guard_tk = std::min<long>(t.guard_tk, d->AuthDirVoteGuardGuaranteeTimeKnown);
  clamp_fast_threshold(&t.fast_bandwidth_kb);
  std::vector<double> wfus;
  for (size_t i = 0; i < n; ++i)
    if (pop.tks[i] >= t.guard_tk)
      wfus.push_back(rep_hist_get_weighted_fractional_uptime(
          pop.nodes[i]->identity, now));
  if (!wfus.empty())
    t.guard_wfu = nth_sorted(wfus, (wfus.size() - 1) / 2);
  // The median WFU is capped in the same way: with a median of 0.995 and a guarantee of 0.98 the
  // cutoff is 0.98.
  t.guard_wfu = std::min(t.guard_wfu, d->AuthDirVoteGuardGuaranteeWFU);
  t.enough_mtbf_info = rep_hist_have_measured_enough_stability() != 0;
  // The non-exits are a smaller set with their own size, so the fraction is taken of M and not of
  // N.
  const size_t m = pop.bandwidths_excluding_exits_kb.size();
  if (m > 0)
    t.guard_bandwidth_excluding_exits_kb = nth_sorted(
        pop.bandwidths_excluding_exits_kb, fraction_index(m, fraction));
  thresholds = t;
  log_thresholds(t);
}

void dirserv_compute_bridge_flag_thresholds(void) {
  dirserv_compute_performance_thresholds(nullptr);
}

char *dirserv_get_flag_thresholds_line(void) {
  const thresholds_t &t = thresholds;
  char *line = nullptr;
  // The thresholds are kept in kilobytes/s but printed in bytes/s, so 38 appears as
  // fast-speed=38000. The cast comes before the multiplication so that it is done in unsigned long
  // rather than in uint32_t.
  vek_asprintf(&line,
               "stable-uptime=%lu stable-mtbf=%lu fast-speed=%lu "
               "guard-wfu=%.03f%% guard-tk=%lu guard-bw-inc-exits=%lu "
               "guard-bw-exc-exits=%lu enough-mtbf=%d "
               "ignoring-advertised-bws=%d",
               (unsigned long)t.stable_uptime, (unsigned long)t.stable_mtbf,
               (unsigned long)t.fast_bandwidth_kb * 1000, t.guard_wfu * 100,
               (unsigned long)t.guard_tk,
               (unsigned long)t.guard_bandwidth_including_exits_kb * 1000,
               (unsigned long)t.guard_bandwidth_excluding_exits_kb * 1000,
               t.enough_mtbf_info ? 1 : 0, t.require_mbw ? 1 : 0);
  return line;
}

void dirserv_set_router_is_running(routerinfo_t *ri, time_t now) {
  node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
  vek_assert(node);
  const dirauth_options_t *d = dirauth_get_options();
  bool answer;
  if (router_is_me(ri)) {
    // Our own relay is not judged by reachability tests: it is up unless we hibernate.
    answer = !we_are_hibernating();
  } else if (ri->is_hibernating &&
             node->last_reachable <
                 ri->cache_info.published_on + HIBERNATION_PUBLICATION_SKEW) {
    answer = false;
  } else if (!d->AuthDirTestReachability) {
    answer = true;
  } else {
    // With IPv6 connectivity configured, a relay that lists an IPv6 address must have been reached
    // over both families in the last 45 minutes; a fresh IPv4 result alone is not enough.
    answer = now < node->last_reachable + REACHABLE_TIMEOUT;
    if (answer && d->AuthDirHasIPv6Connectivity &&
        vek_addr_family(&ri->ipv6_addr) == AF_INET6)
      answer = now < node->last_reachable6 + REACHABLE_TIMEOUT;
  }
  if (!answer && running_long_enough_to_decide_unreachable()) {
    // A relay last reached at 12:00:00 and found down at 13:00:00 is recorded as down from
    // 12:21:20, one test round of 1280 seconds later. If it was never reached, or was reached less
    // than a round ago, the time is NOW.
    time_t when = now;
    if (node->last_reachable && node->last_reachable + kTestRound < now)
      when = node->last_reachable + kTestRound;
    rep_hist_note_router_unreachable(ri->cache_info.identity_digest, when);
  }
  node->is_running = answer;
}

void dirserv_set_bridges_running(time_t now) {
  for (routerinfo_t *ri :
       smartlist_items<routerinfo_t>(router_get_routerlist()->routers))
    if (ri->purpose == ROUTER_PURPOSE_BRIDGE)
      dirserv_set_router_is_running(ri, now);
}

namespace {

// Being under the population cutoff is not enough to lose Stable: the relay must also miss the
// configured guarantee. With a cutoff of 900000 seconds and a guarantee of 500000, an uptime of
// 600000 is still stable. Uptime stands in for MTBF only while there is too little stability
// history.
void set_stable_mark(node_t *node, const routerinfo_t *ri, time_t now) {
  const dirauth_options_t *d = dirauth_get_options();
  const thresholds_t &t = thresholds;
  const long uptime = real_uptime(ri, now);
  bool unstable;
  if (!t.enough_mtbf_info) {
    unstable = uint32_t(uptime) < t.stable_uptime &&
               uptime < d->AuthDirVoteStableGuaranteeMinUptime;
  } else {
    const double mtbf = rep_hist_get_stability(node->identity, now);
    unstable = mtbf < t.stable_mtbf &&
               mtbf < double(d->AuthDirVoteStableGuaranteeMTBF);
  }
  node->is_stable = !unstable;
}

// Whether the relay may serve onion-service descriptors.
bool deserves_hsdir(const node_t *node, const routerinfo_t *ri, time_t now) {
  const dirauth_options_t *d = dirauth_get_options();
  long uptime = real_uptime(ri, now);
  // Once this process has run 10% longer than the required uptime, its own observation caps what
  // the relay reports. Earlier, our records may be too short for a relay to meet the requirement,
  // so the reported uptime is used alone. With 100 hours required, the cap starts after 110.
  if (get_uptime() > long(1.1 * double(d->MinUptimeHidServDirectoryV2)))
    uptime = std::min(rep_hist_get_uptime(node->identity, now), uptime);
  bool long_enough = uptime >= d->MinUptimeHidServDirectoryV2;
  // A relay short on uptime still passes this test if key pinning is on, its descriptor carries a
  // signing key certificate and the microdescriptor consensus already lists it as HSDir. Without
  // such a consensus or entry the answer stays no.
  if (!long_enough && d->AuthDirPinKeys && ri->cache_info.signing_key_cert) {
    const networkstatus_t *md_ns =
        networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC);
    const routerstatus_t *rs =
        md_ns ? networkstatus_vote_find_entry(md_ns, node->identity) : nullptr;
    long_enough = rs && rs->is_hs_dir;
  }
  // Reads the stable and fast marks, so the caller must have updated both for this relay first.
  return ri->wants_to_be_hs_dir && ri->supports_tunnelled_dir_requests &&
         node->is_stable && node->is_fast && long_enough &&
         router_is_active(ri, node, now);
}

void set_guard_flag(routerstatus_t *rs, const node_t *node,
                    const routerinfo_t *ri, uint32_t bw_kb, time_t now) {
  const dirauth_options_t *d = dirauth_get_options();
  const thresholds_t &t = thresholds;
  // Either the fixed guarantee or the lower of the two population cutoffs is enough. With cutoffs
  // of 900 including exits and 700 excluding them, 750 kilobytes/s passes.
  const bool enough_bw =
      (d->AuthDirGuardBWGuarantee &&
       bw_kb >= uint32_t(d->AuthDirGuardBWGuarantee / 1000)) ||
      bw_kb >= std::min(t.guard_bandwidth_including_exits_kb,
                        t.guard_bandwidth_excluding_exits_kb);
  if (node->is_fast && node->is_stable && ri->supports_tunnelled_dir_requests &&
      enough_bw) {
    rs->is_possible_guard =
        rep_hist_get_weighted_time_known(node->identity, now) >= t.guard_tk &&
        rep_hist_get_weighted_fractional_uptime(node->identity, now) >=
            t.guard_wfu;
  } else {
    rs->is_possible_guard = 0;
  }
}

void keep_reached_ipv6(routerstatus_t *rs, const node_t *node,
                       const routerinfo_t *ri, time_t now) {
  // The IPv6 address stays in the entry only if this authority has IPv6 connectivity and reached
  // it within the last 45 minutes; our own address needs no such contact. Otherwise address and
  // port are cleared together.
  const bool keep = dirauth_get_options()->AuthDirHasIPv6Connectivity &&
                    vek_addr_family(&ri->ipv6_addr) == AF_INET6 &&
                    (node->last_reachable6 >= now - REACHABLE_TIMEOUT ||
                     router_is_me(ri));
  if (!keep) {
    vek_addr_make_unspec(&rs->ipv6_addr);
    rs->ipv6_orport = 0;
  }
}

// One flag of the testing-network lists: SET gives it, STRICT takes it
// from everyone else.
void apply_testing_set(unsigned *flag, const routerset_t *set, bool strict,
                       const routerinfo_t *ri) {
  if (routerset_contains_router(set, ri, -1))
    *flag = 1;
  else if (strict)
    *flag = 0;
}

void apply_overrides(routerstatus_t *rs, const routerinfo_t *ri) {
  const dirauth_options_t *d = dirauth_get_options();
  // Outside a testing network the single override is AuthDirVoteGuard, which can give Guard but
  // never takes it away.
  if (get_options()->TestingVekNetwork) {
    // Each flag passes through F because apply_testing_set writes through a pointer to unsigned. A
    // relay outside the set keeps its computed flag unless the list is strict.
    unsigned f = rs->is_exit;
    apply_testing_set(&f, d->TestingDirAuthVoteExit,
                      d->TestingDirAuthVoteExitIsStrict, ri);
    rs->is_exit = f;
    f = rs->is_possible_guard;
    apply_testing_set(&f, d->TestingDirAuthVoteGuard,
                      d->TestingDirAuthVoteGuardIsStrict, ri);
    rs->is_possible_guard = f;
    f = rs->is_hs_dir;
    apply_testing_set(&f, d->TestingDirAuthVoteHSDir,
                      d->TestingDirAuthVoteHSDirIsStrict, ri);
    rs->is_hs_dir = f;
  } else if (routerset_contains_router(d->AuthDirVoteGuard, ri, -1)) {
    rs->is_possible_guard = 1;
  }
}

}  // namespace

void dirauth_set_routerstatus_from_routerinfo(routerstatus_t *rs,
                                              const node_t *cnode,
                                              const routerinfo_t *ri,
                                              time_t now, int listbadexits,
                                              int listmiddleonly) {
  // The node's marks are the authority's own opinion, rewritten here.
  node_t *node = node_get_mutable_by_id(cnode->identity);
  const uint32_t bw_kb = dirserv_get_credible_bandwidth_kb(ri);
  // The order matters: deserves_hsdir reads the stable and fast marks, and
  // set_routerstatus_from_routerinfo is given the node once all three marks are current. The steps
  // after it adjust RS, so they must follow the fill.
  set_stable_mark(node, ri, now);
  node->is_fast = bw_kb >= thresholds.fast_bandwidth_kb;
  node->is_hs_dir = deserves_hsdir(node, ri, now);
  set_routerstatus_from_routerinfo(rs, node, ri);
  set_guard_flag(rs, node, ri, bw_kb, now);
  rs->is_bad_exit = listbadexits && node->is_bad_exit;
  // Grants HSDir to a pinned relay, or one the address policy names, even when deserves_hsdir said
  // no. MiddleOnly and strip_hsdir below can still take it away.
  if (ri->supports_tunnelled_dir_requests &&
      (node->pin_hsdir ||
       authdir_policy_hsdir_address(&ri->ipv4_addr, ri->ipv4_orport)))
    rs->is_hs_dir = 1;
  rs->is_middle_only = listmiddleonly && node->is_middle_only;
  if (rs->is_middle_only) {
    if (listbadexits)
      rs->is_bad_exit = 1;
    // A middle-only relay loses the exit, guard and directory roles together; BadExit is added
    // above only when this authority lists that flag.
    rs->is_exit = rs->is_possible_guard = rs->is_hs_dir = rs->is_v2_dir = 0;
  }
  if (node->strip_guard)
    rs->is_possible_guard = 0;
  if (node->strip_hsdir)
    rs->is_hs_dir = 0;
  if (node->strip_v2dir)
    rs->is_v2_dir = 0;
  // A descriptor exactly 18 hours old is not stale yet; one second later it is.
  rs->is_staledesc = ri->cache_info.published_on + kStaleDescAge < now;
  keep_reached_ipv6(rs, node, ri, now);
  // Runs last, so a configured set wins over the strips and over MiddleOnly.
  apply_overrides(rs, ri);
}
