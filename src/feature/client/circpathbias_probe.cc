// The path-bias probe: a circuit closing before any stream on it succeeded
// sends a BEGIN to the unroutable address 0.x.y.z (a nonce) on port 25.
// An exit that refuses it by exit policy and echoes the address shows the
// path works, and the circuit counts as used successfully; a guard that
// kills the circuit meanwhile is charged with a failed use.
#include <cstdint>
#include <cstdio>

#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/client/circpathbias.h"
#include "feature/client/circpathbias_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Room of a BEGIN body for "0.x.y.z:25" and its NUL.
constexpr size_t kProbeBodyMax = 498;

// A missing channel counts as unusable, so a circuit whose n_chan is null is refused instead of
// dereferenced.
bool channel_usable_for_probe(const channel_t *chan) {
  return chan && (chan->state == CHANNEL_STATE_OPEN ||
                  chan->state == CHANNEL_STATE_MAINT);
}

// The first byte is the most significant: bytes 0, 1, 2, 3 give 0x00010203. Each byte is widened
// to uint32_t before its shift, because a promoted int would overflow when a byte of 0x80 or more
// is shifted by 24.
uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         uint32_t(p[3]);
}

}  // namespace

// The three checks come before anything on the circuit changes, so a probe refused by them leaves
// purpose, nonce and stream ID as they were. After that the nonce and stream ID are stored on the
// circuit, where pathbias_check_probe_response compares them with the answer.
int pathbias_send_usable_probe(origin_circuit_t *circ) {
  circuit_t *base = &circ->base_;
  const int id = int(circ->global_identifier);
  // The hops form a ring, so the hop before the first is the last one, the exit that must answer.
  // An open last hop means the whole path was built.
  crypt_path_t *last = circ->cpath ? circ->cpath->prev : nullptr;
  if (!last || last->state != CPATH_STATE_OPEN) {
    log_info(LD_CIRC, "Got pathbias probe request for unopened circuit %d. "
             "Opened %d, len %d", id, int(circ->opened_once),
             circ->build_state ? circ->build_state->desired_path_len : 0);
    return -1;
  }
  // A nonzero stream ID on a testing circuit marks a probe in flight. A second probe would
  // overwrite the nonce and stream ID, and the answer to the first would no longer match.
  if (base->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING &&
      circ->probe_stream_id) {
    log_info(LD_CIRC, "Got pathbias probe request for circuit %d with "
             "outstanding probe", id);
    return -1;
  }
  if (!channel_usable_for_probe(base->n_chan)) {
    log_info(LD_CIRC, "Skipping pathbias probe for circuit %d: Channel is "
             "not open.", id);
    return -1;
  }

  circuit_change_purpose(base, CIRCUIT_PURPOSE_PATH_BIAS_TESTING);
  // The circuit's start time is moved to now, so its age is measured from the probe and not from
  // the original build.
  vek_gettimeofday(&base->build_began_at);
  uint32_t nonce = 0;
  crypto_rand(reinterpret_cast<char *>(&nonce), sizeof(nonce));
  circ->probe_nonce = nonce & 0x00ffffffu;
  char body[kProbeBodyMax];
  const int written = snprintf(body, sizeof(body), "0.%u.%u.%u:25",
                               unsigned(circ->probe_nonce >> 16) & 0xffu,
                               unsigned(circ->probe_nonce >> 8) & 0xffu,
                               unsigned(circ->probe_nonce) & 0xffu);
  const size_t body_len = size_t(written) + 1;  // with the NUL
  circ->probe_stream_id = get_unique_stream_id_by_circ(circ);
  // Zero means that no stream ID was free; it is also the value that stands for no outstanding
  // probe in the check above.
  if (!circ->probe_stream_id) {
    log_warn(LD_CIRC, "Ran out of stream IDs on circuit %u during pathbias "
             "probe attempt.", unsigned(circ->global_identifier));
    return -1;
  }
  log_info(LD_CIRC, "Sending pathbias testing cell to %.*s on stream %d for "
           "circ %d.", written, body, circ->probe_stream_id, id);
  if (relay_send_command_from_edge(circ->probe_stream_id, base,
                                   RELAY_COMMAND_BEGIN, body, body_len,
                                   last) < 0) {
    log_notice(LD_CIRC, "Failed to send pathbias probe cell on circuit %d.",
               id);
    return -1;
  }
  // Kept until the answer: not expired as an old dirty circuit meanwhile.
  base->dirty_since = approx_time();
  return 0;
}

int pathbias_check_probe_response(circuit_t *circ, const relay_msg_t *msg) {
  vek_assert(circ);
  vek_assert(msg);
  vek_assert(circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING);
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  // An empty message has no reason byte to read. It gets a reason other than exit policy, so it
  // can't pass the test below.
  const int reason = msg->length ? msg->body[0] : END_STREAM_REASON_MISC;
  if (msg->command == RELAY_COMMAND_END &&
      reason == END_STREAM_REASON_EXITPOLICY &&
      msg->stream_id == ocirc->probe_stream_id) {
    // This guarantees the reason byte at 0 and the four address bytes at 1 to 4 that are read
    // next.
    if (msg->length < 9) {
      log_notice(LD_PROTOCOL, "Short path bias probe response length field "
                 "(%d).", int(msg->length));
      return -1;
    }
    const uint32_t echoed = load_be32(msg->body + 1);
    // The whole 32-bit address is compared, so an echo whose first byte isn't zero never matches
    // the 24-bit nonce.
    if (echoed != ocirc->probe_nonce) {
      log_notice(LD_CIRC, "Got strange probe value 0x%x vs 0x%x back for "
                 "circ %d, stream %d.", echoed, ocirc->probe_nonce,
                 int(ocirc->global_identifier), int(ocirc->probe_stream_id));
      return -1;
    }
    // The success must be recorded before the circuit is marked for close, since the guard's count
    // is taken from the circuit's state at closing.
    pathbias_mark_use_success(ocirc);
    circuit_read_valid_data(ocirc, msg->length);
    circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    log_info(LD_CIRC, "Got valid path bias probe back for circ %d, stream "
             "%d.", int(ocirc->global_identifier),
             int(ocirc->probe_stream_id));
    return 0;
  }
  log_info(LD_CIRC, "Got another cell back back on pathbias probe circuit "
           "%d: Command: %d, Reason: %d, Stream-id: %d",
           int(ocirc->global_identifier), msg->command, reason,
           msg->stream_id);
  return -1;
}

// Except for TRUNCATED, a message counts only if the half-closed stream with its ID accepts that
// kind of message. Unlisted commands leave valid false and add nothing.
void pathbias_count_valid_cells(circuit_t *circ, const relay_msg_t *msg) {
  origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
  smartlist_t *half = ocirc->half_streams;
  bool valid = false;
  switch (msg->command) {
    case RELAY_COMMAND_TRUNCATED:
      // TRUNCATED concerns the circuit and not one stream, so no half-closed stream is looked up.
      // Its reason byte is passed on only when the body has one.
      circuit_read_valid_data(ocirc, msg->length);
      if (msg->length)
        circuit_truncated(ocirc, msg->body[0]);
      return;
    case RELAY_COMMAND_DATA:
      valid = connection_half_edge_is_valid_data(half, msg->stream_id);
      break;
    case RELAY_COMMAND_END:
      valid = connection_half_edge_is_valid_end(half, msg->stream_id);
      break;
    case RELAY_COMMAND_CONNECTED:
      valid = connection_half_edge_is_valid_connected(half, msg->stream_id);
      break;
    case RELAY_COMMAND_SENDME:
      valid = connection_half_edge_is_valid_sendme(half, msg->stream_id);
      break;
    case RELAY_COMMAND_RESOLVED:
      valid = connection_half_edge_is_valid_resolved(half, msg->stream_id);
      break;
    default:
      break;
  }
  if (valid)
    circuit_read_valid_data(ocirc, msg->length);
}
