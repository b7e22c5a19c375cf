#include "core/or/sendme.h"

#include "core/or/circuit_st.h"
#include "core/or/crypt_path_st.h"
#include "core/or/edge_connection_st.h"
#include "lib/err/util_bug.h"

namespace {
// The windows of hop LAYER_HINT at an origin, else of CIRC.
int32_t &deliver_window(circuit_t *circ, crypt_path_t *layer_hint) {
  vek_assert(CIRCUIT_IS_ORIGIN(circ) == (layer_hint != nullptr));
  return layer_hint ? layer_hint->deliver_window : circ->deliver_window;
}
int32_t &package_window(circuit_t *circ, crypt_path_t *layer_hint) {
  return layer_hint ? layer_hint->package_window : circ->package_window;
}
// One cell off WINDOW: the new value, negative when the cell was one too
// many. The stored window stays at 0 then: the circuit is about to close,
// and a circuit never holds a negative window.
int take_one(int32_t &window) {
  const int32_t left = window - 1;
  window = left < 0 ? 0 : left;
  return left;
}
}  // namespace

int sendme_circuit_data_received(circuit_t *circ, crypt_path_t *layer_hint) {
  return take_one(deliver_window(circ, layer_hint));
}

void sendme_circuit_consider_sending(circuit_t *, crypt_path_t *) {}

int sendme_note_circuit_data_packaged(circuit_t *circ,
                                      crypt_path_t *layer_hint) {
  return take_one(package_window(circ, layer_hint));
}

void sendme_record_cell_digest_on_circ(circuit_t *, crypt_path_t *) {}

int sendme_note_stream_data_packaged(edge_connection_t *conn, size_t) {
  return --conn->package_window;
}
