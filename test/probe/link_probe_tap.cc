/*
 * Puts on_cell in place of a channel's cell handler and remembers the handler it replaced. A relay
 * cell of a tapped circuit is decrypted and decoded here and offered to that circuit's reader,
 * then to the daemon's edge code if the reader declines it. Other cells go to the remembered
 * handler untouched.
 */
#include "link_probe_tap.h"

#include <cstdint>
#include <vector>

#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "core/or/relay/relay_msg.h"
#include "core/or/relay/relay_msg_st.h"

namespace {

struct tapped_circuit_t {
  uint32_t gid;
  probe_tap_reader_fn reader;
};

struct tapped_channel_t {
  const channel_t *chan;
  channel_cell_handler_fn_ptr daemon_handler;
};

std::vector<tapped_circuit_t> tapped_circuits;
std::vector<tapped_channel_t> tapped_channels;

channel_cell_handler_fn_ptr daemon_handler_of(const channel_t *chan) {
  for (const tapped_channel_t &t : tapped_channels)
    if (t.chan == chan)
      return t.daemon_handler;
  return nullptr;
}

// The tapped circuit CELL belongs to on CHAN, or null.
origin_circuit_t *tapped_circuit_of(const channel_t *chan, const cell_t *cell,
                                    probe_tap_reader_fn *reader) {
  if (cell->command != CELL_RELAY)
    return nullptr;
  for (const tapped_circuit_t &t : tapped_circuits) {
    origin_circuit_t *circ = circuit_get_by_global_id(t.gid);
    // Circuit ids are unique only within a channel, so both must match. A circuit already marked
    // for close is left to the daemon's handler.
    if (circ && !circ->base_.marked_for_close && circ->base_.n_chan == chan &&
        circ->base_.n_circ_id == cell->circ_id) {
      *reader = t.reader;
      return circ;
    }
  }
  return nullptr;
}

void on_cell(channel_t *chan, cell_t *cell) {
  probe_tap_reader_fn reader = nullptr;
  origin_circuit_t *circ = tapped_circuit_of(chan, cell, &reader);
  if (!circ) {
    daemon_handler_of(chan)(chan, cell);
    return;
  }
  crypt_path_t *hop = nullptr;
  bool recognized = false;
  relay_msg_t msg;
  if (relay_decrypt_cell(&circ->base_, cell, CELL_DIRECTION_IN, &hop,
                         &recognized) < 0 ||
      !recognized ||
      relay_msg_decode_cell_in_place(
          circuit_get_relay_format(&circ->base_, hop), cell, &msg) < 0) {
    // Decrypting has changed the cell and moved the circuit's ciphers on, so it can no longer be
    // passed to the daemon's handler.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  if (reader(circ, hop, msg))
    return;
  const int r =
      connection_edge_process_relay_cell(&msg, &circ->base_, nullptr, hop);
  // A negative result carries the close reason with its sign turned.
  if (r < 0)
    circuit_mark_for_close(&circ->base_, -r);
}

}  // namespace

void probe_tap_circuit(origin_circuit_t *circ, probe_tap_reader_fn reader) {
  channel_t *chan = circ->base_.n_chan;
  // A second circuit on the same channel skips this. Saving the handler again would store on_cell
  // as the daemon's, and on_cell would then call itself without end.
  if (channel_get_cell_handler(chan) != on_cell) {
    // A channel new to the tap (possibly where a closed one used to be).
    std::erase_if(tapped_channels,
                  [chan](const tapped_channel_t &t) { return t.chan == chan; });
    tapped_channels.push_back({chan, channel_get_cell_handler(chan)});
    channel_set_cell_handlers(chan, on_cell);
  }
  tapped_circuits.push_back({circ->global_identifier, reader});
}
