// The road of relay cells through circuits and the per-circuit cell
// queues. Main thread only.
//
// Not built yet: no circuit exists, so no cell is ever queued; the road
// arrives with the relay-cell subsystem.
#pragma once

#include <cstdint>

// Logs at SEVERITY (domain MM) how many cells the circuit queues hold:
// "%d cells allocated on %d circuits. %d cells leaked.".
void dump_cell_pool_usage(int severity);

// Set to 1 when queued cells use too much memory and it must be reclaimed
// outside the callback that noticed (the loop breaks to do it).
extern uint8_t mainloop_must_free_memory;
// Runs the out-of-memory handler over the queues and clears
// mainloop_must_free_memory. Now: no cell is queued; the flag is cleared.
void cell_queues_reclaim_memory(void);
