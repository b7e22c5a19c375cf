// Received cells: the upper layer's handler, and the timestamps and
// counters every received cell updates.
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/relay/relay.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Fixed cells on the wire: a 2- or 4-byte circuit id, command, payload.
constexpr uint64_t wire_cell_size(const channel_t *chan) {
  return chan->wide_circ_ids ? 514 : 512;
}

bool takes_cells(channel_state_t state) {
  return state == CHANNEL_STATE_OPENING || state == CHANNEL_STATE_OPEN ||
         state == CHANNEL_STATE_MAINT;
}

}  // namespace

void channel_set_cell_handlers(channel_t *chan,
                               channel_cell_handler_fn_ptr handler) {
  vek_assert(chan);
  vek_assert(takes_cells(chan->state));
  log_debug(LD_CHANNEL,
            "Setting cell_handler callback for channel %p to %p",
            static_cast<void *>(chan), reinterpret_cast<void *>(handler));
  chan->cell_handler = handler;
}

channel_cell_handler_fn_ptr channel_get_cell_handler(channel_t *chan) {
  vek_assert(chan);
  // The field keeps its value when the channel starts to close, but from then on callers get null.
  return takes_cells(chan->state) ? chan->cell_handler : nullptr;
}

void channel_process_cell(channel_t *chan, cell_t *cell) {
  vek_assert(chan);
  // Wider than takes_cells at the closing end: a cell can still be delivered while CLOSING.
  // OPENING is excluded, although a handler may already be installed then.
  vek_assert(chan->state == CHANNEL_STATE_OPEN ||
             chan->state == CHANNEL_STATE_MAINT ||
             chan->state == CHANNEL_STATE_CLOSING);
  vek_assert(cell);
  // Without a handler the cell is dropped before the timestamps and counters change, so the
  // statistics cover delivered cells only.
  if (!chan->cell_handler) return;
  channel_timestamp_recv(chan);
  ++chan->n_cells_recved;
  chan->n_bytes_recved += wire_cell_size(chan);
  log_debug(LD_CHANNEL,
            "Processing incoming cell_t %p for channel %p (global ID %lu)",
            static_cast<void *>(cell), static_cast<void *>(chan),
            static_cast<unsigned long>(chan->global_identifier));
  // Called last, so the handler already sees this cell in the channel's counters and timestamps.
  chan->cell_handler(chan, cell);
}

void channel_timestamp_created(channel_t *chan) {
  vek_assert(chan);
  chan->timestamp_created = approx_time();
}

void channel_timestamp_active(channel_t *chan) {
  vek_assert(chan);
  // The transfer time comes from the monotonic clock, which wall-clock adjustments do not move;
  // timestamp_active is wall time and is what the statistics print.
  monotime_coarse_get(&chan->timestamp_xfer);
  chan->timestamp_active = approx_time();
  // Any traffic resets the planned padding time to its zero value, so a time chosen before this
  // activity is not kept.
  chan->next_padding_time = monotime_coarse_t{};
}

void channel_timestamp_recv(channel_t *chan) {
  channel_timestamp_active(chan);
  // Copied rather than read again, so both fields hold the same second.
  chan->timestamp_recv = chan->timestamp_active;
}

void channel_timestamp_xmit(channel_t *chan) {
  channel_timestamp_active(chan);
  chan->timestamp_xmit = chan->timestamp_active;
}

// Leaves timestamp_active and the padding time alone, unlike the receive and transmit stamps.
void channel_timestamp_client(channel_t *chan) {
  vek_assert(chan);
  chan->timestamp_client = approx_time();
}
