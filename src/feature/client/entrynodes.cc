// Guard selection contexts: which one is in force, their lifetime, the
// guard records and their weak handles, and the tests that say which
// relays and bridges may be guards at all.
#include "feature/client/entrynodes.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/math/fp.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Null until the first lookup by name creates it. It owns its contexts, and a context that is no
// longer in force stays here with its guards, to be taken up again when the choice returns to its
// name.
smartlist_t *guard_context_list = nullptr;
// Borrowed from guard_context_list. Null means that no choice stands, and the next
// get_guard_selection_info makes one, so it has to be cleared before the context it points to is
// freed.
guard_selection_t *curr_guard_context = nullptr;
bool restriction_warning_given = false;

int param(const char *name, int def, int min, int max) {
  return networkstatus_get_param(nullptr, name, def, min, max);
}

// GuardLifetime when it is at least a day, else the parameter in days.
int lifetime_or_param(const char *name, int def_days) {
  const int configured = get_options()->GuardLifetime;
  // The option is in seconds and the parameter in days, hence the multiplication below. A shorter
  // setting, 0 included, falls through to the parameter, whose cap of 3650 days is about 315
  // million seconds and still fits a 32-bit int.
  if (configured >= GUARD_DAY_SECONDS)
    return configured;
  return param(name, def_days, 1, 3650) * GUARD_DAY_SECONDS;
}

}  // namespace

int get_guard_lifetime(void) {
  return lifetime_or_param("guard-lifetime-days", 120);
}
// Shares the GuardLifetime option with get_guard_lifetime, so a setting of a day or more makes
// both lifetimes equal; they differ only when the parameters decide.
int get_guard_confirmed_min_lifetime(void) {
  return lifetime_or_param("guard-confirmed-min-lifetime-days", 60);
}
int get_remove_unlisted_guards_after_days(void) {
  return param("guard-remove-unlisted-guards-after-days", 20, 1, 3650);
}
int get_min_filtered_sample_size(void) {
  return param("guard-min-filtered-sample-size", 20, 1, INT_MAX);
}
int get_max_sample_threshold_percent(void) {
  return param("guard-max-sample-threshold-percent", 20, 1, 100);
}
int get_max_sample_size_absolute(void) {
  return param("guard-max-sample-size", 60, 1, INT_MAX);
}
int get_n_primary_guards(void) {
  const int configured = get_options()->NumPrimaryGuards;
  // Zero stands for unset and leaves the number to the parameter.
  if (configured)
    return configured;
  return param("guard-n-primary-guards", 3, 1, INT_MAX);
}
int get_n_primary_guards_to_use(guard_usage_t usage) {
  const or_options_t *options = get_options();
  if (usage == GUARD_USAGE_DIRGUARD) {
    if (options->NumDirectoryGuards >= 1)
      return options->NumDirectoryGuards;
    return param("guard-n-primary-dir-guards-to-use", 3, 1, INT_MAX);
  }
  if (options->NumEntryGuards >= 1)
    return options->NumEntryGuards;
  return param("guard-n-primary-guards-to-use", 1, 1, INT_MAX);
}
int get_internet_likely_down_interval(void) {
  return param("guard-internet-likely-down-interval", 600, 1, INT_MAX);
}
int get_nonprimary_guard_connect_timeout(void) {
  return param("guard-nonprimary-guard-connect-timeout", 15, 1, INT_MAX);
}
int get_nonprimary_guard_idle_timeout(void) {
  return param("guard-nonprimary-guard-idle-timeout", 600, 1, INT_MAX);
}
int get_meaningful_restriction_threshold_percent(void) {
  // May go far beyond 100, unlike the extreme threshold, so what is computed from it must pass
  // through saturating_int.
  return param("guard-meaningful-restriction-percent", 20, 1, INT_MAX);
}
int get_extreme_restriction_threshold_percent(void) {
  return param("guard-extreme-restriction-percent", 1, 1, 100);
}

// Draws a moment from the MAX_BACKDATE seconds before NOW. The range starts at 1 or later because
// 0 in a guard's date fields means "not set". With now 1000 and max_backdate 5000, earliest is
// -4000 and becomes 1, giving the range 1 to 1000.
time_t randomize_time(time_t now, time_t max_backdate) {
  vek_assert(max_backdate > 0);
  time_t earliest = now - max_backdate;
  time_t latest = now;
  if (earliest <= 0)
    earliest = 1;
  // Keeps the range from being empty when the clock is near zero: now 0 gives earliest 1 and
  // latest 2.
  if (latest <= earliest)
    latest = earliest + 1;
  return crypto_rand_time_range(earliest, latest);
}

// ---- Guards and handles ----

entry_guard_t *entry_guard_new(void) {
  auto *guard = new entry_guard_t;
  // The guard itself isn't counted in refs, so a fresh anchor starts at 0 and is kept alive by the
  // guard alone.
  guard->anchor = new entry_guard_handle_anchor_t{guard, 0};
  return guard;
}

// The anchor goes with whichever ends last, the guard or its last handle. Clearing anchor->guard
// turns the outstanding handles empty; if there are any, entry_guard_handle_release deletes the
// anchor later.
void entry_guard_free_(entry_guard_t *guard) {
  if (!guard)
    return;
  vek_assert(guard->anchor);
  guard->anchor->guard = nullptr;
  if (guard->anchor->refs == 0)
    delete guard->anchor;
  delete guard;
}

entry_guard_handle_t *entry_guard_handle_new(entry_guard_t *guard) {
  vek_assert(guard && guard->anchor);
  ++guard->anchor->refs;
  return new entry_guard_handle_t{guard->anchor};
}

// A null handle and a handle whose guard was freed both give null, so callers have to check the
// result each time they use it.
entry_guard_t *entry_guard_handle_get(const entry_guard_handle_t *handle) {
  if (!handle)
    return nullptr;
  vek_assert(handle->anchor);
  return handle->anchor->guard;
}

void entry_guard_handle_release(entry_guard_handle_t *handle) {
  if (!handle)
    return;
  entry_guard_handle_anchor_t *anchor = handle->anchor;
  vek_assert(anchor && anchor->refs > 0);
  // With a live guard the anchor stays even at 0 refs, since new handles will need it. If the
  // guard was freed with two handles out, the first release takes refs from 2 to 1 and keeps the
  // anchor, and the second reaches 0 and deletes it.
  if (--anchor->refs == 0 && !anchor->guard)
    delete anchor;
  delete handle;
}

const char *entry_guard_describe(const entry_guard_t *guard) {
  // Shared by all calls: the next call overwrites the text, so two guards can't be described in
  // one log statement without copying the first result.
  static char buf[256];
  char hexid[HEX_DIGEST_LEN + 1];
  base16_encode(hexid, sizeof(hexid), guard->identity, DIGEST_LEN);
  std::snprintf(buf, sizeof(buf), "%s ($%s)",
                guard->nickname[0] ? guard->nickname : "[bridge]", hexid);
  return buf;
}

bool guard_identity_is_known(const entry_guard_t *guard) {
  static const char zero[DIGEST_LEN] = {};
  return std::memcmp(guard->identity, zero, DIGEST_LEN) != 0;
}

const node_t *entry_guard_find_node(const entry_guard_t *guard) {
  // Looked up afresh on each call rather than cached in the guard, so a guard holds no node
  // pointer that could go stale. The result may be null, as guard_has_descriptor allows for.
  return node_get_by_id(guard->identity);
}

bool guard_has_descriptor(const entry_guard_t *guard) {
  const node_t *node = entry_guard_find_node(guard);
  return node && node_has_preferred_descriptor(node, true);
}

// ---- Who may be a guard ----

bool node_is_possible_guard(const node_t *node) {
  // Judges the relay alone, without the user's configuration, which node_passes_guard_filter
  // applies. choose_guard_selection compares the counts from the two tests, so moving a condition
  // from one to the other shifts its percentages.
  return node->is_valid && node->is_fast && node->is_stable &&
         node->is_possible_guard && node_is_dir(node) && !node_is_me(node);
}

bool node_passes_guard_filter(const or_options_t *options,
                              const node_t *node) {
  if (routerset_contains_node(options->ExcludeNodes, node))
    return false;
  // An empty EntryNodes means no restriction; without the emptiness test, an unset option would
  // turn away every relay.
  if (!routerset_is_empty(options->EntryNodes) &&
      !routerset_contains_node(options->EntryNodes, node))
    return false;
  if (!reachable_addr_allows_node(node, FIREWALL_CONN_OR, 0))
    return false;
  return !node_is_a_configured_bridge(node);
}

// The counterpart of node_passes_guard_filter for bridges. EntryNodes isn't consulted here, only
// ExcludeNodes and whether the address can be reached.
bool bridge_passes_guard_filter(const or_options_t *options,
                                const bridge_info_t *bridge) {
  if (routerset_contains_bridge(options->ExcludeNodes, bridge))
    return false;
  const vek_addr_port_t *ap = bridge_get_addr_port(bridge);
  return reachable_addr_allows_addr(&ap->addr, ap->port, FIREWALL_CONN_OR, 0,
                                    0);
}

const bridge_info_t *get_bridge_info_for_guard(const entry_guard_t *guard) {
  if (!guard->bridge_addr)
    return nullptr;
  const bool known = guard_identity_is_known(guard);
  for (const bridge_info_t *bridge :
       smartlist_items<const bridge_info_t>(bridge_list_get())) {
    if (!vek_addr_port_eq(bridge_get_addr_port(bridge),
                          guard->bridge_addr.get()))
      continue;
    const char *id = bridge_get_rsa_id_digest(bridge);
    // The address and port have already matched. The identity can rule a bridge out only when both
    // sides know theirs; if either is unknown, the address is enough and the first such bridge in
    // the list wins.
    if (!known || !id || !std::memcmp(id, guard->identity, DIGEST_LEN))
      return bridge;
  }
  return nullptr;
}

// ---- Contexts ----

guard_selection_type_t guard_selection_infer_type(guard_selection_type_t type,
                                                  const char *name) {
  // An explicit type wins over the name. The names tested below are the ones
  // choose_guard_selection hands out, so the two functions must change together.
  if (type != GS_TYPE_INFER)
    return type;
  if (!std::strcmp(name, "bridges"))
    return GS_TYPE_BRIDGE;
  if (!std::strcmp(name, "restricted"))
    return GS_TYPE_CONSTRAINED;
  return GS_TYPE_DEFAULT;
}

namespace {

guard_selection_t *guard_selection_new(const char *name,
                                       guard_selection_type_t type) {
  auto *gs = new guard_selection_t;
  gs->name = name;
  gs->type = guard_selection_infer_type(type, name);
  gs->sampled_guards = smartlist_new();
  gs->confirmed_entry_guards = smartlist_new();
  gs->primary_entry_guards = smartlist_new();
  return gs;
}

// The truncation of X to int, saturated at the ends of the int range: a
// consensus may ask for percentages far beyond 100.
int saturating_int(double x) {
  // Converting a double outside the int range is undefined behaviour in C++, so the ends are
  // tested first. For example, 2000 guards at 2147483647 percent come to about 43 billion.
  if (x >= double(INT_MAX))
    return INT_MAX;
  if (x <= double(INT_MIN))
    return INT_MIN;
  return int(x);
}

}  // namespace

// TYPE matters only when a context is created; one found by name is returned with the type it
// already has. Null comes back only when the name is absent and CREATE_IF_ABSENT is false.
guard_selection_t *get_guard_selection_by_name(const char *name,
                                               guard_selection_type_t type,
                                               bool create_if_absent) {
  if (!guard_context_list)
    guard_context_list = smartlist_new();
  for (guard_selection_t *gs :
       smartlist_items<guard_selection_t>(guard_context_list))
    if (gs->name == name)
      return gs;
  if (!create_if_absent)
    return nullptr;
  log_debug(LD_GUARD, "Creating a guard selection called %s", name);
  guard_selection_t *gs = guard_selection_new(name, type);
  smartlist_add(guard_context_list, gs);
  return gs;
}

networkstatus_t *guard_live_consensus(void) {
  return networkstatus_get_reasonably_live_consensus(
      approx_time(), usable_consensus_flavor());
}

// Bridges come before everything else, and without a live consensus the default is taken, as there
// is nothing to measure. Otherwise the share of possible guards that pass the user's filter
// decides. TYPE_OUT is set on every path. The returned name is either a literal or borrowed from
// OLD, so it must not be used after OLD is freed.
const char *choose_guard_selection(const or_options_t *options,
                                   const networkstatus_t *live_ns,
                                   const guard_selection_t *old,
                                   guard_selection_type_t *type_out) {
  vek_assert(options);
  vek_assert(type_out);
  if (options->UseBridges) {
    *type_out = GS_TYPE_BRIDGE;
    return "bridges";
  }
  if (!live_ns) {
    *type_out = GS_TYPE_DEFAULT;
    return "default";
  }
  int n_guards = 0, n_passing_filter = 0;
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
    if (!node_is_possible_guard(node))
      continue;
    ++n_guards;
    if (node_passes_guard_filter(options, node))
      ++n_passing_filter;
  }
  const double pct = get_meaningful_restriction_threshold_percent() / 100.0;
  const double extreme_pct = get_extreme_restriction_threshold_percent() / 100.0;
  // With 1000 possible guards and the default parameters, high is 210, mid 200, low 190 and
  // extreme 10.
  const int high = saturating_int(n_guards * pct * 1.05);
  const int mid = saturating_int(n_guards * pct);
  const int low = saturating_int(n_guards * pct * 0.95);
  const int extreme = saturating_int(n_guards * extreme_pct);

  // Warns once per process. With 1000 possible guards and 9 passing, 9 is below 10 and the message
  // says 99%. The threshold is truncated, so at 1 percent it is 0 for fewer than 100 guards and
  // the warning can't fire.
  if (n_guards > 0 && n_passing_filter < extreme &&
      !restriction_warning_given) {
    const int pct_excluded =
        int(double(n_guards - n_passing_filter) / n_guards * 100);
    log_warn(LD_GUARD,
             "Your configuration excludes %d%% of all possible guards. "
             "That's likely to make you stand out from the rest of the "
             "world.",
             pct_excluded);
    restriction_warning_given = true;
  }

  // With no earlier choice to hold on to, the middle threshold alone decides: of 1000 guards, 200
  // passing gives the default context and 199 the restricted one.
  if (!old) {
    *type_out = n_passing_filter >= mid ? GS_TYPE_DEFAULT : GS_TYPE_CONSTRAINED;
    return *type_out == GS_TYPE_DEFAULT ? "default" : "restricted";
  }
  // The gap between high and low keeps small changes in the network from flipping the context back
  // and forth. In the same example, 210 or more switches to default, fewer than 190 to restricted,
  // and 190 to 209 leaves the old context in place.
  if (n_passing_filter >= high) {
    *type_out = GS_TYPE_DEFAULT;
    return "default";
  }
  if (n_passing_filter < low) {
    *type_out = GS_TYPE_CONSTRAINED;
    return "restricted";
  }
  *type_out = old->type;
  return old->name.c_str();
}

namespace {

void create_initial_guard_context(void) {
  vek_assert(!curr_guard_context);
  guard_selection_type_t type = GS_TYPE_INFER;
  const char *name =
      choose_guard_selection(get_options(), guard_live_consensus(), nullptr,
                             &type);
  log_notice(LD_GUARD, "Starting with guard context \"%s\"", name);
  curr_guard_context = get_guard_selection_by_name(name, type, true);
}

}  // namespace

// Makes the first choice on demand, and again after the current context was removed, so callers
// needn't set anything up beforehand.
guard_selection_t *get_guard_selection_info(void) {
  if (!curr_guard_context)
    create_initial_guard_context();
  return curr_guard_context;
}

// Returns 1 when the context changed, the very first choice included, and 0 when it stayed. The
// context left behind isn't freed.
int update_guard_selection_choice(const or_options_t *options) {
  if (!curr_guard_context) {
    create_initial_guard_context();
    return 1;
  }
  guard_selection_type_t type = GS_TYPE_INFER;
  // The old name is copied: a switch may not free it, but it reads better.
  const std::string old_name = curr_guard_context->name;
  const char *name = choose_guard_selection(options, guard_live_consensus(),
                                            curr_guard_context, &type);
  if (old_name == name) {
    log_debug(LD_GUARD, "Staying with guard context \"%s\" (no change)", name);
    return 0;
  }
  log_notice(LD_GUARD, "Switching to guard context \"%s\" (was using \"%s\")",
             name, old_name.c_str());
  curr_guard_context = get_guard_selection_by_name(name, type, true);
  return 1;
}

int guards_update_all(void) {
  // The choice must come first: it guarantees a current context and makes the update below work on
  // the one now in force.
  const int changed = update_guard_selection_choice(get_options());
  entry_guards_update_all(curr_guard_context);
  return changed;
}

bool entry_list_is_constrained(const or_options_t *options) {
  return !routerset_is_empty(options->EntryNodes) || options->UseBridges;
}

entry_guard_t *entry_guard_get_by_id_digest_for_guard_selection(
    guard_selection_t *gs, const char *rsa_id) {
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    if (!std::memcmp(guard->identity, rsa_id, DIGEST_LEN))
      return guard;
  return nullptr;
}

entry_guard_t *entry_guard_get_by_id_digest(const char *rsa_id) {
  return entry_guard_get_by_id_digest_for_guard_selection(
      get_guard_selection_info(), rsa_id);
}

void entry_guards_changed_for_guard_selection(guard_selection_t *gs) {
  (void)gs;
  if (or_state_loaded()) {
    // The delay lets a burst of guard changes share one write of the state file; AvoidDiskWrites
    // stretches it from 30 seconds to 600.
    const int delay = get_options()->AvoidDiskWrites ? 600 : 30;
    or_state_mark_dirty(get_or_state(), approx_time() + delay);
  }
  router_dir_info_changed();
}

// Frees the guards through sampled_guards only, since the other two lists borrow the same
// pointers. It touches neither guard_context_list nor curr_guard_context; the caller has to deal
// with both.
void guard_selection_free_(guard_selection_t *gs) {
  if (!gs)
    return;
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    entry_guard_free_(guard);
  smartlist_free(gs->sampled_guards);
  smartlist_free(gs->confirmed_entry_guards);
  smartlist_free(gs->primary_entry_guards);
  delete gs;
}

// Replaces the context with an empty one of the same name and type. The events go out first, while
// the guards can still be read.
void remove_all_entry_guards_for_guard_selection(guard_selection_t *gs) {
  for (const entry_guard_t *guard :
       smartlist_items<const entry_guard_t>(gs->sampled_guards))
    control_event_guard(guard->nickname, guard->identity, "DROPPED");
  // Left null rather than pointed at the replacement, so the next get_guard_selection_info chooses
  // again and may settle on another name.
  if (gs == curr_guard_context)
    curr_guard_context = nullptr;
  // Copied because GS is freed before the replacement is made. GS must also leave the list first,
  // or the lookup by name would find it again.
  const std::string name = gs->name;
  const guard_selection_type_t type = gs->type;
  smartlist_remove_keeporder(guard_context_list, gs);
  guard_selection_free_(gs);
  entry_guards_changed_for_guard_selection(
      get_guard_selection_by_name(name.c_str(), type, true));
}

void remove_all_entry_guards(void) {
  remove_all_entry_guards_for_guard_selection(get_guard_selection_info());
}

// Null until the first context is looked up, so callers can't assume a list.
const smartlist_t *get_guard_context_list(void) { return guard_context_list; }

void guard_contexts_free_all(void) {
  curr_guard_context = nullptr;
  if (!guard_context_list)
    return;
  for (guard_selection_t *gs :
       smartlist_items<guard_selection_t>(guard_context_list))
    guard_selection_free_(gs);
  smartlist_free(guard_context_list);
}

void entry_guards_free_all(void) {
  guard_contexts_free_all();
  layer2_guards_free_all();
  circuit_build_times_free_timeouts(get_circuit_build_times_mutable());
}

// ---- Guard fractions ----

int should_apply_guardfraction(const networkstatus_t *ns) {
  const int option = get_options()->UseGuardFraction;
  // An option of -1 leaves the decision to the consensus NS; other values override it.
  if (option != -1)
    return option;
  return networkstatus_get_param(ns, "UseGuardFraction", 0, 0, 1);
}

// Splits BANDWIDTH into the part counted for the guard position and the rest. The rest is found by
// subtraction, so rounding can't make the two miss the total: 1001 at 33 percent is 330.33, giving
// 330 and 671.
void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *out,
                                       int bandwidth, uint32_t percentage) {
  vek_assert(percentage <= 100);
  const int64_t guard =
      vek_llround(double(bandwidth) * double(percentage) / 100.0);
  vek_assert(guard <= INT_MAX);
  out->guard_bw = int(guard);
  out->non_guard_bw = bandwidth - out->guard_bw;
}
