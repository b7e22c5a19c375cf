/*
 * Builds the probe's circuits from the relays' data directories and reports how they fare.
 * probe_circuits_launch starts them and stores their global ids in the shared watch;
 * on_circuit_event, subscribed through sys_link_probe_circuit, counts what happens to those ids.
 * probe_circuits_tick is then polled and turns the counts into -1 for "not finished", 0 for
 * success or 1 for failure. Onion-service runs are passed on to probe_onion_launch and
 * probe_onion_tick, and a stream to probe_stream_open and probe_stream_tick once its circuit is
 * open. The launch must come first, since events are matched against the ids it records.
 */
#include "link_probe_circuit.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/ocirc_event.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/versions/protover.h"
#include "core/or/versions/protover_summary.h"
#include "core/or/relay/relay.h"
#include "feature/control/control_events.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/dispatch/msgtypes.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/subsys/subsys.h"
#include "link_probe_args.h"
#include "link_probe_onion.h"
#include "link_probe_stream.h"

namespace {

// Links the event handler to the tick. It keeps ids and not pointers because a circuit can be
// freed between ticks; looking up an id then gives null, which the users below check for. Nothing
// resets it, so it serves one launch per process.
struct circuit_watch_t {
  std::vector<uint32_t> gids;  // our circuits
  int opened = 0;
  int failed = 0;
  // Stays -1 until the remote side closes one of our circuits. 0 counts as a reason, hence the >=
  // 0 test in the tick.
  int destroyed_reason = -1;  // from the relay, after the spoiled cell
  bool acted = false;         // the DROPs or the spoiled cell went out
  int64_t acted_at = 0;
};

circuit_watch_t watch;

bool ours(uint32_t gid) {
  for (uint32_t g : watch.gids)
    if (g == gid)
      return true;
  return false;
}

void on_circuit_event(const msg_t *m) {
  const auto *ev = static_cast<const ocirc_cevent_msg_t *>(m->aux_data.ptr);
  // The daemon may build circuits of its own, and their events must not be counted. An event that
  // arrives before the launch has stored the id is dropped as well.
  if (!ours(ev->gid))
    return;
  if (ev->evtype == CIRC_EVENT_BUILT) {
    ++watch.opened;
  } else if (ev->evtype == CIRC_EVENT_FAILED ||
             ev->evtype == CIRC_EVENT_CLOSED) {
    ++watch.failed;
    // The flag is a bit added to the reason when the other side closed the circuit. It is masked
    // off to leave the plain reason; a local close leaves destroyed_reason alone and shows up in
    // failed.
    if (ev->reason & END_CIRC_REASON_FLAG_REMOTE)
      watch.destroyed_reason = ev->reason & ~END_CIRC_REASON_FLAG_REMOTE;
  }
}

int add_pubsub(pubsub_connector_t *connector) {
  return pubsub_declare_sub(connector, on_circuit_event,
                            ocirc_cevent_msg_names);
}

// The second word of DIR/FILE.
std::string second_word(const std::string &dir, const char *file) {
  // A missing file or a single word gives an empty string, not an error, so callers must check
  // what they get; the fingerprint is checked for its 40 digits.
  std::ifstream in(dir + "/" + file);
  std::string nick, value;
  in >> nick >> value;
  return value;
}

// HOP's extend info from its data directory, or null. HANDSHAKE picks
// what the extend info offers: CREATE_FAST needs no onion key, ntor v3 is
// asked for only in that mode.
extend_info_t *relay_extend_info(const probe_hop_t &hop, int handshake) {
  uint8_t rsa[DIGEST_LEN];
  const std::string hex = second_word(hop.relay_dir, "fingerprint");
  if (hex.size() != 40 ||
      base16_decode(reinterpret_cast<char *>(rsa), sizeof(rsa), hex.data(),
                    hex.size()) != int(sizeof(rsa)))
    return nullptr;
  ed25519_public_key_t ed;
  if (ed25519_public_from_base64(
          &ed, second_word(hop.relay_dir, "fingerprint-ed25519").c_str()) < 0)
    return nullptr;
  curve25519_keypair_t kp;
  const bool want_key = handshake != ONION_HANDSHAKE_TYPE_FAST;
  if (want_key) {
    char *tag = nullptr;
    const std::string key = hop.relay_dir + "/keys/secret_onion_key_ntor";
    if (curve25519_keypair_read_from_file(&kp, &tag, key.c_str()) < 0)
      return nullptr;
    vek_free_(tag);
  }
  // Our own protocol list stands for the relay's.
  protover_summary_flags_t pv;
  summarize_protover_flags(&pv, protover_get_supported_protocols(), nullptr);
  extend_info_t *ei = extend_info_new(
      "relay", rsa, &ed, want_key ? &kp.pubkey : nullptr, &hop.addr, hop.port,
      handshake == ONION_HANDSHAKE_TYPE_NTOR_V3 ? &pv : nullptr);
  // kp also holds the relay's secret onion key, of which just the public half was needed. The wipe
  // has to follow extend_info_new, which is given a pointer into kp.
  memwipe(&kp, 0, sizeof(kp));
  return ei;
}

// Whether the probe builds its circuits hop by hop along --connect.
bool wants_path(const link_probe_args_t &args) {
  return args.hops.size() > 1 || args.stream != probe_stream_t::NONE;
}

// Attaches every stream held for a controller to our circuit's last hop,
// as a controller's ATTACHSTREAM does.
void attach_held_streams(void) {
  origin_circuit_t *circ = circuit_get_by_global_id(watch.gids.front());
  if (!circ || circ->base_.state != CIRCUIT_STATE_OPEN)
    return;
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->type != CONN_TYPE_AP || conn->marked_for_close ||
        conn->state != AP_CONN_STATE_CONTROLLER_WAIT)
      continue;
    // cpath points at the first hop of a circular list, so its prev is the last hop.
    connection_ap_handshake_rewrite_and_attach(TO_ENTRY_CONN(conn), circ,
                                               circ->cpath->prev);
  }
}

// A RELAY cell of random bytes on CIRC: no hop can recognise it.
void send_spoiled_cell(origin_circuit_t *circ) {
  cell_t cell;
  memset(&cell, 0, sizeof(cell));
  cell.command = CELL_RELAY;
  cell.circ_id = circ->base_.n_circ_id;
  // The cell goes straight onto the channel's queue, without the encryption layers of an ordinary
  // relay cell. The circuit id set above is a real one, so the relay still assigns the cell to
  // this circuit.
  crypto_rand(reinterpret_cast<char *>(cell.payload), sizeof(cell.payload));
  append_cell_to_circuit_queue(&circ->base_, circ->base_.n_chan, &cell,
                               CELL_DIRECTION_OUT, 0);
}

void act_on_open_circuit(const link_probe_args_t &args, int64_t now) {
  origin_circuit_t *circ = circuit_get_by_global_id(watch.gids.front());
  if (!circ)
    return;
  printf("circuit open handshake=%d format=%d\n",
         int(circ->cpath->handshake_state.tag),
         int(circ->cpath->relay_cell_format));
  if (args.purpose)
    circuit_change_purpose(&circ->base_, uint8_t(args.purpose));
  // cpath is the first hop, so the DROP cells are addressed to it even on a longer path.
  for (int i = 0; i < args.drop; ++i)
    relay_send_command_from_edge_(0, &circ->base_, RELAY_COMMAND_DROP, "", 0,
                                  circ->cpath, VEK_SHORT_FILE_, __LINE__);
  if (args.spoil)
    send_spoiled_cell(circ);
  // Output to a pipe is buffered; flushing lets a reader see the line while the probe is still
  // holding the circuit.
  fflush(stdout);
  watch.acted = true;
  watch.acted_at = now;
}

}  // namespace

// This is how on_circuit_event gets its subscription. Without it the counts stay at zero, and a
// run with a single circuit would keep returning -1.
const subsys_fns_t sys_link_probe_circuit = {
    .name = "link_probe_circuit",
    .location = "test/probe/link_probe_circuit.cc",
    .supported = true,
    .level = 100,
    .add_pubsub = add_pubsub,
};

// Reads the files of all hops before creating anything, so an unreadable relay leaves no circuit
// behind. Returns null on failure.
origin_circuit_t *probe_launch_path(const std::vector<probe_hop_t> &hops,
                                    int handshake) {
  std::vector<extend_info_t *> path;
  for (const probe_hop_t &hop : hops) {
    extend_info_t *ei = relay_extend_info(hop, handshake);
    if (!ei)
      break;
    path.push_back(ei);
  }
  origin_circuit_t *circ = nullptr;
  if (path.size() == hops.size()) {
    circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL,
                               path.size() == 1 ? LAUNCH_ONEHOP_TUNNEL : 0);
    circ->build_state->desired_path_len = int(path.size());
    circ->build_state->chosen_exit = extend_info_dup(path.back());
    // Every hop is chosen by hand, as a controller would: the guard's
    // path-bias counts must not judge it.
    circ->any_hop_from_controller = 1;
    for (extend_info_t *ei : path)
      cpath_append_hop(&circ->cpath, ei);
    // A negative result is a negated close reason, so -r is what the close call wants. The pointer
    // is then cleared so that the caller does not record a closing circuit.
    const int r = circuit_handle_first_hop(circ);
    if (r < 0) {
      circuit_mark_for_close(&circ->base_, -r);
      circ = nullptr;
    }
  } else {
    fprintf(stderr, "vek-link-probe: cannot read the relay's files\n");
  }
  // Runs on success and failure alike, also for a path cut short by an unreadable relay.
  // chosen_exit is not affected, as it was given its own duplicate.
  for (extend_info_t *ei : path)
    extend_info_free(ei);
  return circ;
}

int probe_circuits_launch(const link_probe_args_t &args) {
  if (args.onion != probe_onion_t::NONE)
    return probe_onion_launch(args);
  if (wants_path(args)) {
    origin_circuit_t *circ =
        probe_launch_path(args.hops, args.circuit_handshake);
    if (circ)
      watch.gids.push_back(circ->global_identifier);
    return circ ? 0 : -1;
  }
  extend_info_t *ei =
      relay_extend_info(args.hops.front(), args.circuit_handshake);
  if (!ei) {
    fprintf(stderr, "vek-link-probe: cannot read the relay's files\n");
    return -1;
  }
  for (int i = 0; i < args.circuits; ++i) {
    origin_circuit_t *circ = circuit_establish_circuit(
        CIRCUIT_PURPOSE_C_GENERAL, ei, LAUNCH_ONEHOP_TUNNEL);
    if (circ)
      watch.gids.push_back(circ->global_identifier);
  }
  extend_info_free(ei);
  // One launched circuit is enough to go on; the tick finds the shortfall. With --circuits 5 and
  // four launched and opened, it prints open=4 and returns 1, because it compares with the number
  // asked for.
  return watch.gids.empty() ? -1 : 0;
}

int probe_circuits_tick(const link_probe_args_t &args, int64_t now) {
  if (args.onion != probe_onion_t::NONE)
    return probe_onion_tick(args, now);
  const int n = int(watch.gids.size());
  if (args.circuits > 1) {
    if (watch.opened + watch.failed < n)
      return -1;
    printf("circuits open=%d\n", watch.opened);
    return watch.opened == args.circuits ? 0 : 1;
  }
  // Tested before failed, because a remote close raises that count too. With --spoil this close is
  // the wanted outcome and gives 0.
  if (watch.destroyed_reason >= 0) {
    printf("destroyed reason=%d\n", watch.destroyed_reason);
    return args.spoil ? 0 : 1;
  }
  // Comes before the test of opened: a circuit that opened and closed later has raised both
  // counts, and must end as a failure.
  if (watch.failed)
    return 1;
  if (!watch.opened)
    return -1;
  if (args.stream != probe_stream_t::NONE) {
    if (!watch.acted) {
      // Set before the attempt, so a stream that cannot be opened ends the run and is not tried
      // again.
      watch.acted = true;
      origin_circuit_t *circ = circuit_get_by_global_id(watch.gids.front());
      return circ && probe_stream_open(args, circ) == 0 ? -1 : 1;
    }
    return probe_stream_tick(args);
  }
  if (!watch.acted) {
    act_on_open_circuit(args, now);
    return -1;
  }
  // Once acted, the circuit must stay open for the hold (a spoiled cell
  // waits for the relay's DESTROY instead); streams held for a controller
  // go onto it meanwhile.
  if (get_options()->LeaveStreamsUnattached)
    attach_held_streams();
  // With a hold of 3 and the action at 100, ticks up to 102 return -1 and the one at 103 decides.
  // A spoiled run does not get past this line; it ends through the destroyed or failed tests
  // above.
  if (args.spoil || now - watch.acted_at < args.hold_seconds)
    return -1;
  return circuit_get_by_global_id(watch.gids.front()) ? 0 : 1;
}
