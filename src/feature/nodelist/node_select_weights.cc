// Bandwidth weights of candidate nodes and the weighted random draw.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/or/reasons.h"
#include "feature/client/entrynodes.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_select_internal.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/math/fp.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Position weights (Wg, Wm, We, Wd) and directory multipliers (Wgb, Wmb,
// Web, Wdb) of one rule, as fractions of the weight scale.
struct position_weights {
  double wg, wm, we, wd;
  double wgb, wmb, web, wdb;
};

// The consensus weight names of each rule; null names read as the scale.
struct rule_names {
  const char *wg, *wm, *we, *wd;
  bool dir_multipliers_are_scale;
};

// Chooses the parameter names that read_position_weights looks up. The switch has no default, and
// a value outside its cases runs into the assertion, so a new rule needs a case here. For a null
// name no lookup is made at all.
rule_names names_for_rule(bandwidth_weight_rule_t rule) {
  switch (rule) {
    case WEIGHT_FOR_GUARD:
      return {"Wgg", "Wgm", nullptr, "Wgd", false};
    case WEIGHT_FOR_MID:
      return {"Wmg", "Wmm", "Wme", "Wmd", false};
    case WEIGHT_FOR_EXIT:
      return {"Weg", "Wem", "Wee", "Wed", false};
    case WEIGHT_FOR_DIR:
      return {"Wbg", "Wbm", "Wbe", "Wbd", true};
    case NO_WEIGHTING:
      return {nullptr, nullptr, nullptr, nullptr, true};
  }
  vek_assert_unreached();
}

// Reads the weights of a rule and returns them divided by the scale, so a raw 6000 on a scale of
// 10000 becomes 0.6. Until the last loop all values are still raw, which is why the defaults are
// written as the scale and not as 1.
position_weights read_position_weights(bandwidth_weight_rule_t rule) {
  const int32_t scale = networkstatus_get_weight_scale_param(nullptr);
  vek_assert(scale >= 1);
  const rule_names names = names_for_rule(rule);
  // The -1 default has to stay negative, because the check below recognizes a missing weight by
  // its sign.
  auto weight = [](const char *name) {
    return double(networkstatus_get_bw_weight(nullptr, name, -1));
  };
  position_weights w;
  w.wg = names.wg ? weight(names.wg) : scale;
  w.wm = names.wm ? weight(names.wm) : scale;
  // Exit-only relays never stand as guards.
  w.we = names.we ? weight(names.we) : (rule == WEIGHT_FOR_GUARD ? 0 : scale);
  w.wd = names.wd ? weight(names.wd) : scale;
  if (names.dir_multipliers_are_scale) {
    w.wgb = w.wmb = w.web = w.wdb = scale;
  } else {
    w.wgb = weight("Wgb");
    w.wmb = weight("Wmb");
    w.web = weight("Web");
    w.wdb = weight("Wdb");
  }
  double *all[] = {&w.wg, &w.wm, &w.we, &w.wd, &w.wgb, &w.wmb, &w.web, &w.wdb};
  bool missing = false;
  for (double *v : all)
    missing = missing || *v < 0;
  // One missing weight discards the whole set, as real and default values side by side would
  // distort the balance between positions. After this fallback each fraction is 1.0, even we under
  // WEIGHT_FOR_GUARD, which was 0 before, so bandwidth alone decides.
  if (missing) {
    log_debug(LD_CIRC, "Got negative bandwidth weights. Defaulting to naive "
                       "selection algorithm.");
    for (double *v : all)
      *v = scale;
  }
  for (double *v : all)
    *v /= scale;
  return w;
}

// NODE's bandwidth in bytes per second; -1 when it has no source of one.
int64_t node_bandwidth_bytes(const node_t *node) {
  // Shared by all calls in the process: the warning appears once, however many entries lack a
  // bandwidth.
  static bool warned_missing = false;
  if (node->rs) {
    if (!node->rs->has_bandwidth) {
      if (!warned_missing) {
        warned_missing = true;
        log_warn(LD_BUG, "Consensus is missing some bandwidths. Using a "
                         "naive router selection algorithm");
      }
      return 30000;
    }
    // The limit is tested in kilobytes, before the multiplication: 2147483 gives 2147483000 bytes,
    // while 2147484 and above give INT_MAX. The result therefore fits the int cast in
    // node_final_weight.
    if (node->rs->bandwidth_kb > uint32_t(INT_MAX) / 1000)
      return INT_MAX;
    return int64_t(node->rs->bandwidth_kb) * 1000;
  }
  if (node->ri) {
    // A bridge: trust its own claim only within a narrow range.
    const uint32_t claimed =
        std::min(node->ri->bandwidthrate, node->ri->bandwidthcapacity);
    // A rate of 500000 with a capacity of 60000 counts as 60000, and a capacity of 5000 is raised
    // to 20000, so even a claim of zero yields a usable bandwidth.
    return std::clamp<int64_t>(claimed, 20000, 100000);
  }
  return -1;
}

// The position in each latest consensus of RS, for the report below.
void log_routerstatus_positions(const routerstatus_t *rs) {
  bool found = false;
  for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
    const networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(flav);
    // A flavor with no consensus loaded is treated like one that lacks the entry: both give a
    // negative position and are skipped.
    const int pos = ns ? smartlist_pos(ns->routerstatus_list, rs) : -1;
    if (pos < 0)
      continue;
    found = true;
    log_warn(LD_BUG, "Found the routerstatus at position %d of the %s "
                     "consensus.", pos, flav == FLAV_NS ? "NS" : "MD");
  }
  if (!found)
    log_warn(LD_BUG, "Could not find the routerstatus in any latest "
                     "consensus.");
}

// node_final_weight can get here for many nodes on each draw, so the report is rate limited. A
// null result from rate_limit_log also skips the position scan and the nonfatal assertion. A
// returned string is owned here and freed once it has been logged.
void report_guardfraction_without_guard(const routerstatus_t *rs) {
  static ratelim_t limit = ratelim_init(1200);
  char *suppressed = rate_limit_log(&limit, approx_time());
  if (suppressed) {
    log_warn(LD_BUG, "Found a routerstatus %p with has_guardfraction=%u  "
                     "and guardfraction_percentage=%u, but "
                     "is_possible_guard=%u.%s",
             static_cast<const void *>(rs), unsigned(rs->has_guardfraction),
             unsigned(rs->guardfraction_percentage),
             unsigned(rs->is_possible_guard), suppressed);
    vek_free(suppressed);
    log_routerstatus_positions(rs);
    vek_assert_nonfatal_unreached();
  }
}

// The final weight of a node of bandwidth BW with weights W (with its
// guard flag) and WN (without it), split by the guard fraction when the
// consensus gives one.
double node_final_weight(const node_t *node, bandwidth_weight_rule_t rule,
                         int64_t bw, double w, double wn) {
  const routerstatus_t *rs = node->rs;
  // For WEIGHT_FOR_GUARD the whole bandwidth takes w, even when the consensus gives a guard
  // fraction.
  if (!rs || !rs->has_guardfraction || rule == WEIGHT_FOR_GUARD)
    return w * double(bw);
  if (!rs->is_possible_guard)
    report_guardfraction_without_guard(rs);
  guardfraction_bandwidth_t split;
  guard_get_guardfraction_bandwidth(&split, int(bw),
                                    rs->guardfraction_percentage);
  // With a split of 250 guard and 750 non-guard, w = 0.2 and wn = 1.0, the weight is 50 + 750 =
  // 800, where the unsplit formula would give 200.
  const double weight = split.guard_bw * w + split.non_guard_bw * wn;
  log_debug(LD_GENERAL, "%s: Guardfraction weight %f instead of %f (%s)",
            node_describe(node), weight, w * double(bw),
            bandwidth_weight_rule_to_string(rule));
  return weight;
}

double node_weight(const node_t *node, bandwidth_weight_rule_t rule,
                   const position_weights &pw) {
  const int64_t bw = node_bandwidth_bytes(node);
  if (bw < 0)
    return 0;
  // A bad exit is weighed as if it had no exit flag: as a guard if it has that flag, otherwise as
  // a middle relay.
  const bool is_exit = node->is_exit && !node->is_bad_exit;
  const bool is_guard = node->is_possible_guard;
  const bool is_dir = node_is_dir(node);
  double w, wn;
  // The test for both flags comes first because either later test would match such a node too. w
  // follows the flags the node has, wn the same node without its guard flag, so a guard that is
  // also an exit falls back to the exit weights. For a directory with wd 0.5 and wdb 0.8, w is
  // 0.4.
  if (is_guard && is_exit) {
    w = is_dir ? pw.wdb * pw.wd : pw.wd;
    wn = is_dir ? pw.web * pw.we : pw.we;
  } else if (is_guard) {
    w = is_dir ? pw.wgb * pw.wg : pw.wg;
    wn = is_dir ? pw.wmb * pw.wm : pw.wm;
  } else if (is_exit) {
    w = is_dir ? pw.web * pw.we : pw.we;
    wn = 0;
  } else {
    w = is_dir ? pw.wmb * pw.wm : pw.wm;
    wn = 0;
  }
  return node_final_weight(node, rule, bw, std::max(w, 0.0),
                           std::max(wn, 0.0));
}

}  // namespace

// Writes one weight per list element in list order, so an index into the vector is also an index
// into the list, which both callers below rely on. An empty list returns false and leaves the
// outputs untouched. A true result can still come with a total of 0.
bool compute_weighted_bandwidths(const smartlist_t *list,
                                 bandwidth_weight_rule_t rule,
                                 std::vector<double> *weights, double *total) {
  if (smartlist_len(list) == 0) {
    log_info(LD_CIRC, "Empty routerlist passed in to consensus weight node "
                      "selection for rule %s",
             bandwidth_weight_rule_to_string(rule));
    return false;
  }
  const position_weights pw = read_position_weights(rule);
  weights->assign(size_t(smartlist_len(list)), 0.0);
  *total = 0;
  int i = 0;
  for (const node_t *node : smartlist_items<const node_t>(list)) {
    const double w = std::max(node_weight(node, rule, pw), 0.0);
    (*weights)[size_t(i++)] = w;
    *total += w;
  }
  log_debug(LD_CIRC, "Generated weighted bandwidths for rule %s based on "
                     "weights Wg=%f Wm=%f We=%f Wd=%f with total bw %f",
            bandwidth_weight_rule_to_string(rule), pw.wg, pw.wm, pw.we,
            pw.wd, *total);
  return true;
}

// Returns an index with a chance proportional to its weight, or -1 for an empty vector. The
// weights are first turned into integers, so that the draw is made on exact sums.
int choose_array_element_by_weight(const std::vector<double> &weights) {
  double total = 0;
  for (double w : weights)
    total += w;
  // A quarter of the signed range leaves room for rounding in the sum.
  const double scale = total > 0 ? double(INT64_MAX) / total / 4 : 0;
  std::vector<uint64_t> ints(weights.size());
  uint64_t int_total = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    // For weights 1 and 3 the total is 4 and the scale 2^59, giving 2^59 and 3 * 2^59. They sum to
    // 2^61, so the second is drawn three times in four.
    ints[i] = uint64_t(vek_llround(weights[i] * scale));
    int_total += ints[i];
  }
  const int n = int(ints.size());
  if (n == 0)
    return -1;
  // When all weights are zero there is no range to draw from, so each index gets the same chance.
  if (int_total == 0)
    return crypto_rand_int(unsigned(n));
  vek_assert(int_total < uint64_t(INT64_MAX));
  const uint64_t r = crypto_rand_uint64(int_total);
  return select_array_member_cumulative_timei(ints.data(), n, int_total, r);
}

const node_t *node_sl_choose_by_bandwidth(const smartlist_t *list,
                                          bandwidth_weight_rule_t rule) {
  std::vector<double> weights;
  double total = 0;
  if (!compute_weighted_bandwidths(list, rule, &weights, &total))
    return nullptr;
  const int idx = choose_array_element_by_weight(weights);
  return idx < 0 ? nullptr
                 : static_cast<const node_t *>(smartlist_get(list, idx));
}

double frac_nodes_with_descriptors(const smartlist_t *list,
                                   bandwidth_weight_rule_t rule,
                                   bool for_direct_conn) {
  const int n = smartlist_len(list);
  if (n == 0)
    return 0;
  std::vector<double> weights;
  double total = 0;
  // A total of 0 cannot serve as the divisor below. Nodes are counted instead: three of four with
  // a descriptor gives 0.75.
  if (!compute_weighted_bandwidths(list, rule, &weights, &total) ||
      total <= 0) {
    int with = 0;
    for (const node_t *node : smartlist_items<const node_t>(list))
      with += node_has_preferred_descriptor(node, for_direct_conn);
    return double(with) / n;
  }
  double present = 0;
  int i = 0;
  for (const node_t *node : smartlist_items<const node_t>(list)) {
    if (node_has_preferred_descriptor(node, for_direct_conn))
      present += weights[size_t(i)];
    ++i;
  }
  // With weights 10, 30 and 60 and descriptors for the first and last, this is 70 / 100 = 0.7, not
  // the two thirds a head count would give.
  return present / total;
}
