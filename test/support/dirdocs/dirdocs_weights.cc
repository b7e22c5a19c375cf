/*
 * Sorts each relay's bandwidth into exit only, guard only, both or neither, then turns the sums
 * into one line of name=value weights. The weights for the exit and guard classes come from
 * own_weight; the rest are fixed shares of the scale.
 */
#include "support/dirdocs/dirdocs_weights.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

bool has_flag(const dirdocs_relay &r, const char *flag) {
  return std::find(r.flags.begin(), r.flags.end(), flag) != r.flags.end();
}

// The share of the scale that gives a class of bandwidth CLASS_BW a third
// of TOTAL once relays that are both (BOTH) give it a third of theirs.
long own_weight(double total, double both, double class_bw) {
  if (class_bw <= 0)
    return kDirdocsWeightScale;
  // With total 900 and both 0, a class of 600 gives 900/1800, so 5000; a class of 200 gives 1.5,
  // which the cap turns into 10000.
  const double w = (total - both) / (3 * class_bw);
  return std::lround(std::min(1.0, w) * kDirdocsWeightScale);
}

}  // namespace

std::string dirdocs_bandwidth_weights(
    const std::vector<dirdocs_relay> &relays) {
  double total = 0, exits = 0, guards = 0, both = 0;
  for (const dirdocs_relay &r : relays) {
    const double b = r.bandwidth_kb;
    // A BadExit relay is no exit here, but still counts as a guard if flagged so.
    const bool exit = has_flag(r, "Exit") && !has_flag(r, "BadExit");
    const bool guard = has_flag(r, "Guard");
    total += b;
    if (exit && guard)
      both += b;
    else if (exit)
      exits += b;
    else if (guard)
      guards += b;
  }
  const long s = kDirdocsWeightScale, third = s / 3;
  const long wgg = own_weight(total, both, guards);
  const long wee = own_weight(total, both, exits);
  // The map's key order sorts the output.
  const std::map<std::string, long> w = {
      {"Wbd", third},   {"Wbe", s - wee}, {"Wbg", s - wgg}, {"Wbm", s},
      {"Wdb", s},       {"Web", s},       {"Wed", third},   {"Wee", wee},
      {"Weg", third},   {"Wem", wee},     {"Wgb", s},       {"Wgd", third},
      {"Wgg", wgg},     {"Wgm", wgg},     {"Wmb", s},       {"Wmd", third},
      {"Wme", s - wee}, {"Wmg", s - wgg}, {"Wmm", s}};
  std::string text;
  for (const auto &[name, value] : w)
    text += (text.empty() ? "" : " ") + name + "=" + std::to_string(value);
  return text;
}
