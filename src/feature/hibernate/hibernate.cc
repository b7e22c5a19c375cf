#include "feature/hibernate/hibernate.h"

#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "lib/log/log.h"

bool accounting_is_enabled(const or_options_t *options) {
  return options->AccountingMax != 0;
}

int accounting_parse_options(const or_options_t *, int) { return 0; }

void configure_accounting(time_t now) { (void)now; }

// No interval is tracked yet, so there is nothing to roll over.
void accounting_run_housekeeping(time_t now) { (void)now; }

// Without listeners there are no connections to drain, so the wait would
// only delay the exit: leave at once, as a second interrupt would.
void hibernate_begin_shutdown(void) {
  log_notice(LD_GENERAL, "Interrupt: exiting cleanly.");
  vek_shutdown_event_loop_and_exit(0);
}

// With nothing accounted there is no quota to run out of: always awake.
void consider_hibernation(time_t) {}

bool we_are_hibernating(void) { return false; }

int accounting_record_bandwidth_usage(time_t, or_state_t *) { return 0; }

void accounting_free_all(void) {}

bool we_are_fully_hibernating(void) { return false; }

void accounting_add_bytes(size_t, size_t, int) {}
