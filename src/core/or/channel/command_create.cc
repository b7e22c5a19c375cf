// CREATE, CREATE_FAST and CREATE2 at a relay: the checks that answer with
// a DESTROY before any circuit exists, then the new relay circuit and its
// handshake (CREATE_FAST at once, the others through the worker pool).
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/mainloop/cell_stats.h"
#include "core/mainloop/cpuworker.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/channel/command_internal.h"
#include "core/or/dos/dos.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/relay_circuit_build.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Key material of the one relay crypto CREATE_FAST installs.
constexpr size_t CREATE_FAST_KEY_LEN = 72;

// The cell comes from vek_malloc, so it has to go back through vek_free_; the default deleter
// would use delete on it.
struct create_cell_deleter {
  void operator()(create_cell_t *cell) const { vek_free_(cell); }
};
using create_cell_ptr = std::unique_ptr<create_cell_t, create_cell_deleter>;

// Whether the peer chose ID from the half of the id space that is ours.
bool circ_id_from_our_half(const channel_t *chan, uint32_t id) {
  // The top bit splits the id space in two. On a narrow channel that bit is 32768, so id 32769 is
  // in the high half and is refused if we pick from the high half ourselves; id 5 is then fine.
  const uint32_t top_bit = chan->wide_circ_ids ? 1u << 31 : 1u << 15;
  const bool high = id & top_bit;
  // A channel whose type is neither of these two owns no half, so this is false for it whatever
  // the id.
  return (high && chan->circ_id_type == CIRC_ID_TYPE_HIGHER) ||
         (!high && chan->circ_id_type == CIRC_ID_TYPE_LOWER);
}

void log_known_circ_id(const cell_t *cell, channel_t *chan) {
  const int severity = get_protocol_warning_severity_level();
  log_fn(severity, LD_PROTOCOL,
         "Received CREATE cell (circID %u) for known circ. Dropping "
         "(age %d).",
         unsigned(cell->circ_id),
         int(approx_time() - chan->timestamp_created));
  // The peer may be no relay we know, in which case this part is skipped. The platform text is the
  // relay's own wording, so it is escaped before it reaches the log.
  if (const node_t *node = node_get_by_id(chan->identity_digest)) {
    const char *platform = node_get_platform(node);
    log_fn(severity, LD_PROTOCOL, "Details: router %s, platform %s.",
           node_describe(node), escaped(platform ? platform : ""));
  }
}

// The refusals that come before a circuit exists. True when CELL was
// answered (or dropped) and must go no further.
bool create_cell_refused(const cell_t *cell, channel_t *chan) {
  const int severity = get_protocol_warning_severity_level();
  // Zero names no circuit, so there is nothing a DESTROY could refer to and the cell is dropped
  // without an answer.
  if (cell->circ_id == 0) {
    log_fn(severity, LD_PROTOCOL,
           "Received a create cell (type %d) from %s with zero circID;  "
           "ignoring.",
           int(cell->command), channel_describe_peer(chan));
    return true;
  }
  // No DESTROY is sent here: it would carry the id of the circuit already using it, and the peer
  // would tear that one down.
  if (circuit_id_in_use_on_channel(cell->circ_id, chan)) {
    log_known_circ_id(cell, chan);
    return true;
  }
  if (we_are_hibernating()) {
    log_info(LD_OR,
             "Received create cell but we're shutting down. Sending back "
             "destroy.");
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_HIBERNATING);
    return true;
  }
  // The verdict takes in the present cell too, as the caller reports it to dos_cc_new_create_cell
  // first.
  if (dos_cc_get_defense_type(chan) == DOS_CC_DEFENSE_REFUSE_CELL) {
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_RESOURCELIMIT);
    return true;
  }
  const or_options_t *options = get_options();
  // Two cases are refused: we are no relay at all, or we are a relay that is not public and opened
  // this channel ourselves. A non-public relay still accepts circuits on incoming channels.
  if (!server_mode(options) ||
      (!public_server_mode(options) && channel_is_outgoing(chan))) {
    log_fn(severity, LD_PROTOCOL,
           "Received create cell (type %d) from %s, but we're connected to "
           "it as a client. Sending back a destroy.",
           int(cell->command), channel_describe_peer(chan));
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_VEKPROTOCOL);
    return true;
  }
  if (circ_id_from_our_half(chan, cell->circ_id)) {
    log_fn(severity, LD_PROTOCOL,
           "Received create cell with unexpected circ_id %u. Closing.",
           unsigned(cell->circ_id));
    channel_send_destroy(cell->circ_id, chan, END_CIRC_REASON_VEKPROTOCOL);
    return true;
  }
  return false;
}

// Answers a CREATE_FAST on the main thread.
void answer_create_fast(or_circuit_t *circ, const create_cell_t *request) {
  created_cell_t created;
  // Zeroed so that no leftover stack bytes can sit in the parts of the reply the handshake does
  // not fill.
  memset(&created, 0, sizeof(created));
  uint8_t keys[CREATE_FAST_KEY_LEN];
  uint8_t rend_circ_nonce[DIGEST_LEN];
  size_t keys_len = sizeof(keys);
  circuit_params_t params;
  // The two nulls stand where keys would go, which the fast handshake does without. keys_len goes
  // in as the buffer size, 72, and comes back as the amount produced; anything but 72 is treated
  // as a failure.
  const int len = onion_skin_server_handshake(
      ONION_HANDSHAKE_TYPE_FAST, request->onionskin, request->handshake_len,
      nullptr, nullptr, created.reply, sizeof(created.reply), keys, &keys_len,
      rend_circ_nonce, &params);
  if (len < 0 || keys_len != CREATE_FAST_KEY_LEN) {
    log_warn(LD_OR, "Failed to generate key material. Closing.");
    // No early return here: success and failure alike must go on to the wipes at the end.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
  } else {
    created.cell_type = CELL_CREATED_FAST;
    created.handshake_len = uint16_t(len);
    if (onionskin_answer(circ, &created, RELAY_CRYPTO_ALG_VEK1, keys,
                         keys_len, rend_circ_nonce) < 0) {
      log_warn(LD_OR, "Failed to reply to CREATE_FAST cell. Closing.");
      circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
    }
  }
  // memwipe is used because a compiler may drop a plain memset on a buffer that is never read
  // again.
  memwipe(keys, 0, sizeof(keys));
  memwipe(rend_circ_nonce, 0, sizeof(rend_circ_nonce));
}

// Starts the relay circuit for an accepted CREATE and its handshake.
void start_relay_circuit(const cell_t *cell, channel_t *chan) {
  // From here a circuit exists, so failures mark it for close instead of sending a DESTROY
  // directly as create_cell_refused does.
  or_circuit_t *circ = or_circuit_new(cell->circ_id, chan);
  circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  circuit_set_state(&circ->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);

  create_cell_ptr request(
      static_cast<create_cell_t *>(vek_malloc(sizeof(create_cell_t))));
  // The request's memory is uninitialised until this succeeds, so no field may be read before it.
  // The smart pointer frees it on the returns below.
  if (create_cell_parse(request.get(), cell) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Bogus/unrecognized create cell; closing.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  // TAP requests parse correctly but are refused as a protocol error, before they are counted or
  // given to a worker.
  if (request->handshake_type == ONION_HANDSHAKE_TYPE_TAP) {
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  if (request->handshake_type == ONION_HANDSHAKE_TYPE_FAST)
    circ->used_create_fast = 1;
  // Requests from channels marked as clients are left out of these statistics.
  if (!chan->is_client)
    rep_hist_note_circuit_handshake_requested(request->handshake_type);

  // Answered on the spot without a worker. The request stays owned here and is freed on return.
  if (request->handshake_type == ONION_HANDSHAKE_TYPE_FAST) {
    answer_create_fast(circ, request.get());
    return;
  }
  // release() gives up ownership whatever the outcome, and this function never frees the request
  // afterwards. REQUEST is null from here on, so its type must be read before this call.
  if (assign_onionskin_to_cpuworker(circ, request.release()) < 0) {
    log_debug(LD_OR, "Failed to hand off onionskin. Closing.");
    // The request was well formed and the shortage is on our side, hence a resource limit and not
    // a protocol error.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_RESOURCELIMIT);
    return;
  }
  log_debug(LD_OR, "success: handed off onionskin.");
}

}  // namespace

void command_process_create_cell(cell_t *cell, channel_t *chan) {
  ++stats_n_create_cells_processed;
  vek_assert(chan);
  log_debug(LD_OR, "Got a CREATE cell for circ_id %u on channel %lu (%p)",
            unsigned(cell->circ_id),
            static_cast<unsigned long>(chan->global_identifier),
            static_cast<void *>(chan));
  // Has to precede create_cell_refused, which asks for the defence in force on this channel.
  // Refused cells are counted as well.
  dos_cc_new_create_cell(chan);
  if (create_cell_refused(cell, chan))
    return;
  start_relay_circuit(cell, chan);
}
