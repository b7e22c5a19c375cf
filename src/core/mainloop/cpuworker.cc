// The worker pool is started once jobs exist to hand it; until then the
// calls of start-up, reload, the statistics dump and exit have nothing to do.
#include "core/mainloop/cpuworker.h"

int cpuworker_init(void) { return 0; }

void cpuworker_free_all(void) {}

void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name) {
  (void)severity;
  (void)onionskin_type;
  (void)onionskin_type_name;
}

void cpuworkers_rotate_keyinfo(void) {}

void cpuworker_consensus_has_changed(const networkstatus_t *) {}
