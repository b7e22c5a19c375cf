// The circuit-creation defence: a bucket of CREATE cells per client
// address, refilled by the second, and the marking of addresses that
// empty it while holding enough connections, or whose circuits keep
// filling their outbound queues.
#include <algorithm>
#include <cstdint>

#include "core/or/dos/dos.h"
#include "core/or/dos/dos_internal.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Refills STATS's CREATE bucket for the seconds since its last refill.
void cc_stats_refill_bucket(dos_client_stats_t *stats,
                            const vek_addr_t *addr) {
  const time_t now = approx_time();
  const time_t last = stats->last_circuit_refill;
  if (now == last)
    return;
  const uint32_t burst = uint32_t(dos_params.cc_circuit_burst);
  const uint64_t rate = uint32_t(dos_params.cc_circuit_rate);
  uint64_t new_tokens = burst;
  int64_t elapsed = 0;
  // A first refill, or a clock gone backwards, grants the whole burst.
  if (last != 0 && last < now) {
    elapsed = int64_t(now - last);
    if (uint64_t(elapsed) <= UINT32_MAX)
      new_tokens = uint64_t(elapsed) * rate;
  }
  const uint32_t old_bucket = stats->circuit_bucket;
  const uint32_t new_bucket =
      new_tokens > uint64_t(UINT32_MAX - old_bucket)
          ? burst
          : uint32_t(std::min<uint64_t>(old_bucket + new_tokens, burst));
  log_debug(LD_DOS,
            "DoS address %s has its circuit bucket value: %u. Filling it to "
            "%u. Circuit rate is %lu. Elapsed time is %li",
            fmt_addr(addr), old_bucket, new_bucket, (unsigned long)rate,
            (long)elapsed);
  stats->circuit_bucket = new_bucket;
  stats->last_circuit_refill = now;
}

void cc_mark_client(dos_client_stats_t *stats, const vek_addr_t *addr) {
  if (stats->circuit_marked_until == 0) {
    log_debug(LD_DOS, "Detected circuit creation DoS by address: %s",
              fmt_addr(addr));
    ++dos_counters.cc_marked_addr;
  }
  stats->circuit_marked_until =
      dos_mark_until(approx_time(), dos_params.cc_defense_time_period);
}

// The state of CHAN's client when the defence is on.
dos_client_stats_t *cc_stats_of(const channel_t *chan, vek_addr_t *addr) {
  if (!dos_params.cc_enabled)
    return nullptr;
  return dos_client_stats_of_channel(chan, addr);
}

}  // namespace

void dos_cc_new_create_cell(channel_t *chan) {
  vek_addr_t addr;
  dos_client_stats_t *stats = cc_stats_of(chan, &addr);
  if (!stats)
    return;
  cc_stats_refill_bucket(stats, &addr);
  if (stats->circuit_bucket > 0) {
    --stats->circuit_bucket;
    if (stats->circuit_bucket > 0)
      return;
  }
  if (stats->concurrent_count <
      uint32_t(dos_params.cc_min_concurrent_conn))
    return;
  cc_mark_client(stats, &addr);
}

int dos_cc_get_defense_type(channel_t *chan) {
  vek_addr_t addr;
  const dos_client_stats_t *stats = cc_stats_of(chan, &addr);
  if (!stats || stats->circuit_marked_until < approx_time())
    return DOS_CC_DEFENSE_NONE;
  ++dos_counters.cc_rejected;
  return dos_params.cc_defense_type;
}

void dos_note_circ_max_outq(const channel_t *chan) {
  vek_addr_t addr;
  dos_client_stats_t *stats = cc_stats_of(chan, &addr);
  if (!stats || stats->circuit_marked_until >= approx_time() ||
      dos_params.num_circ_max_outq == 0)
    return;
  if (++stats->max_outq_count < uint32_t(dos_params.num_circ_max_outq))
    return;
  if (stats->circuit_marked_until == 0)
    ++dos_counters.cc_marked_addr_maxq;
  log_info(LD_DOS, "Detected outbound max circuit queue from addr: %s",
           fmt_addr(&addr));
  cc_mark_client(stats, &addr);
  stats->max_outq_count = 0;
}
