// Layer-two guards: the small rotating set of relays that onion-service
// circuits take as their second hop, so that an adversary running many
// middle relays cannot quickly become that hop. Each lives a random 1 to
// 12 days (by default), or until its relay leaves the consensus or loses
// Stable or Fast; NEWNYM replaces them all. Nothing is stored.
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

struct layer2_guard_t {
  std::string identity;  // 20-byte RSA identity digest
  time_t expires_at;
};

// Null until the first maintenance pass.
std::vector<layer2_guard_t> *layer2_guards = nullptr;
// The records' identities, for path selection; null until first built.
routerset_t *layer2_node_set = nullptr;

const char *scrubbed_hex(const std::string &identity) {
  return safe_str_client_opts(nullptr,
                              hex_str(identity.data(), identity.size()));
}

// Why RECORD must go at NOW ("expired", "missing", "unsuitable"), or null.
const char *removal_reason(const layer2_guard_t &record, time_t now) {
  if (now >= record.expires_at)
    return "expired";
  const routerstatus_t *rs =
      router_get_consensus_status_by_id(record.identity.data());
  if (!rs)
    return "missing";
  if (!rs->is_stable || !rs->is_fast)
    return "unsuitable";
  return nullptr;
}

// Drops the records that must go at NOW (order kept); whether any did.
bool remove_unusable(time_t now) {
  bool removed = false;
  std::vector<layer2_guard_t> kept;
  for (const layer2_guard_t &record : *layer2_guards) {
    const char *reason = removal_reason(record, now);
    if (!reason) {
      kept.push_back(record);
      continue;
    }
    log_info(LD_GENERAL, "Removing %s Layer2 guard %s", reason,
             scrubbed_hex(record.identity));
    control_event_guard("None", record.identity.data(), "BAD_L2");
    removed = true;
  }
  layer2_guards->swap(kept);
  return removed;
}

// A lifetime in [guard-hs-l2-lifetime-min, guard-hs-l2-lifetime-max).
int draw_lifetime() {
  const int min = networkstatus_get_param(nullptr, "guard-hs-l2-lifetime-min",
                                          86400, 1, INT32_MAX);
  const int max = networkstatus_get_param(nullptr, "guard-hs-l2-lifetime-max",
                                          1036800, 1, INT32_MAX);
  if (BUG(min >= max))
    return min;
  return crypto_rand_int_range(unsigned(min), unsigned(max));
}

void add_guards(int shortfall, time_t now) {
  log_info(LD_GENERAL, "Adding %d guards to Layer2 routerset", shortfall);
  smartlist_t *excluded = smartlist_new();
  for (const layer2_guard_t &record : *layer2_guards)
    if (const node_t *node = node_get_by_id(record.identity.data()))
      smartlist_add(excluded, const_cast<node_t *>(node));
  const routerset_t *exclude_nodes = get_options()->ExcludeNodes;
  do {
    // Stable and Fast, as a kept guard must be: a relay that just lost Fast
    // would otherwise come straight back, to be dropped at the next pass.
    const node_t *node = router_choose_random_node(
        excluded, exclude_nodes,
        CRN_NEED_UPTIME | CRN_NEED_CAPACITY | CRN_NEED_DESC);
    if (!node)
      break;
    layer2_guard_t record{std::string(node_get_rsa_id_digest(node),
                                      DIGEST_LEN),
                          now + draw_lifetime()};
    log_info(LD_GENERAL, "Adding Layer2 guard %s",
             scrubbed_hex(record.identity));
    control_event_guard("None", record.identity.data(), "GOOD_L2");
    layer2_guards->push_back(std::move(record));
    smartlist_add(excluded, const_cast<node_t *>(node));
  } while (--shortfall > 0);
  smartlist_free(excluded);
}

void rebuild_node_set() {
  routerset_free(layer2_node_set);
  layer2_node_set = routerset_new();
  for (const layer2_guard_t &record : *layer2_guards)
    routerset_parse(layer2_node_set,
                    hex_str(record.identity.data(), record.identity.size()),
                    "l2 guards");
}

}  // namespace

bool vanguards_lite_is_enabled(void) {
  const or_options_t *options = get_options();
  if (options->VanguardsLiteEnabled == 0)
    return false;
  if (options->VanguardsLiteEnabled == -1)
    return networkstatus_get_param(nullptr, "vanguards-lite-enabled", 1, 0,
                                   1) != 0;
  vek_assert_nonfatal(options->VanguardsLiteEnabled == 1);
  return true;
}

void maintain_layer2_guards(void) {
  if (!layer2_guards)
    layer2_guards = new std::vector<layer2_guard_t>();
  if (!router_have_minimum_dir_info())
    return;
  const time_t now = approx_time();
  const bool removed = remove_unusable(now);
  const int wanted =
      networkstatus_get_param(nullptr, "guard-hs-l2-number", 4, 1, 19);
  const int shortfall = wanted - int(layer2_guards->size());
  // A full set is kept as it stands, unless records named in it just left.
  if (shortfall <= 0 && !removed)
    return;
  if (shortfall > 0)
    add_guards(shortfall, now);
  rebuild_node_set();
}

const routerset_t *get_layer2_guards(void) {
  // No set yet: directory information may have become sufficient since the
  // last pass without that pass being run again (the network was disabled,
  // say, when it became so).
  if (!layer2_node_set)
    maintain_layer2_guards();
  return layer2_node_set;
}

void purge_vanguards_lite(void) {
  if (layer2_guards)
    layer2_guards->clear();
  // The old set must not outlive its records, even when no new one can be
  // chosen yet.
  routerset_free(layer2_node_set);
  maintain_layer2_guards();
}

void layer2_guards_free_all(void) {
  delete layer2_guards;
  layer2_guards = nullptr;
  routerset_free(layer2_node_set);
}
