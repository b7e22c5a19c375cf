// The delivered and overhead byte counts of origin circuits, which the
// controller's circuit-bandwidth events report.
#include <cstdint>
#include <limits>

#include "core/or/circuituse.h"
#include "core/or/origin_circuit_st.h"
#include "core/or/relay_msg.h"
#include "lib/err/util_bug.h"

namespace {

void add_saturating(uint32_t *counter, uint32_t n) {
  constexpr uint32_t max = std::numeric_limits<uint32_t>::max();
  *counter = max - *counter < n ? max : *counter + n;
}

void count_valid(uint32_t *delivered, uint32_t *overhead,
                 uint16_t relay_body_len) {
  // A longer body would make the overhead wrap: report it, count nothing.
  if (BUG(relay_body_len > RELAY_MSG_MAX_BODY_V0))
    return;
  add_saturating(delivered, relay_body_len);
  add_saturating(overhead, uint32_t(RELAY_MSG_MAX_BODY_V0 - relay_body_len));
}

}  // namespace

void circuit_read_valid_data(origin_circuit_t *circ, uint16_t relay_body_len) {
  count_valid(&circ->n_delivered_read_circ_bw, &circ->n_overhead_read_circ_bw,
              relay_body_len);
}

void circuit_sent_valid_data(origin_circuit_t *circ, uint16_t relay_body_len) {
  count_valid(&circ->n_delivered_written_circ_bw,
              &circ->n_overhead_written_circ_bw, relay_body_len);
}
