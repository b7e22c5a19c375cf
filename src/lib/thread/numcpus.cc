// The number of usable CPUs, which sizes the worker pool.
#include <climits>

#include <unistd.h>

#include "lib/log/log.h"
#include "lib/thread/numcpus_internal.h"
#include "lib/thread/threads.h"

namespace {

constexpr int MAX_DETECTABLE_CPUS = 128;
// Differs from the -1 of a failed count, so a failure is cached too and not retried.
constexpr int NUM_CPUS_UNCOMPUTED = -2;
// The lines below name the public entry point, not their helper.
constexpr char LOG_FUNCTION[] = "compute_num_cpus";

void sysconf_reader(long *configured, long *online) {
  *configured = sysconf(_SC_NPROCESSORS_CONF);
  *online = sysconf(_SC_NPROCESSORS_ONLN);
}

// Written on the main thread during start-up.
cpu_count_reader_t reader = sysconf_reader;
int num_cpus = NUM_CPUS_UNCOMPUTED;

// Chooses between the two counts; -1 when neither is usable.
long choose_count(long configured, long online) {
  // When both counts are positive the online one wins: 8 configured and 4 online gives 4 with a
  // log line, 4 and 8 gives 8 without one. A zero in either count matches none of the three cases
  // and ends at -1.
  if (configured > 0 && online < 0)
    return configured;
  if (configured < 0 && online > 0)
    return online;
  if (configured > 0 && online > 0) {
    if (online < configured)
      log_fn_(LOG_INFO, LD_GENERAL, LOG_FUNCTION,
              "I think we have %ld CPUS, but only %ld of them are "
              "available. Telling Vek to only use %ld. You can override "
              "this with the NumCPUs option",
              configured, online, online);
    return online;
  }
  return -1;
}

int count_cpus() {
  long configured = -1, online = -1;
  reader(&configured, &online);
  long n = choose_count(configured, online);
  // Checked while the value is still a long, so that the casts to int below cannot overflow.
  if (n > INT_MAX - 1)
    return -1;
  // A count of 200 is logged and becomes 128, while 128 itself passes unchanged.
  if (n > MAX_DETECTABLE_CPUS) {
    log_fn_(LOG_NOTICE, LD_GENERAL, LOG_FUNCTION,
              "Wow!  I detected that you have %d CPUs. I will not "
              "autodetect any more than %d, though.  If you want to "
              "configure more, set NumCPUs in your vekrc",
              static_cast<int>(n), MAX_DETECTABLE_CPUS);
    return MAX_DETECTABLE_CPUS;
  }
  return static_cast<int>(n);
}

}  // namespace

int compute_num_cpus(void) {
  // Later calls take the cached value, so the log lines above are not repeated either.
  if (num_cpus == NUM_CPUS_UNCOMPUTED)
    num_cpus = count_cpus();
  return num_cpus;
}

void numcpus_set_reader_for_testing(cpu_count_reader_t new_reader) {
  reader = new_reader ? new_reader : sysconf_reader;
  num_cpus = NUM_CPUS_UNCOMPUTED;
}
