// The write side of a channel: packed cells from the circuit multiplexer
// to the transport with the per-channel bookkeeping, DESTROY cells queued
// on the multiplexer, and the scheduler's flush calls.
#include <algorithm>
#include <cstdint>

#include "core/or/relay/cell_queue.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/relay/packed_cell_st.h"
#include "core/or/relay/relay.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// The most cells one flush call moves.
constexpr unsigned MAX_CELLS_PER_FLUSH = 256;

// The circuit id at the head of a packed cell: 4 or 2 bytes, big-endian.
uint32_t packed_cell_circ_id(const packed_cell_t *cell, bool wide_circ_ids) {
  // Read as unsigned bytes so that high values are not sign-extended. Bytes 80 00 00 05 give
  // 0x80000005 with wide ids, but 0x8000 with narrow ones, so the flag must match the channel's
  // format.
  const auto *body = reinterpret_cast<const uint8_t *>(cell->body);
  if (wide_circ_ids)
    return uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 |
           uint32_t(body[2]) << 8 | body[3];
  return uint32_t(body[0]) << 8 | body[1];
}

// The bookkeeping of one cell CHAN's transport took.
void note_cell_written(channel_t *chan, uint8_t command) {
  channel_timestamp_xmit(chan);
  ++chan->n_cells_xmitted;
  chan->n_bytes_xmitted += get_cell_network_size(chan->wide_circ_ids);
  const bool padding = command == CELL_PADDING;
  rep_hist_padding_count_write(PADDING_TYPE_TOTAL);
  if (padding) rep_hist_padding_count_write(PADDING_TYPE_CELL);
  // A padding cell on a channel with negotiated padding raises all four counters; any other cell
  // there raises only the two totals.
  if (chan->padding_negotiated) {
    rep_hist_padding_count_write(PADDING_TYPE_ENABLED_TOTAL);
    if (padding) rep_hist_padding_count_write(PADDING_TYPE_ENABLED_CELL);
  }
}

}  // namespace

// Takes ownership of the cell and frees it on every return path, so the caller must not use it
// afterwards. Returns 0 only when the transport accepted the cell. In OPENING or MAINT the cell is
// dropped with -1, and a CLOSED or ERROR channel fails the assertion.
int channel_write_packed_cell(channel_t *chan, packed_cell_t *cell) {
  vek_assert(chan);
  vek_assert(cell);
  if (chan->state == CHANNEL_STATE_CLOSING) {
    log_debug(LD_CHANNEL,
              "Discarding %p on closing channel %p with global ID %lu",
              static_cast<void *>(cell), static_cast<void *>(chan),
              channel_log_id(chan));
    packed_cell_free(cell);
    return -1;
  }
  const uint8_t command = packed_cell_get_command(cell, chan->wide_circ_ids);
  vek_assert(chan->state == CHANNEL_STATE_OPENING ||
             chan->state == CHANNEL_STATE_OPEN ||
             chan->state == CHANNEL_STATE_MAINT);
  uint32_t destroyed_circ_id;
  // The DESTROY has left the multiplexer, so the pending mark set by channel_send_destroy is
  // cleared, whether or not the write below succeeds.
  if (packed_cell_is_destroy(chan, cell, &destroyed_circ_id))
    channel_note_destroy_not_pending(chan, destroyed_circ_id);
  int result = -1;
  if (chan->state == CHANNEL_STATE_OPEN) {
    vek_assert(chan->write_packed_cell);
    // Counters and timestamps change only after the transport accepts the cell, so failed writes
    // are not counted.
    if (chan->write_packed_cell(chan, cell) >= 0) {
      note_cell_written(chan, command);
      result = 0;
    }
  }
  packed_cell_free(cell);
  return result;
}

// Only queues the cell; it goes out in a later flush. The result is 0 even when the request is
// refused, so callers cannot detect a refusal from it.
int channel_send_destroy(uint32_t circ_id, channel_t *chan, int reason) {
  vek_assert(chan);
  if (circ_id == 0) {
    log_warn(LD_BUG,
             "Attempted to send a destroy cell for circID 0 on a channel "
             "%lu at %p in state %s (%d)",
             channel_log_id(chan), static_cast<void *>(chan),
             channel_state_to_string(chan->state), int(chan->state));
    return 0;
  }
  if (channel_is_condemned(chan) || !chan->cmux) {
    log_warn(LD_BUG,
             "Someone called channel_send_destroy() for circID %u on a "
             "channel %lu at %p in state %s (%d)",
             unsigned(circ_id), channel_log_id(chan), static_cast<void *>(chan),
             channel_state_to_string(chan->state), int(chan->state));
    return 0;
  }
  // Marked before queueing, so the mark is in place by the time channel_write_packed_cell clears
  // it.
  channel_note_destroy_pending(chan, circ_id);
  circuitmux_append_destroy_cell(chan, chan->cmux, circ_id, uint8_t(reason));
  log_debug(LD_OR, "Sending destroy (circID %u) on channel %p (global ID %lu)",
            unsigned(circ_id), static_cast<void *>(chan), channel_log_id(chan));
  return 0;
}

// Returns 1 for a DESTROY cell and 0 otherwise. The output is optional and stays untouched for
// other commands, so read it only after a 1.
int packed_cell_is_destroy(channel_t *chan, const packed_cell_t *packed_cell,
                           uint32_t *circid_out) {
  vek_assert(chan);
  vek_assert(packed_cell);
  if (packed_cell_get_command(packed_cell, chan->wide_circ_ids) !=
      CELL_DESTROY)
    return 0;
  if (circid_out)
    *circid_out = packed_cell_circ_id(packed_cell, chan->wide_circ_ids);
  return 1;
}

ssize_t channel_flush_some_cells(channel_t *chan, ssize_t num_cells) {
  vek_assert(chan);
  // A negative request compares as a huge unsigned number: the most a
  // flush may move.
  const size_t wanted = static_cast<size_t>(num_cells);
  if (wanted == 0 || chan->state != CHANNEL_STATE_OPEN ||
      !channel_more_to_flush(chan))
    return 0;
  // A request for 40 stays 40, while 1000 and -1 both become 256. The cap also keeps the cast to
  // int below in range.
  const size_t n = std::min<size_t>(wanted, MAX_CELLS_PER_FLUSH);
  return channel_flush_from_first_active_circuit(chan, int(n));
}

// A channel without a multiplexer has nothing to flush, so channel_flush_some_cells returns 0 for
// it.
bool channel_more_to_flush(channel_t *chan) {
  vek_assert(chan);
  return chan->cmux && circuitmux_num_cells(chan->cmux) > 0;
}
