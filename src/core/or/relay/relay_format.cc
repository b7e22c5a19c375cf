// The relay cell format of a circuit or hop and the body sizes it allows.
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay_msg.h"
#include "lib/err/util_bug.h"

relay_cell_fmt_t circuit_get_relay_format(const circuit_t *circ,
                                          const crypt_path_t *layer_hint) {
  // A relay's circuit has one format, while an origin keeps one for each hop and so needs
  // LAYER_HINT. A null CIRC also takes the hop's format.
  if (circ && !CIRCUIT_IS_ORIGIN(circ))
    return relay_cell_fmt_t(CONST_TO_OR_CIRCUIT(circ)->relay_cell_format);
  vek_assert(layer_hint);
  return layer_hint->relay_cell_format;
}

size_t circuit_max_relay_payload(const circuit_t *circ,
                                 const crypt_path_t *layer_hint,
                                 uint8_t relay_command) {
  const relay_cell_fmt_t format = circuit_get_relay_format(circ, layer_hint);
  const size_t max = relay_cell_max_body_len(format, relay_command);
  // A zero limit is reported as a bug but still returned, so it reaches the caller as a size of 0.
  IF_BUG_ONCE(max == 0) {}
  return max;
}
