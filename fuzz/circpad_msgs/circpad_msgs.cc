// Fuzzes what peers send to circuit padding: relay messages (padding,
// negotiation requests and answers, anything else) reaching a relay's
// circuit and a client's three-hop circuit, mixed with cells sent and
// passed on and with due padding timers fired. Peer input never reaches a
// bug report, and nothing is left once the circuits are freed.
//
// Selector byte: bit 0 puts the client circuit to purpose 7 (the intro
// machine), else bit 1 to purpose 10 (the rendezvous machine). The rest
// is a run of events: a control byte, a command byte, a length byte and
// the body (cut short at the end of the input). Control bits 0-1 choose
// the event (0 received, 1 sent, 2 passed on toward the client, 3 passed
// on away from it), bit 2 the client circuit instead of the relay's,
// bits 3-4 the hop a client message comes from, bit 5 fires the due
// padding timers afterwards.
#include <algorithm>
#include <cstdint>

#include "core/crypto/relay_crypto.h"
#include "core/mainloop/netstatus.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/undrained_link.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_undrained_link.h"
#include "driver/fuzz_util.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/evloop/timers.h"

namespace {

constexpr uint8_t kKeys[72] = {7};

// The relay behind every client hop (they share one identity), known
// with the padding capability.
void install_padding_relay() {
  static routerstatus_t rs{};
  static networkstatus_t ns{};
  rs.pv.supports_circuit_padding = 1;
  ns.flavor = FLAV_NS;
  ns.routerstatus_list = smartlist_new();
  smartlist_add(ns.routerstatus_list, &rs);
  nodelist_set_consensus(&ns);
}

or_circuit_t *relay_circuit(channel_t *chan) {
  or_circuit_t *circ = or_circuit_new(1, chan);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  relay_crypto_init(0, &circ->crypto, kKeys, sizeof(kKeys));
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  return circ;
}

origin_circuit_t *client_circuit(channel_t *chan) {
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_C_GENERAL;
  extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  for (int i = 0; i < 3; ++i) cpath_append_hop(&circ->cpath, ei);
  extend_info_free(ei);
  for (int i = 1; i <= 3; ++i) {
    crypt_path_t *hop = circuit_get_cpath_hop(circ, i);
    cpath_init_circuit_crypto(0, hop, kKeys, sizeof(kKeys));
    hop->state = CPATH_STATE_OPEN;
  }
  circuit_set_n_circid_chan(&circ->base_, 2, chan);
  // Set directly: the state change publishes circuit events, which need
  // the whole daemon's message dispatch.
  circ->base_.state = CIRCUIT_STATE_OPEN;
  return circ;
}

void fire_due_timers(circuit_t *circ) {
  for (int i = 0; i < CIRCPAD_MAX_MACHINES; ++i) {
    circpad_machine_runtime_t *mi = circ->padding_info[i];
    if (!mi || !mi->is_padding_timer_scheduled)
      continue;
    timer_disable(mi->padding_timer);
    circpad_send_padding_cell_for_callback(mi);
  }
}

void deliver(circuit_t *circ, crypt_path_t *hop, uint8_t event,
             const relay_msg_t *msg) {
  switch (event) {
    case 0:
      circpad_deliver_recognized_relay_cell_events(circ, msg->command, hop);
      circpad_check_received_cell(msg, circ, hop);
      break;
    case 1:
      circpad_deliver_sent_relay_cell_events(circ, msg->command);
      break;
    case 2:
      circpad_deliver_unrecognized_cell_events(circ, CELL_DIRECTION_IN);
      break;
    default:
      circpad_deliver_unrecognized_cell_events(circ, CELL_DIRECTION_OUT);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_undrained_link();
  set_network_participation(true);
  circpad_machines_init();
  circpad_new_consensus_params(nullptr);
  install_padding_relay();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  channel_t *chan = undrained_link_new(1);
  circuit_t *relay = &relay_circuit(chan)->base_;
  origin_circuit_t *client = client_circuit(chan);
  if (input.selector & 1)
    circuit_change_purpose(&client->base_,
                           CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  else if (input.selector & 2)
    circuit_change_purpose(&client->base_, CIRCUIT_PURPOSE_C_REND_READY);

  const uint8_t *p = input.rest.data();
  size_t left = input.rest.size();
  while (left >= 3) {
    const uint8_t control = p[0];
    relay_msg_t msg{};
    msg.command = p[1];
    msg.length = uint16_t(std::min<size_t>(p[2], left - 3));
    msg.body = p + 3;
    p += 3 + msg.length;
    left -= 3 + msg.length;
    circuit_t *circ = (control & 4) ? &client->base_ : relay;
    if (circ->marked_for_close)
      continue;
    crypt_path_t *hop = nullptr;
    if (circ == &client->base_) {
      // Cells come from a hop of the path; "sent" ones go to hop 3.
      hop = circuit_get_cpath_hop(client, 1 + (control >> 3 & 3) % 3);
      if ((control & 3) >= 2)
        continue;  // an origin passes nothing on
    }
    deliver(circ, hop, control & 3, &msg);
    if (control & 32)
      fire_due_timers(circ);
  }
  // Freed directly: closing publishes circuit events, which need the
  // whole daemon's message dispatch.
  circuit_free_all();
  undrained_link_free(chan);
  return 0;
}
