// The Log options (Log, LogTimeGranularity, LogMessageDomains,
// TruncateLogFile, SyslogIdentityTag, RunAsDaemon) turned into the
// logger's destinations (lib/log/log.h). A Log value is a set of
// severities followed by nothing (standard output), "stdout", "stderr",
// "syslog", "android" (a syslog), or "file" and a file name.
// Main thread only.
#pragma once

struct or_options_t;

// Checks the Log options of OPTIONS and, unless VALIDATE_ONLY, adds their
// destinations (the caller brackets this with mark_logs_temp and
// close_temp_logs / rollback_log_changes). A file is truncated under
// TruncateLogFile only when its line is new since OLD_OPTIONS (may be
// null). Every line is tried; any failure (warned in LD_CONFIG) makes the
// result -1, else 0.
int options_init_logs(const or_options_t *old_options,
                      const or_options_t *options, int validate_only);

// The quiet level of the command line: 0 normal, 1 warnings only, 2 no
// default log. Start-up records it before the options are read; it decides
// the default log when no Log line is given.
void set_quiet_level(int level);
int get_quiet_level(void);
// Adds the default log (standard output) for quiet level LEVEL: from warn
// up for 1, none for 2, from notice up otherwise.
void add_default_log_for_quiet_level(int level);
// The same on standard error: a one-shot command's standard output is its
// answer alone.
void add_default_log_for_quiet_level_on_stderr(int level);
