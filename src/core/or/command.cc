// No circuit exists yet, so every circuit cell is dropped.
#include "core/or/command.h"

#include "core/or/cell_st.h"
#include "core/or/channel.h"
#include "core/or/channel_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

// CELL is read only for its command number and is not freed here.
void command_process_cell(channel_t *chan, cell_t *cell) {
  vek_assert(chan);
  vek_assert(cell);
  log_debug(LD_PROTOCOL,
            "Dropping a cell with command %d on channel %lu: no circuits yet.",
            int(cell->command),
            static_cast<unsigned long>(chan->global_identifier));
}

// Incoming channels get here too, through command_handle_incoming_channel, so both directions
// share one handler.
void command_setup_channel(channel_t *chan) {
  vek_assert(chan);
  channel_set_cell_handlers(chan, command_process_cell);
}

void command_setup_listener(channel_listener_t *listener) {
  vek_assert(listener);
  // A listener in another state trips this assertion before any callback is installed.
  vek_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING);
  channel_listener_set_listener_fn(listener, command_handle_incoming_channel);
}

// Runs as the callback that command_setup_listener installed, once for each channel the listener
// hands over.
void command_handle_incoming_channel(channel_listener_t *listener,
                                     channel_t *chan) {
  vek_assert(listener);
  vek_assert(chan);
  command_setup_channel(chan);
}
