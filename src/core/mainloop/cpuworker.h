// CPU workers: the daemon's pool of worker threads. It answers circuit
// handshakes (CREATE2 with ntor or ntor v3) off the main loop, each thread
// with its own snapshot of the relay's onion keys (replaced after key
// rotation), limits how many handshakes are in flight (the rest wait in
// the pending-CREATE queue, feature/relay/onion_queue.h), answers or
// closes each circuit when its reply comes back, and measures what
// handshakes cost. It also runs other CPU-heavy jobs (cpuworker_queue_work).
//
// Ownership: the pool owns every queued job; a relay circuit points at its
// job (pending_cpu_job) while it runs. A circuit freed while its job runs
// keeps its memory, tagged DEAD_CIRCUIT_MAGIC, and the job's reply frees
// it. Every function here runs on the main thread.
#pragma once

#include <cstdint>

#include "lib/evloop/workqueue.h"

struct create_cell_t;
struct networkstatus_t;
struct or_circuit_t;

// Creates the pool (2 threads below 3 CPUs, else one per CPU) and watches
// its reply queue from the main loop. 0, or -1 after logging "Can't
// create worker thread pool".
int cpuworker_init(void);
// Stops the pool and frees it. Every handshake job still queued or running
// is finished first and its reply run (without answering its circuit), so
// no job, and no dead circuit's memory, is left behind.
void cpuworker_free_all(void);
// Worker threads in the pool; 0 without one.
int cpuworker_get_n_threads(void);
// Recomputes the in-flight limit from NS (null is fatal).
void cpuworker_consensus_has_changed(const networkstatus_t *ns);
// Gives every worker thread a fresh snapshot of the relay's onion keys.
// A handshake already running finishes with the keys it started with.
void cpuworkers_rotate_keyinfo(void);
// Queues a generic job at PRIORITY (WQ_PRI_HIGH..WQ_PRI_LOW): FN(thread
// state, ARG) on a worker, then REPLY_FN(ARG) on the main thread. No pool
// is fatal.
workqueue_entry_t *cpuworker_queue_work(workqueue_priority_t priority,
                                        workqueue_work_fn fn,
                                        workqueue_reply_fn reply_fn,
                                        void *arg);

// Hands CIRC's CREATE request (a heap create_cell_t; always taken) to a
// worker, or to the pending queue when the in-flight limit is reached.
// 0 on success; -1 when it was refused (the caller closes CIRC).
int assign_onionskin_to_cpuworker(or_circuit_t *circ,
                                  create_cell_t *onionskin);
// Withdraws CIRC's job if no thread has taken it yet.
void cpuworker_cancel_circ_handshake(or_circuit_t *circ);

// Estimated worker time in microseconds for N handshakes of
// ONIONSKIN_TYPE: the measured average once more than 99 were measured,
// else 1000 each.
uint64_t estimated_usec_for_onionskins(uint32_t n, uint16_t onionskin_type);
// Logs at SEVERITY the average time handshakes of ONIONSKIN_TYPE, named
// ONIONSKIN_TYPE_NAME, spent outside the worker; nothing until measured.
void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name);
