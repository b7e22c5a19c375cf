// The road of relay cells through circuits and the per-circuit cell
// queues. Main thread only.
//
// Not built yet: no circuit exists, so no cell is ever queued and no
// memory is ever reclaimed; the road arrives with the relay-cell
// subsystem.
#pragma once

#include <cstdint>

// Logs at SEVERITY (domain MM) how many cells the circuit queues hold:
// "%d cells allocated on %d circuits. %d cells leaked.".
void dump_cell_pool_usage(int severity);

// 1 when the cell-queue memory check broke the event loop so that memory
// is reclaimed outside a callback; cell_queues_reclaim_memory then runs
// the out-of-memory handler and clears it.
extern uint8_t mainloop_must_free_memory;
void cell_queues_reclaim_memory(void);
