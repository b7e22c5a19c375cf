/*
 * Turns a protocol list and a platform line into capability flags. The list goes through a global
 * map keyed by its exact text: a hit returns a copy of the stored flags, a miss computes and
 * stores them. The platform line is applied afterwards, to the caller's copy only, so relays with
 * the same list but different versions can share one map entry.
 */
#include "core/or/versions/protover_summary.h"

#include <cstring>

#include "core/or/versions/protover.h"
#include "core/or/versions/versions.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// The memo is emptied when it holds this many texts.
constexpr int MAX_PROTOVER_SUMMARY_MAP_LEN = 1024;

// Protocol text -> owned protover_summary_flags_t; may be null.
strmap_t *g_summary_memo = nullptr;

// The size is tested before the lookup, so the call that finds 1024 texts frees them all, even
// when its own text is among them. Pointers from an earlier strmap_get are dead after that.
strmap_t *summary_memo() {
  if (g_summary_memo &&
      strmap_size(g_summary_memo) >= MAX_PROTOVER_SUMMARY_MAP_LEN)
    strmap_free(g_summary_memo, vek_free_);
  if (!g_summary_memo)
    g_summary_memo = strmap_new();
  return g_summary_memo;
}

bool supports(const char *list, protocol_type_t type, uint32_t version) {
  return protocol_list_supports_protocol(list, type, version);
}

protover_summary_flags_t compute_summary(const char *list) {
  protover_summary_flags_t f{};
  f.protocols_known = 1;
  f.supports_extend2_cells = supports(list, PRT_RELAY, 2);
  f.supports_accepting_ipv6_extends =
      supports(list, PRT_RELAY, 2) || supports(list, PRT_RELAY, 3);
  f.supports_initiating_ipv6_extends = supports(list, PRT_RELAY, 3);
  f.supports_relay_v3 = supports(list, PRT_RELAY, 3);
  f.supports_ed25519_link_handshake_compat = supports(list, PRT_LINKAUTH, 3);
  // LinkAuth=4 alone sets this flag but not the compat one above, which needs version 3 itself.
  f.supports_ed25519_link_handshake_any =
      protocol_list_supports_protocol_or_later(list, PRT_LINKAUTH, 3);
  f.supports_ed25519_hs_intro = supports(list, PRT_HSINTRO, 4);
  f.supports_establish_intro_dos_extension = supports(list, PRT_HSINTRO, 5);
  f.supports_v3_hsdir = supports(list, PRT_HSDIR, 2);
  f.supports_v3_rendezvous_point = supports(list, PRT_HSREND, 2);
  f.supports_circuit_padding = supports(list, PRT_PADDING, 2);
  // FlowCtrl=2 sets no flag by itself. With Relay=4 it gives congestion control, but the v5/v6
  // flag needs both Relay=5 and Relay=6 as well.
  const bool flowctrl2 = supports(list, PRT_FLOWCTRL, 2);
  f.supports_congestion_control = flowctrl2 && supports(list, PRT_RELAY, 4);
  f.supports_conflux = flowctrl2 && supports(list, PRT_CONFLUX, 1);
  f.supports_relay_v5_v6_flowctrl = flowctrl2 &&
                                    supports(list, PRT_RELAY, 5) &&
                                    supports(list, PRT_RELAY, 6);
  f.supports_ntor_v3 = supports(list, PRT_RELAY, 4);
  return f;
}

// The summary of the protocol text LIST, from the memo when it is there.
protover_summary_flags_t memoize_protover_summary(const char *list) {
  strmap_t *memo = summary_memo();
  auto *known = static_cast<protover_summary_flags_t *>(strmap_get(memo, list));
  if (known) {
    vek_assert_nonfatal(known->protocols_known);
    return *known;
  }
  const protover_summary_flags_t flags = compute_summary(list);
  // The map owns this heap copy. The lookup above just missed, so no previous value should come
  // back.
  void *old = strmap_set(memo, list, vek_memdup(&flags, sizeof(flags)));
  vek_assert_nonfatal(old == nullptr);
  return flags;
}

}  // namespace

void summarize_protover_flags(protover_summary_flags_t *out,
                              const char *protocols, const char *version) {
  vek_assert(out);
  *out = protover_summary_flags_t{};
  if (protocols && *protocols)
    *out = memoize_protover_summary(protocols);
  if (!version || strcmpstart(version, "Vek "))
    return;
  if (out->protocols_known) {
    // Versions before 0.3.0.8 announce HSDir=2 but are not relied on
    // for it.
    if (!vek_version_as_new_as(version, "0.3.0.8"))
      out->supports_v3_hsdir = 0;
  } else {
    out->protocols_known = 1;
    out->supports_extend2_cells =
        vek_version_as_new_as(version, "0.2.4.8-alpha");
  }
}

size_t protover_summary_cache_size(void) {
  return g_summary_memo ? static_cast<size_t>(strmap_size(g_summary_memo))
                        : 0;
}

void protover_summary_cache_free_all(void) {
  strmap_free(g_summary_memo, vek_free_);
}
