// The four handlers the cell dispatcher routes to, one file each
// (command_create.cc, command_created.cc, command_relay.cc and the
// destroy handler beside the dispatch in command.cc). Main thread only.
#pragma once

struct cell_t;
struct channel_t;

// CREATE, CREATE_FAST, CREATE2: a new relay circuit, or a DESTROY back.
void command_process_create_cell(cell_t *cell, channel_t *chan);
// CREATED, CREATED_FAST, CREATED2: the next hop answered our CREATE.
void command_process_created_cell(cell_t *cell, channel_t *chan);
// RELAY, RELAY_EARLY: into the relay-cell layer, in its direction.
void command_process_relay_cell(cell_t *cell, channel_t *chan);
// DESTROY: closes the circuit it names.
void command_process_destroy_cell(cell_t *cell, channel_t *chan);
