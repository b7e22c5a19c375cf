// The road of relay cells through circuits and the per-circuit cell
// queues. Main thread only.
//
// Now no circuit exists, so no cell is ever queued; the road arrives with
// the relay-cell subsystem.
#pragma once

// Logs at SEVERITY (domain MM) how many cells the circuit queues hold:
// "%d cells allocated on %d circuits. %d cells leaked.".
void dump_cell_pool_usage(int severity);
