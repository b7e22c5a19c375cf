// Fuzzes what peers send to multipath sets: 2 to 4 exit-side legs (relay
// circuits that end here) and as many client legs (origin circuits whose
// LINK went out), all of one nonce (32 bytes of 0x5A), on one fake link.
// The first byte: bits 0-1 the number of legs (2 + n % 3). Then messages:
// a leg byte (bit 7 client side, bit 6 stream 0 instead of 5, bit 5 from
// the middle hop at a client, low bits the leg), a command byte (indexes
// the commands below), a length byte and that many body bytes. Each goes
// through the relay-message dispatcher as if it had arrived. Afterwards
// every circuit is closed and freed, and the pools and the out-of-order
// total must be empty.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_pubsub.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/conflux/conflux.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conflux/conflux_pool_internal.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/ocirc_event.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_crypto_circuit.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/undrained_link.h"
#include "core/crypto/circuit_params.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_undrained_link.h"
#include "driver/fuzz_util.h"
#include "lib/container/map.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/pubsub/pubsub_decl.h"
#include "lib/malloc/malloc.h"

namespace {

// Runs relay messages against both ends of a multipath set held in one process. Start-up wires the
// circuit events once; each input then creates the pools, the link and pairs of exit and client
// legs before it feeds messages to the dispatcher. Client legs are put in an unlinked set here,
// while exit legs start outside any set and can enter one only through the messages they receive.
// The legs share the link and the global pools, so the closing pass has to run before the link is
// freed and the leftovers are counted.
constexpr uint8_t kCommands[] = {
    RELAY_COMMAND_CONFLUX_LINK,   RELAY_COMMAND_CONFLUX_LINKED,
    RELAY_COMMAND_CONFLUX_LINKED_ACK, RELAY_COMMAND_CONFLUX_SWITCH,
    RELAY_COMMAND_DATA,           RELAY_COMMAND_END,
    RELAY_COMMAND_XON,            RELAY_COMMAND_XOFF,
    RELAY_COMMAND_DROP,
};
constexpr int kHops = 3;
constexpr size_t kKeyLen = 72;

congestion_control_t *new_cc(void) {
  circuit_params_t params{};
  params.cc_enabled = true;
  params.sendme_inc_cells = 31;
  return congestion_control_new(&params, CC_PATH_EXIT);
}

// Fixed key material, so that an input replays identically. Sums wrap at 256: for n = 2, byte 0 is
// 63 and byte 15 is 258, stored as 2. Exit legs use n = 2, the same bytes as the last client hop
// (index 2).
std::vector<uint8_t> keys(int n) {
  std::vector<uint8_t> k(kKeyLen);
  for (size_t i = 0; i < kKeyLen; ++i) k[i] = uint8_t(n * 31 + i * 13 + 1);
  return k;
}

or_circuit_t *exit_leg(channel_t *chan, uint32_t id) {
  or_circuit_t *circ = or_circuit_new(id, chan);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  const std::vector<uint8_t> k = keys(2);
  relay_crypto_init(0, &circ->crypto, k.data(), k.size());
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  circ->base_.ccontrol = new_cc();
  return circ;
}

origin_circuit_t *client_leg(channel_t *chan, uint32_t id,
                             const uint8_t *nonce) {
  origin_circuit_t *circ = origin_circuit_new();
  circ->base_.purpose = CIRCUIT_PURPOSE_CONFLUX_UNLINKED;
  extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  for (int i = 0; i < kHops; ++i) {
    cpath_append_hop(&circ->cpath, ei);
    // The path is a ring, so the hop just appended is the one before the head.
    crypt_path_t *hop = circ->cpath->prev;
    const std::vector<uint8_t> k = keys(i);
    cpath_init_circuit_crypto(0, hop, k.data(), k.size());
    hop->state = CPATH_STATE_OPEN;
  }
  extend_info_free(ei);
  // Congestion control sits on the last hop only, the counterpart of the exit leg's circuit-wide
  // one.
  circ->cpath->prev->ccontrol = new_cc();
  circuit_set_n_circid_chan(&circ->base_, id, chan);
  circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
  // Each leg gets its own heap copy, because the caller's nonce is a stack array shared by all
  // legs.
  circ->base_.conflux_pending_nonce =
      static_cast<uint8_t *>(vek_memdup(nonce, CONFLUX_NONCE_LEN));
  // The shared nonce is the lookup key that brings the client legs into one set. The launch count
  // goes up by hand, since no real launch happened.
  conflux_unlinked_t *unlinked = unlinked_get_or_create(nonce, true);
  ++unlinked->cfx->num_leg_launch;
  unlinked_leg_add(unlinked, &circ->base_);
  return circ;
}

// Origin circuits publish their events; they go nowhere here, but the
// channel must exist and be delivered at once.
void ignore_msg(const msg_t *) {}

// The "or" connector declares the publishing side and "fuzz" the subscribing side. Both must be
// declared before the builder is handed to the main loop, and the delivery strategy is set once
// the channel is connected.
void connect_ocirc_events(void) {
  pubsub_builder_t *builder = pubsub_builder_new();
  pubsub_connector_t *con =
      pubsub_connector_for_subsystem(builder, get_subsys_id("or"));
  ocirc_add_pubsub(con);
  pubsub_connector_free(con);
  con = pubsub_connector_for_subsystem(builder, get_subsys_id("fuzz"));
  for (const pubsub_msg_names_t *names :
       {&ocirc_state_msg_names, &ocirc_chan_msg_names,
        &ocirc_cevent_msg_names})
    pubsub_declare_sub(con, ignore_msg, *names);
  pubsub_connector_free(con);
  initialize_mainloop_events();
  vek_mainloop_connect_pubsub(builder);
  vek_mainloop_connect_pubsub_events();
  vek_mainloop_set_delivery_strategy("ocirc", DELIVERY_IMMEDIATE);
}

bool pools_empty(void) {
  for (bool client : {true, false}) {
    if (digest256map_size(linked_pool(client)) ||
        digest256map_size(unlinked_pool(client)))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_undrained_link()->ConfluxEnabled = 1;
  connect_ocirc_events();
  conflux_params_new_consensus(nullptr);
  circuit_build_times_init(get_circuit_build_times_mutable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  conflux_pool_init();
  uint8_t nonce[CONFLUX_NONCE_LEN];
  memset(nonce, 0x5A, sizeof(nonce));
  // Bit 0 asks for wide circuit ids, which the exit ids from 0x80000000 up need.
  channel_t *chan = undrained_link_new(1 | (CIRC_ID_TYPE_NEITHER << 1));
  // Values 0 to 3 give 2, 3, 4 and 2 legs.
  const int n = 2 + (input.selector & 3) % 3;
  std::vector<circuit_t *> exits, clients;
  for (int i = 0; i < n; ++i) {
    // Exit ids count up from 0x80000000 and client ids from 1, so the two kinds never collide on
    // the shared link.
    exits.push_back(&exit_leg(chan, uint32_t(0x80000000u + i))->base_);
    origin_circuit_t *c = client_leg(chan, uint32_t(1 + i), nonce);
    clients.push_back(&c->base_);
    // Runs only after client_leg has stored the nonce and added the leg to its set.
    conflux_circuit_has_opened(c);
  }

  const std::span<const uint8_t> rest = input.rest;
  for (size_t at = 0; at + 3 <= rest.size();) {
    const uint8_t leg = rest[at], command = rest[at + 1];
    // The loop condition guarantees three header bytes, so the subtraction cannot wrap. A stated
    // length of 10 with 2 bytes left becomes 2.
    const size_t len =
        std::min<size_t>({rest[at + 2], rest.size() - at - 3,
                          RELAY_MSG_MAX_BODY_V0});
    relay_msg_t msg{};
    // The entries are single bytes, so sizeof is their count, 9; command byte 13 selects index 4,
    // DATA.
    msg.command = kCommands[command % sizeof(kCommands)];
    msg.stream_id = (leg & 0x40) ? 0 : 5;
    msg.length = uint16_t(len);
    msg.body = rest.data() + at + 3;
    // Moves on before the skip below, so a message for a closed leg is still consumed.
    at += 3 + len;
    const bool client = (leg & 0x80) != 0;
    // With three legs, leg byte 0xA5 means the client side, stream 5, the middle hop, and leg 5 %
    // 3 = 2.
    circuit_t *circ = (client ? clients : exits)[(leg & 0x1f) % n];
    if (circ->marked_for_close)
      continue;
    crypt_path_t *hop = nullptr;
    if (client) {
      crypt_path_t *cpath = TO_ORIGIN_CIRCUIT(circ)->cpath;
      // In the three-hop ring, next from the head is the middle hop and prev is the last.
      hop = (leg & 0x20) ? cpath->next : cpath->prev;
    }
    const int r = connection_edge_process_relay_cell(&msg, circ, nullptr, hop);
    // A negative result carries the close reason with its sign flipped. The handler may already
    // have marked the circuit, which must not be marked twice.
    if (r < 0 && !circ->marked_for_close)
      circuit_mark_for_close(circ, -r);
  }

  for (circuit_t *circ : exits)
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
  for (circuit_t *circ : clients)
    if (!circ->marked_for_close)
      circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
  // Marking alone frees nothing; this pass closes the legs while their link still exists. The two
  // checks come before circuit_free_all so that they judge what ordinary closing left behind.
  circuit_close_all_marked();
  undrained_link_free(chan);
  fuzz_require(pools_empty(), "a set outlived its legs");
  fuzz_require(conflux_get_total_bytes_allocation() == 0,
               "queued bytes outlived their sets");
  circuit_free_all();
  return 0;
}
