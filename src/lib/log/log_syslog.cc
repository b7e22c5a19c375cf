// Only this file sees <syslog.h>; see log_syslog.h.
#include "lib/log/log_syslog.h"

#include <syslog.h>

// Thin wrappers over syslog; severities pass through unconverted, so the build stops if the system
// numbers them differently.
static_assert(LOG_ERR == 3 && LOG_WARNING == 4 && LOG_NOTICE == 5 &&
              LOG_INFO == 6 && LOG_DEBUG == 7);

void log_syslog_open(const char *ident) {
  openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void log_syslog_write(int priority, const char *msg) {
  // The fixed format keeps percent signs in MSG literal.
  syslog(priority, "%s", msg);
}

void log_syslog_close(void) { closelog(); }
