/*
 * Limits how many INTRODUCE2 cells a relay passes on over each introduction circuit, using one
 * token bucket per circuit. The rate, burst and on/off switch are cached here from consensus
 * parameters and copied into a circuit when it is set up. A consensus change refreshes the cache
 * and then the existing circuits, except those with explicit settings of their own. The per-cell
 * check refills and charges the bucket, and refusals add to one counter shared by all circuits.
 */
#include "feature/hs/hs_dos.h"

#include "app/config/config.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/time/compat_time.h"

namespace {

// Parameters are signed 32-bit values; with a lower bound of 0, the casts to uint32_t below cannot
// wrap.
constexpr int32_t kParamMax = INT32_MAX;

uint32_t intro2_rate = HS_DOS_INTRODUCE_DEFAULT_CELL_RATE_PER_SEC;
uint32_t intro2_burst = HS_DOS_INTRODUCE_DEFAULT_CELL_BURST_PER_SEC;
bool defense_enabled = HS_DOS_INTRODUCE_ENABLED_DEFAULT;
uint64_t intro2_rejected_count = 0;

void read_params(const networkstatus_t *ns) {
  intro2_rate = uint32_t(networkstatus_get_param(
      ns, "HiddenServiceEnableIntroDoSRatePerSec",
      HS_DOS_INTRODUCE_DEFAULT_CELL_RATE_PER_SEC, 0, kParamMax));
  intro2_burst = uint32_t(networkstatus_get_param(
      ns, "HiddenServiceEnableIntroDoSBurstPerSec",
      HS_DOS_INTRODUCE_DEFAULT_CELL_BURST_PER_SEC, 0, kParamMax));
  defense_enabled = networkstatus_get_param(
                        ns, "HiddenServiceEnableIntroDoSDefense",
                        HS_DOS_INTRODUCE_ENABLED_DEFAULT, 0, 1) != 0;
}

// Bucket setup and refill must share this clock, since a refill depends on the time elapsed
// between the two readings.
uint32_t coarse_now_sec() {
  return uint32_t(monotime_coarse_absolute_sec());
}

}  // namespace

void hs_dos_init(void) { read_params(nullptr); }

void hs_dos_consensus_has_changed(const networkstatus_t *ns) {
  // Returning before read_params leaves the cached values as they were when this is not a public
  // relay.
  if (!public_server_mode(get_options())) return;
  read_params(ns);
  smartlist_t *circs = hs_circuitmap_get_all_intro_circ_relay_side();
  for (int i = 0; i < smartlist_len(circs); ++i) {
    auto *circ = static_cast<or_circuit_t *>(smartlist_get(circs, i));
    // Settings made explicitly for this circuit take precedence over the consensus.
    if (circ->introduce2_dos_defense_explicit) continue;
    circ->introduce2_dos_defense_enabled = defense_enabled;
    token_bucket_ctr_adjust(&circ->introduce2_bucket, intro2_rate,
                            intro2_burst);
  }
  // Only the list is freed here, not the circuits in it.
  smartlist_free(circs);
}

void hs_dos_setup_default_intro2_defenses(or_circuit_t *circ) {
  vek_assert(circ);
  circ->introduce2_dos_defense_enabled = defense_enabled;
  token_bucket_ctr_init(&circ->introduce2_bucket, intro2_rate, intro2_burst,
                        coarse_now_sec());
}

// With the defense off, the cell passes without touching the bucket or the counter. A circuit of
// the wrong purpose is refused, and that refusal is counted too.
bool hs_dos_can_send_intro2(or_circuit_t *s_intro_circ) {
  vek_assert(s_intro_circ);
  if (!s_intro_circ->introduce2_dos_defense_enabled) return true;
  bool allowed = false;
  if (!BUG(s_intro_circ->base_.purpose != CIRCUIT_PURPOSE_INTRO_POINT)) {
    token_bucket_ctr_t *bucket = &s_intro_circ->introduce2_bucket;
    // Refilling comes first so that the time since the last cell is credited before the balance is
    // read.
    token_bucket_ctr_refill(bucket, coarse_now_sec());
    if (token_bucket_ctr_get(bucket) > 0)
      token_bucket_raw_dec(&bucket->counter, 1);
    allowed = token_bucket_ctr_get(bucket) > 0;
  }
  if (!allowed) ++intro2_rejected_count;
  return allowed;
}

uint64_t hs_dos_get_intro2_rejected_count(void) {
  return intro2_rejected_count;
}
