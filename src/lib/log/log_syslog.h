// The logger's calls into the system log. Kept apart because <syslog.h>
// defines the severity names as macros, which clash with ours; the numbers
// are the same. Called under the log lock.
#pragma once

// Opens the system log for the daemon with IDENT, which must stay valid
// while the log is open.
void log_syslog_open(const char *ident);
// Writes MSG at PRIORITY (LOG_ERR .. LOG_DEBUG).
void log_syslog_write(int priority, const char *msg);
void log_syslog_close(void);
