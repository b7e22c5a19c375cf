// Log messages as controller events. Without a control port nobody can
// subscribe to them, so the callback log takes errors only (the window for
// "no log event subscribed") and turns nothing into events.
#include "feature/control/control_logmsg.h"

#include "lib/log/log.h"

void control_initialize_event_queue(void) {}

void control_event_logmsg(int severity, log_domain_mask_t domain,
                          const char *msg) {
  (void)severity;
  (void)domain;
  (void)msg;
}

void control_event_logmsg_pending(void) {}

void control_adjust_event_log_severity(void) {
  change_callback_log_severity(LOG_ERR, LOG_ERR, control_event_logmsg);
}

void disable_control_logging(void) {}

void enable_control_logging(void) {}
