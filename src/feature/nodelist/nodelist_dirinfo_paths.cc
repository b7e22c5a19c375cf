// How many likely paths the present descriptors allow: the shares of
// guard, middle and exit bandwidth whose descriptors are held, multiplied.
#include <algorithm>
#include <cstdio>

#include "app/config/or_options_st.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_dirinfo_internal.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/string/printf.h"

namespace {

// Modes of count_usable_descriptors (bits).
constexpr int USABLE_DESCRIPTOR_ALL = 0;
constexpr int USABLE_DESCRIPTOR_EXIT_POLICY = 1;
constexpr int USABLE_DESCRIPTOR_EXIT_FLAG = 2;
// Both bits (1 | 2), so each of the two exit tests in count_usable_descriptors applies.
constexpr int USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG = 3;

// Rewritten by each compute_frac_paths_available call through note_consensus_path, and set back to
// unknown through dirinfo_set_consensus_path when the information stops being enough.
consensus_path_type_t have_consensus_path = CONSENSUS_PATH_UNKNOWN;

// MD must match the flavour of the consensus RS came from: the same digest field names a
// microdescriptor in one flavour and a router descriptor in the other, and each kind has its own
// store.
bool descriptor_is_present(const routerstatus_t *rs, bool md) {
  if (md)
    return microdesc_cache_lookup_by_digest256(nullptr,
                                               rs->descriptor_digest);
  return router_get_by_descriptor_digest(rs->descriptor_digest);
}

// Counts the entries of CONSENSUS a client would use (in IN_SET when
// given; MODE narrows to exits) and those of them whose descriptor is
// present; fills NODES (may be null) with the usable nodes, leaving out
// present ones whose policy rejects everything when MODE asks for exits.
void count_usable_descriptors(int *num_present, int *num_usable,
                              smartlist_t *nodes,
                              const networkstatus_t *consensus, time_t now,
                              const routerset_t *in_set, int mode) {
  const bool md = consensus->flavor == FLAV_MICRODESC;
  *num_present = *num_usable = 0;
  for (int i = 0; i < smartlist_len(consensus->routerstatus_list); ++i) {
    auto *rs = static_cast<const routerstatus_t *>(
        smartlist_get(consensus->routerstatus_list, i));
    node_t *node = node_get_mutable_by_id(rs->identity_digest);
    // An entry without a node counts neither as usable nor as present.
    if (!node)
      continue;
    if ((mode & USABLE_DESCRIPTOR_EXIT_FLAG) && !rs->is_exit)
      continue;
    if (in_set && !routerset_contains_routerstatus(in_set, rs, -1))
      continue;
    if (!client_would_use_router(rs, now))
      continue;
    // Counted before the descriptor is looked up, so a missing descriptor shows as the gap between
    // usable and present.
    ++*num_usable;
    if (descriptor_is_present(rs, md)) {
      // The policy is judged only once the consensus's descriptor is held. A relay dropped here
      // stays in the usable count but not in the present one or in NODES. With 10 usable exits, 7
      // of them present and 2 of those rejecting everything, the result is 10 usable, 5 present
      // and 8 nodes.
      if ((mode & USABLE_DESCRIPTOR_EXIT_POLICY) &&
          node_exit_policy_rejects_all(node))
        continue;
      ++*num_present;
    }
    // Relays whose descriptor is missing are added too: frac_nodes_with_descriptors needs them in
    // the list to weigh held bandwidth against the whole.
    if (nodes)
      smartlist_add(nodes, node);
  }
  log_debug(LD_DIR, "%d usable, %d present (%s%s%s%s%s).", *num_usable,
            *num_present, md ? "microdesc" : "desc",
            (mode & USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG) ? " exit" : "s",
            (mode & USABLE_DESCRIPTOR_EXIT_POLICY) ? " policies" : "",
            mode == USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG ? " and" : "",
            (mode & USABLE_DESCRIPTOR_EXIT_FLAG) ? " flags" : "");
}

// The middle nodes that may be guards: by their consensus entry on an
// authority, by the node's flag elsewhere.
void add_possible_guards(smartlist_t *guards, const smartlist_t *mid,
                         const or_options_t *options) {
  // The two sources are not interchangeable, and a node may lack a consensus entry, hence the null
  // test on the authority's branch.
  const bool by_entry = authdir_mode_v3(options);
  for (int i = 0; i < smartlist_len(mid); ++i) {
    auto *node = static_cast<node_t *>(smartlist_get(mid, i));
    const bool guard =
        by_entry ? node->rs && node->rs->is_possible_guard
                 : node->is_possible_guard;
    if (guard)
      smartlist_add(guards, node);
  }
}

// Logs only on a change, as this runs with every computation. Going from unknown to exit paths is
// silent; going from unknown to internal paths is not.
void note_consensus_path(consensus_path_type_t kind) {
  if (kind == have_consensus_path)
    return;
  if (kind == CONSENSUS_PATH_INTERNAL) {
    log_notice(LD_NET, "The current consensus has no exit nodes. Vek can "
               "only build internal paths, such as paths to onion services.");
  } else if (have_consensus_path == CONSENSUS_PATH_INTERNAL) {
    log_notice(LD_NET, "The current consensus contains exit nodes. Vek can "
               "build exit and internal paths.");
  }
  have_consensus_path = kind;
}

// The exit share among the relays of ExitNodes: those with the Exit flag,
// or those merely allowing exits when none has the flag.
double frac_my_exits(const networkstatus_t *consensus, time_t now,
                     const routerset_t *exit_nodes, double f_exit) {
  // Both lists borrow their nodes. The second count does not look at the Exit flag, so "unflagged"
  // also holds the flagged relays that pass the policy test; the counts themselves are not used.
  smartlist_t *flagged = smartlist_new(), *unflagged = smartlist_new();
  int present, usable;
  count_usable_descriptors(&present, &usable, flagged, consensus, now,
                           exit_nodes, USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG);
  count_usable_descriptors(&present, &usable, unflagged, consensus, now,
                           exit_nodes, USABLE_DESCRIPTOR_EXIT_POLICY);
  double f_myexit = frac_nodes_with_descriptors(flagged, WEIGHT_FOR_EXIT,
                                                false);
  const double f_unflagged =
      frac_nodes_with_descriptors(unflagged, WEIGHT_FOR_EXIT, false);
  log_debug(LD_NET, "f_exit: %.2f, f_myexit: %.2f, f_myexit_unflagged: %.2f",
            f_exit, f_myexit, f_unflagged);
  // The fallback depends on the flagged list being empty, not on its share being zero: one flagged
  // relay whose descriptor is still missing keeps the flagged share in force.
  if (smartlist_len(flagged) == 0 && smartlist_len(unflagged) > 0)
    f_myexit = f_unflagged;
  smartlist_free(flagged);
  smartlist_free(unflagged);
  return f_myexit;
}

}  // namespace

consensus_path_type_t router_have_consensus_path(void) {
  return have_consensus_path;
}

// Sets the kind without the notices of note_consensus_path. After a reset to unknown, the next
// computation that finds no exits logs its notice again.
void dirinfo_set_consensus_path(int kind) {
  have_consensus_path = consensus_path_type_t(kind);
}

bool client_would_use_router(const routerstatus_t *rs, time_t now) {
  (void)now;
  // The true argument lets a relay with unknown protocols pass.
  return rs->is_flagged_running &&
         routerstatus_version_supports_extend2_cells(rs, true);
}

double compute_frac_paths_available(const networkstatus_t *consensus,
                                    const or_options_t *options, time_t now,
                                    int *num_present_out,
                                    int *num_usable_out, char **status_out) {
  smartlist_t *guards = smartlist_new(), *mid = smartlist_new();
  smartlist_t *exits = smartlist_new();
  int np = 0, nu = 0, ignored_p, ignored_u;
  // Comes first because the guards may be picked from this list, and because its two counts are
  // the ones handed back to the caller.
  count_usable_descriptors(&np, &nu, mid, consensus, now, options->MiddleNodes,
                           USABLE_DESCRIPTOR_ALL);
  if (options->EntryNodes) {
    count_usable_descriptors(&ignored_p, &ignored_u, guards, consensus, now,
                             options->EntryNodes, USABLE_DESCRIPTOR_ALL);
  } else {
    add_possible_guards(guards, mid, options);
  }
  int exit_present = 0;
  // Counts over the whole consensus, without regard to ExitNodes, so that option does not change
  // the path kind. One present exit with a usable policy is enough for exit paths. The kind must
  // be settled here, since the fallback for f_exit and the status text below read it.
  count_usable_descriptors(&exit_present, &ignored_u, exits, consensus, now,
                           nullptr, USABLE_DESCRIPTOR_EXIT_POLICY_AND_FLAG);
  note_consensus_path(exit_present > 0 ? CONSENSUS_PATH_EXIT
                                       : CONSENSUS_PATH_INTERNAL);

  double f_guard = frac_nodes_with_descriptors(guards, WEIGHT_FOR_GUARD, true);
  const double f_mid = frac_nodes_with_descriptors(mid, WEIGHT_FOR_MID, false);
  double f_exit = frac_nodes_with_descriptors(exits, WEIGHT_FOR_EXIT, false);
  // With a usable bridge the first hop does not depend on guard descriptors from the consensus, so
  // their share must not hold the result down.
  if (options->UseBridges && num_bridges_usable(false) > 0)
    f_guard = 1.0;
  log_debug(LD_NET, "f_guard: %.2f, f_mid: %.2f, f_exit: %.2f", f_guard,
            f_mid, f_exit);
  // ExitNodes can only lower the share: with 0.80 over all exits and 0.50 over the chosen ones,
  // 0.50 counts.
  if (options->ExitNodes)
    f_exit = std::min(
        f_exit, frac_my_exits(consensus, now, options->ExitNodes, f_exit));
  // Onion-service paths end in a middle relay.
  if (have_consensus_path != CONSENSUS_PATH_EXIT && f_exit <= 0.0)
    f_exit = f_mid;
  // Each hop must have its descriptor, so the shares multiply: 0.9 of guards, 0.8 of middles and
  // 0.5 of exits leave 0.36 of paths, below the default need of 0.60. A single share of zero makes
  // the whole zero.
  const double f_path = f_guard * f_mid * f_exit;

  if (status_out) {
    // The casts cut off fractions, so a share just under the needed one can print a whole percent
    // lower. The caller frees the string.
    vek_asprintf(status_out,
                 "%d%% of guards bw, %d%% of midpoint bw, and %d%% of %s = "
                 "%d%% of path bw",
                 int(f_guard * 100), int(f_mid * 100), int(f_exit * 100),
                 have_consensus_path == CONSENSUS_PATH_EXIT
                     ? "exit bw"
                     : "end bw (no exits in consensus, using mid)",
                 int(f_path * 100));
  }
  if (num_present_out)
    *num_present_out = np;
  if (num_usable_out)
    *num_usable_out = nu;
  // Frees the lists only; the nodes in them belong to the node list.
  smartlist_free(guards);
  smartlist_free(mid);
  smartlist_free(exits);
  return f_path;
}

double get_frac_paths_needed_for_circs(const or_options_t *options,
                                       const networkstatus_t *ns) {
  // A negative option means unset. The option is already a fraction, while the consensus parameter
  // is a percentage and is divided by 100. An option of 0 counts as set, and then no share of
  // paths is too small.
  if (options->PathsNeededToBuildCircuits >= 0.0)
    return options->PathsNeededToBuildCircuits;
  return networkstatus_get_param(ns, "min_paths_for_circs_pct", 60, 25, 95) /
         100.0;
}

int loading_descriptors_progress(double paths, double needed) {
  // A need of 0 is always met; 2.0 stands for "past the goal" and avoids dividing by zero.
  const double ratio = needed > 0.0 ? paths / needed : 2.0;
  if (ratio > 1.0)
    return 0;
  constexpr int span =
      BOOTSTRAP_STATUS_ENOUGH_DIRINFO - 1 - BOOTSTRAP_STATUS_LOADING_DESCRIPTORS;
  // The span is 24, one short of the next stage, so loading never reports that stage itself.
  // Holding 0.30 of a needed 0.60 gives 50 + 12 = 62, and exactly the needed share gives 74.
  return BOOTSTRAP_STATUS_LOADING_DESCRIPTORS + int(ratio * span);
}
