#include "core/or/relay.h"

#include "lib/log/log.h"

// No circuit queues a cell yet: nothing is allocated and nothing leaks.
void dump_cell_pool_usage(int severity) {
  log_fn(severity, LD_MM, "%d cells allocated on %d circuits. %d cells leaked.",
         0, 0, 0);
}

uint8_t mainloop_must_free_memory = 0;

void cell_queues_reclaim_memory(void) { mainloop_must_free_memory = 0; }
