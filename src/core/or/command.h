// The cell dispatcher: the handler every channel carries for the cells
// its transport passes up (CREATE, CREATED, RELAY, DESTROY and their
// kin), and the callback that gives new incoming channels that handler.
// Main thread only.
//
// Not built yet: circuits. The dispatcher drops every cell it is given
// (at debug level); channels and listeners are wired to it all the same.
#pragma once

struct cell_t;
struct channel_listener_t;
struct channel_t;

// The cell handler of every channel. Now: drops CELL.
void command_process_cell(channel_t *chan, cell_t *cell);
// Installs command_process_cell on CHAN (an outgoing channel just made).
void command_setup_channel(channel_t *chan);
// Makes LISTENER (LISTENING) hand its incoming channels to
// command_handle_incoming_channel.
void command_setup_listener(channel_listener_t *listener);
// LISTENER's new incoming CHAN gets the cell handler.
void command_handle_incoming_channel(channel_listener_t *listener,
                                     channel_t *chan);
