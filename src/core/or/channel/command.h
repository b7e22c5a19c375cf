// The cell dispatcher: the handler every channel carries for the fixed
// cells its transport passes up. CREATE, CREATE_FAST and CREATE2 start a
// relay circuit; CREATED, CREATED_FAST and CREATED2 answer one of our own
// CREATEs; RELAY and RELAY_EARLY go to the relay-cell layer; DESTROY
// closes a circuit. Bad cells are answered per circuit (a DESTROY before
// the circuit exists, a close afterwards); nothing here closes a channel.
// Cells are borrowed for the call; each handler counts its cells in
// core/mainloop/cell_stats.h before any check. Main thread only.
#pragma once

#include <cstdint>

struct cell_t;
struct channel_listener_t;
struct channel_t;

// The cell handler of every channel. Commands that are not circuit cells
// are logged at info and dropped.
void command_process_cell(channel_t *chan, cell_t *cell);
// Installs command_process_cell on CHAN (an outgoing channel just made;
// null is fatal).
void command_setup_channel(channel_t *chan);
// Makes LISTENER (LISTENING, else fatal) hand its incoming channels to
// command_handle_incoming_channel.
void command_setup_listener(channel_listener_t *listener);
// LISTENER's new incoming CHAN gets the cell handler; both non-null.
void command_handle_incoming_channel(channel_listener_t *listener,
                                     channel_t *chan);
// The lower-case name of cell COMMAND ("create2"), or "unrecognized".
const char *cell_command_to_string(uint8_t command);
