// Inside the scheduler: what the implementations share with the core, and
// what tests look at or swap (the kernel write stands in for the network).
// Main thread only.
#pragma once

#include <cstdint>

struct channel_t;
struct connection_t;
struct scheduler_t;
struct timeval;

// The last request for a run: the event activated at once, or scheduled
// after DELAY_MSEC; COUNT requests so far.
struct scheduler_run_request_t {
  bool immediate;
  int64_t delay_msec;
  uint64_t count;
};
const scheduler_run_request_t *scheduler_last_run_request(void);

// The implementation in use, or null.
const scheduler_t *scheduler_get_current(void);

// The KIST object's socket table: whether CHAN has an entry, and its
// limit for the current run (-1 without an entry).
bool kist_has_socket_entry(const channel_t *chan);
int64_t kist_socket_entry_limit(const channel_t *chan);
// The run interval in use (ms).
int kist_current_run_interval(void);

// How KIST pushes a connection's buffer to the kernel: connection_write_batch
// unless a test installs a counter (null restores it).
using kist_kernel_write_fn = int (*)(connection_t *conn);
void kist_set_kernel_write_for_testing(kist_kernel_write_fn fn);
