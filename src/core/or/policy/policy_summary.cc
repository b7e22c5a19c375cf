// Summaries of a policy's ports for one address family: the compact form
// of votes, microdescriptors and a descriptor's "ipv6-policy".
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// One run of ports that share the same history. The items of a summary_t are sorted, leave no gaps
// and together cover 1..65535; split_at keeps it so, and item_holding depends on it.
struct policy_summary_item_t {
  uint16_t prt_min, prt_max;
  uint64_t reject_count;  // saturating
  bool accepted;
};
using summary_t = std::vector<policy_summary_item_t>;

// Up to this many addresses rejected before an accept still let it count
// (two /8s of IPv4; for IPv6 counted in /64 networks).
constexpr uint64_t IPV4_ACCEPT_THRESHOLD = uint64_t(1) << 25;
// In /64 networks this is the size of a single /16, since 64 - 16 = 48.
constexpr uint64_t IPV6_ACCEPT_THRESHOLD = uint64_t(1) << 48;
constexpr uint64_t COUNT_MAX = std::numeric_limits<uint64_t>::max();
// Longest joined range text kept whole.
constexpr size_t MAX_SUMMARY_TEXT = 994;

// Has no bounds check: the search ends because the last item always reaches 65535.
size_t item_holding(const summary_t &s, uint16_t port) {
  size_t i = 0;
  while (s[i].prt_max < port)
    ++i;
  return i;
}

// Splits items so that one begins at LO and one ends at HI; returns the
// index range [first, last] covering LO..HI.
std::pair<size_t, size_t> split_at(summary_t &s, uint16_t lo, uint16_t hi) {
  // Starting from the single item 1-65535, LO 80 and HI 443 leave 1-79, 80-443 and 444-65535, and
  // the result is {1, 1}. Both halves of a split keep the count and the accepted mark.
  size_t first = item_holding(s, lo);
  if (s[first].prt_min < lo) {
    policy_summary_item_t tail = s[first];
    tail.prt_min = lo;
    s[first].prt_max = uint16_t(lo - 1);
    s.insert(s.begin() + long(++first), tail);
  }
  // Looked up only after the first split, which may have shifted the indexes.
  const size_t last = item_holding(s, hi);
  if (s[last].prt_max > hi) {
    policy_summary_item_t tail = s[last];
    // Cannot wrap: this item ends above HI, so HI is below 65535.
    tail.prt_min = uint16_t(hi + 1);
    s[last].prt_max = hi;
    s.insert(s.begin() + long(last) + 1, tail);
  }
  return {first, last};
}

// True only when address and prefix length both equal one of private_nets; a smaller block inside
// a private network does not match. Ports play no part.
bool is_private_pattern(const addr_policy_t *p) {
  for (const char *net : private_nets) {
    vek_addr_t addr;
    maskbits_t bits = 0;
    if (vek_addr_parse_mask_ports(net, 0, &addr, &bits, nullptr, nullptr) >=
            0 &&
        bits == p->maskbits &&
        vek_addr_compare(&addr, &p->addr, CMP_EXACT) == 0)
      return true;
  }
  return false;
}

uint64_t rejected_addresses(const addr_policy_t *p) {
  if (vek_addr_family(&p->addr) == AF_INET)
    return uint64_t(1) << (32 - p->maskbits);
  // Prefixes longer than /64 cover less than one counted unit and add nothing; a /64 adds 1.
  if (p->maskbits > 64)
    return 0;
  // A shift by 64 bits would be undefined, so the whole address space is given the saturated
  // count.
  if (p->maskbits == 0)
    return COUNT_MAX;
  return uint64_t(1) << (64 - p->maskbits);
}

// Entries must come in policy order, because an accept is weighed against the rejects seen before
// it. Once a port is accepted, later rejects still raise its count but no longer change the
// outcome.
void summarize_entry(summary_t &s, const addr_policy_t *p, uint64_t threshold) {
  if (p->policy_type == POLICY_TYPE_ACCEPT) {
    // An accept for only part of the address space says too little about a port to count.
    if (p->maskbits != 0)
      return;
    auto [first, last] = split_at(s, p->prt_min, p->prt_max);
    for (size_t i = first; i <= last; ++i) {
      // For IPv4, two rejected /8s add up to 2 * 2^24 = 2^25, which is just within the threshold;
      // one more rejected address and the accept no longer counts.
      if (!s[i].accepted && s[i].reject_count <= threshold)
        s[i].accepted = true;
    }
    return;
  }
  if (is_private_pattern(p))
    return;
  const uint64_t n = rejected_addresses(p);
  auto [first, last] = split_at(s, p->prt_min, p->prt_max);
  // Comparing with COUNT_MAX - n before adding keeps the sum from wrapping to a small count, which
  // would let a later accept through.
  for (size_t i = first; i <= last; ++i)
    s[i].reject_count =
        s[i].reject_count > COUNT_MAX - n ? COUNT_MAX : s[i].reject_count + n;
}

void append_range(std::string &out, unsigned lo, unsigned hi) {
  if (!out.empty())
    out += ",";
  out += std::to_string(lo);
  if (hi != lo) {
    out += '-';  // not "-" + ...: g++ 12 warns falsely on that at -O3
    out += std::to_string(hi);
  }
}

char *choose_text(std::string accepted, const std::string &rejected) {
  std::string result;
  // With nothing accepted or nothing rejected, the other list holds the full range, so the text is
  // fixed.
  if (accepted.empty()) {
    result = "reject 1-65535";
  } else if (rejected.empty()) {
    result = "accept 1-65535";
  } else if (accepted.size() < MAX_SUMMARY_TEXT ||
             rejected.size() < MAX_SUMMARY_TEXT) {
    // The shorter list wins, and a tie goes to "accept".
    result = rejected.size() < accepted.size() ? "reject " + rejected
                                               : "accept " + accepted;
  } else {
    // Both lists are too long. Cutting at the last comma at or before index 993 keeps whole
    // ranges. Only the accept list can be cut without misleading: it merely omits ports, while a
    // shortened reject list would show rejected ports as accepted.
    const size_t cut = accepted.rfind(',', MAX_SUMMARY_TEXT - 1);
    accepted.resize(cut == std::string::npos ? 0 : cut);
    result = "accept " + accepted;
  }
  return vek_strdup(result.c_str());
}

}  // namespace

char *policy_summarize(const smartlist_t *policy, sa_family_t family) {
  vek_assert(policy);
  const uint64_t threshold =
      family == AF_INET6 ? IPV6_ACCEPT_THRESHOLD : IPV4_ACCEPT_THRESHOLD;
  // All ports start as one item that is not accepted, so ports that no entry mentions end up
  // rejected.
  summary_t s = {{1, 65535, 0, false}};
  for (auto *p : smartlist_items<const addr_policy_t>(policy)) {
    const sa_family_t f = vek_addr_family(&p->addr);
    if (f != AF_INET && f != AF_INET6)
      log_warn(LD_BUG, "Weird family when summarizing address policy");
    if (f != family)
      continue;
    summarize_entry(s, p, threshold);
  }
  std::string accepted, rejected;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    // Neighbours with the same verdict are joined even if their counts differ. If only 80 and 443
    // are accepted, the lists are "80,443" and "1-79,81-442,444-65535", and the result is "accept
    // 80,443".
    while (j + 1 < s.size() && s[j + 1].accepted == s[i].accepted)
      ++j;
    append_range(s[i].accepted ? accepted : rejected, s[i].prt_min,
                 s[j].prt_max);
    i = j + 1;
  }
  return choose_text(std::move(accepted), rejected);
}
