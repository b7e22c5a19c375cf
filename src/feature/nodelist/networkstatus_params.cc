// Consensus parameters and bandwidth weights read from a consensus's
// "name=value" lists. The lookups never fail: a missing, malformed or
// out-of-range value gives the default or the nearest bound.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/parse_int.h"

namespace {

// Used when the consensus gives no "bwweightscale"; bandwidth weights are then capped at 10000.
constexpr int32_t DEFAULT_WEIGHT_SCALE = 10000;

// What tests installed in place of a consensus's parameter line.
std::map<std::string, int32_t, std::less<>> &test_params() {
  // The map is built on first use and lasts as long as the process, so values stay from one test
  // to the next until they are cleared. The transparent std::less lets find take a C string
  // without building a std::string.
  static std::map<std::string, int32_t, std::less<>> params;
  return params;
}

// Reads the value of ELEMENT when it is "NAME=<32-bit integer>".
bool element_value(const char *element, const char *name, int32_t *out) {
  const size_t len = strlen(name);
  // Testing for "=" right after the name keeps "foo" from matching "foobar=1". The read is in
  // bounds, because a matching prefix means the element has at least LEN characters before its
  // terminator.
  if (strncmp(element, name, len) || element[len] != '=')
    return false;
  int ok = 0;
  const long v = vek_parse_long(element + len + 1, 10, INT32_MIN, INT32_MAX,
                                &ok, nullptr);
  // OUT is written only after a successful parse, so a malformed value leaves the caller's default
  // in place.
  if (ok)
    *out = int32_t(v);
  return ok;
}

}  // namespace

int32_t get_net_param_from_list(const smartlist_t *list, const char *name,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val) {
  // A bound derived from another parameter can make the bounds
  // inconsistent; the answer must still be usable.
  IF_BUG_ONCE(!(min_val < max_val && min_val <= default_val &&
                default_val <= max_val)) {
    // Only the upper bound moves. With bounds 10 and 5 and a default of 7, the upper bound becomes
    // 10, and the range check further down then raises the default to 10.
    max_val = std::max(min_val, max_val);
  }
  int32_t res = default_val;
  // The first element that parses wins. One with the right name but a malformed value does not end
  // the search, so a later duplicate can still supply the number.
  for (const char *element : smartlist_items<const char>(list)) {
    if (element_value(element, name, &res))
      break;
  }
  // The default passes through the same check, so one that lies outside the bounds is also moved
  // to the nearest bound, with a warning.
  if (res < min_val) {
    log_warn(LD_DIR, "Consensus parameter %s is too small. Got %d, raising "
                     "to %d.", name, int(res), int(min_val));
    res = min_val;
  } else if (res > max_val) {
    log_warn(LD_DIR, "Consensus parameter %s is too large. Got %d, capping "
                     "to %d.", name, int(res), int(max_val));
    res = max_val;
  }
  return res;
}

int32_t networkstatus_get_param(const networkstatus_t *ns, const char *name,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val) {
  if (!ns)
    ns = networkstatus_get_latest_consensus();
  // Any consensus takes precedence over values installed by tests. One without a parameter list
  // gives the default as it is, with no range check.
  if (ns)
    return ns->net_params ? get_net_param_from_list(ns->net_params, name,
                                                    default_val, min_val,
                                                    max_val)
                          : default_val;
  const auto &params = test_params();
  const auto it = params.find(name);
  if (it == params.end())
    return default_val;
  // std::clamp is undefined when its upper bound is below the lower one, so the upper bound is
  // raised first, as in get_net_param_from_list.
  return std::clamp(it->second, min_val, std::max(min_val, max_val));
}

int32_t networkstatus_get_overridable_param(const networkstatus_t *ns,
                                            int32_t configured,
                                            const char *name,
                                            int32_t default_val,
                                            int32_t min_val, int32_t max_val) {
  // A configured value outside the bounds counts as not set and is not clamped. With bounds 0 to
  // 100, both -1 and 101 leave the decision to the consensus, while 0 and 100 are used.
  if (configured >= min_val && configured <= max_val)
    return configured;
  return networkstatus_get_param(ns, name, default_val, min_val, max_val);
}

int32_t networkstatus_get_weight_scale_param(const networkstatus_t *ns) {
  // The lower bound of 1 means that a consensus can't produce a zero or negative scale.
  return networkstatus_get_param(ns, "bwweightscale", DEFAULT_WEIGHT_SCALE, 1,
                                 INT32_MAX);
}

int32_t networkstatus_get_bw_weight(const networkstatus_t *ns,
                                    const char *name, int32_t default_val) {
  // Resolving null here makes the weight and its scale come from the same consensus.
  if (!ns)
    ns = networkstatus_get_latest_consensus();
  if (!ns || !ns->weight_params)
    return default_val;
  const int32_t scale = networkstatus_get_weight_scale_param(ns);
  // The lower bound of -1 lets a caller pass -1 as the default and recognise a missing weight by
  // it; a listed value below -1 is raised to -1.
  const int32_t value = get_net_param_from_list(ns->weight_params, name,
                                                default_val, -1, INT32_MAX);
  // The cap is the scale in force, not a fixed number: at a scale of 10000 a weight of 12000
  // becomes 10000, while 6000 is returned unchanged. A default above the scale is capped too.
  if (value > scale) {
    log_warn(LD_DIR, "Value of consensus weight %s was too large, capping "
                     "to %d", name, int(scale));
    return scale;
  }
  return value;
}

void networkstatus_set_param_for_testing(const char *name, int32_t value) {
  // Setting a name again replaces its value. networkstatus_get_param reads it only when no
  // consensus was given or found.
  test_params()[name] = value;
}

void networkstatus_clear_params_for_testing(void) { test_params().clear(); }
