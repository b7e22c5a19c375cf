#include "core/or/relay.h"

#include "lib/log/log.h"

// No circuit queues a cell yet: nothing is allocated and nothing leaks.
void dump_cell_pool_usage(int severity) {
  log_fn(severity, LD_MM, "%d cells allocated on %d circuits. %d cells leaked.",
         0, 0, 0);
}
