// The delivered and overhead byte counts of origin circuits, which the
// controller's circuit-bandwidth events report.
#include <cstdint>
#include <limits>

#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Compares against the room left before adding, so the sum cannot wrap. At 4294967290 the room is
// 5, so adding 10 leaves the counter at 4294967295.
void add_saturating(uint32_t *counter, uint32_t n) {
  constexpr uint32_t max = std::numeric_limits<uint32_t>::max();
  *counter = max - *counter < n ? max : *counter + n;
}

// Splits the fixed body space of one cell: a body of 100 bytes adds 100 to delivered and the rest
// of the maximum to overhead.
void count_valid(uint32_t *delivered, uint32_t *overhead,
                 uint16_t relay_body_len, bool sending) {
  // A longer body would make the overhead wrap: report it, count nothing.
  if (relay_body_len > RELAY_MSG_MAX_BODY_V0) {
    // An oversized body is logged only when sending; the nonfatal assertion below fires in both
    // directions.
    if (sending) {
      log_warn(LD_BUG, "Wrong relay_body_len: %d (should be at most %d)",
               int(relay_body_len), int(RELAY_MSG_MAX_BODY_V0));
    }
    vek_assert_nonfatal(relay_body_len <= RELAY_MSG_MAX_BODY_V0);
    return;
  }
  add_saturating(delivered, relay_body_len);
  add_saturating(overhead, uint32_t(RELAY_MSG_MAX_BODY_V0 - relay_body_len));
}

}  // namespace

void circuit_read_valid_data(origin_circuit_t *circ, uint16_t relay_body_len) {
  if (!circ)
    return;
  count_valid(&circ->n_delivered_read_circ_bw, &circ->n_overhead_read_circ_bw,
              relay_body_len, false);
}

void circuit_sent_valid_data(origin_circuit_t *circ, uint16_t relay_body_len) {
  if (!circ)
    return;
  // Written counters are separate from the read ones, so each direction saturates by itself.
  count_valid(&circ->n_delivered_written_circ_bw,
              &circ->n_overhead_written_circ_bw, relay_body_len, true);
}
