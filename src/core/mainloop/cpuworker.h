// CPU workers: the pool of worker threads that answers circuit handshakes
// and takes other CPU-heavy jobs off the main loop. Main thread only.
//
// Now: no job is handed to workers yet (circuit handshakes and
// consensus-diff compression arrive with their subsystems), so no pool is
// started and nothing is measured.
#pragma once

struct networkstatus_t;
// Creates the worker pool. Returns 0, or -1 after logging "Can't create
// worker thread pool". Now: no pool is needed; always 0.
int cpuworker_init(void);
// Frees the pool (exit).
void cpuworker_free_all(void);
// Logs at SEVERITY the average handshake overhead measured for handshakes
// of ONIONSKIN_TYPE, named NAME ("ntor"). Nothing is logged while nothing
// was measured, which is always so now.
void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name);
// Hands fresh key material to the worker threads after a key reload.
// Now: no pool, nothing to hand over.
void cpuworkers_rotate_keyinfo(void);

// Re-reads the worker pool's consensus parameters from NS. Now: no pool.
void cpuworker_consensus_has_changed(const networkstatus_t *ns);
