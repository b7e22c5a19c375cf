// No exit resolver exists yet: nothing to configure, an empty cache.
#include "feature/relay/dns.h"

#include "lib/log/log.h"

int dns_init(void) { return 0; }

int dns_reset(void) { return 0; }

void dump_dns_mem_usage(int severity) {
  log_fn(severity, LD_MM, "Our DNS cache has %d entries.", 0);
  log_fn(severity, LD_MM, "Our DNS cache size is approximately %u bytes.",
         0u);
}

void assert_connection_edge_not_dns_pending(edge_connection_t *) {}

void dns_reset_correctness_checks(void) {}

void dns_new_consensus_params(const networkstatus_t *) {}

size_t dns_cache_total_allocation(void) { return 0; }

size_t dns_cache_handle_oom(time_t, size_t) { return 0; }
