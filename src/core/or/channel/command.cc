// Routing of circuit cells by command, the handler's installation on
// channels and listeners, the command names, and the DESTROY handler.
#include "core/or/channel/command.h"

#include <array>

#include "core/mainloop/cell_stats.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/channel/command_internal.h"
#include "core/or/circuit/or_circuit_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Names of the cell commands, indexed by command; the variable-length
// ones start at CELL_VPADDING.
constexpr std::array<const char *, CELL_CREATED2 + 1> FIXED_CELL_NAMES = {
    "padding", "create",  "created",     "relay",   "destroy",  "create_fast",
    "created_fast", "versions", "netinfo", "relay_early", "create2",
    "created2"};
// Looked up by command minus CELL_VPADDING, so the order must follow the command numbers. The size
// comes from the two end commands; a name left out would shift the rest and leave a null at the
// end.
constexpr std::array<const char *, CELL_AUTHORIZE - CELL_VPADDING + 1>
    VAR_CELL_NAMES = {"vpadding", "certs", "auth_challenge", "authenticate",
                      "authorize"};

}  // namespace

void command_process_cell(channel_t *chan, cell_t *cell) {
  vek_assert(cell);
  switch (cell->command) {
    case CELL_CREATE:
    case CELL_CREATE_FAST:
    case CELL_CREATE2:
      command_process_create_cell(cell, chan);
      return;
    case CELL_CREATED:
    case CELL_CREATED_FAST:
    case CELL_CREATED2:
      command_process_created_cell(cell, chan);
      return;
    case CELL_RELAY:
    case CELL_RELAY_EARLY:
      command_process_relay_cell(cell, chan);
      return;
    case CELL_DESTROY:
      command_process_destroy_cell(cell, chan);
      return;
    // This also catches known commands that have no business here, such as a NETINFO or padding
    // cell; the sender gets no answer and the channel stays open.
    default:
      log_fn(LOG_INFO, LD_PROTOCOL,
             "Cell of unknown or unexpected type (%d) received.  Dropping.",
             int(cell->command));
  }
}

void command_process_destroy_cell(cell_t *cell, channel_t *chan) {
  ++stats_n_destroy_cells_processed;
  // Circuit ids are unique only within one channel, so the lookup needs both. An unknown id is
  // normal enough to log at info, for instance when our side closed the circuit first.
  circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
  if (!circ) {
    log_info(LD_OR, "unknown circuit %u on connection from %s. Dropping.",
             unsigned(cell->circ_id), channel_describe_peer(chan));
    return;
  }
  log_debug(LD_OR, "Received for circID %u.", unsigned(cell->circ_id));
  // Taken from the peer's cell and used only if the circuit turns out to be our own.
  const int reason = cell->payload[0];
  // Recorded before the circuit is marked, so whatever the close sets off can already see that the
  // other end asked for it.
  circ->got_destroy = 1;

  // The id is compared as well as the channel because a relay circuit may run through the same
  // channel on both sides. Each branch detaches the side that sent the DESTROY before marking the
  // circuit, as that side is already gone.
  if (!CIRCUIT_IS_ORIGIN(circ) && chan == TO_OR_CIRCUIT(circ)->p_chan &&
      cell->circ_id == TO_OR_CIRCUIT(circ)->p_circ_id) {
    // Destroyed from behind: what the client said is not passed on.
    circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
    circuit_mark_for_close(circ, END_CIRC_REASON_DESTROYED);
    return;
  }
  // Destroyed from ahead.
  circuit_set_n_circid_chan(circ, 0, nullptr);
  if (CIRCUIT_IS_ORIGIN(circ)) {
    // The flag tells a reason given by the other end apart from one we chose ourselves, while
    // keeping the peer's code beside it.
    circuit_mark_for_close(circ, reason | END_CIRC_REASON_FLAG_REMOTE);
  } else {
    log_debug(LD_OR, "Received DESTROY cell from n_chan, closing circuit.");
    // On a relay circuit the byte read above is dropped in favour of the general code, just as in
    // the other direction.
    circuit_mark_for_close(circ, END_CIRC_REASON_DESTROYED);
  }
}

void command_setup_channel(channel_t *chan) {
  vek_assert(chan);
  channel_set_cell_handlers(chan, command_process_cell);
}

void command_setup_listener(channel_listener_t *listener) {
  vek_assert(listener);
  vek_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING);
  channel_listener_set_listener_fn(listener, command_handle_incoming_channel);
}

// Incoming channels end up with the same cell handler as outgoing ones. LISTENER is checked but
// otherwise unused.
void command_handle_incoming_channel(channel_listener_t *listener,
                                     channel_t *chan) {
  vek_assert(listener);
  vek_assert(chan);
  command_setup_channel(chan);
}

// The commands form two separate ranges, each with its own table, and a value in the gap between
// them is "unrecognized". CELL_VPADDING + 1 gives "certs". The result is a literal, never to be
// freed.
const char *cell_command_to_string(uint8_t command) {
  if (command < FIXED_CELL_NAMES.size())
    return FIXED_CELL_NAMES[command];
  if (command >= CELL_VPADDING && command <= CELL_AUTHORIZE)
    return VAR_CELL_NAMES[command - CELL_VPADDING];
  return "unrecognized";
}
