/*
 * Checks the Log options and turns them into destinations of the logger. options_init_logs settles
 * the time granularity first, then passes each Log line to init_log_line, which splits off the
 * severities and picks a file, a standard stream or the syslog. The same path serves validation,
 * where syntax is checked but no destination is added and no file opened. The quiet level is kept
 * here from start-up and matters only when no Log line is given.
 */
#include "app/config/config_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include "app/config/or_options_st.h"
#include "app/config/config_words.h"
#include "lib/encoding/confline.h"
#include "lib/fs/files.h"
#include "lib/fs/path.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"

namespace {

int quiet_level = 0;

// A divisor or a multiple of one second near GRANULARITY (milliseconds).
int round_log_granularity(int granularity) {
  // GRANULARITY must be positive, which the caller checks; zero would divide by zero here.
  if (1000 % granularity == 0 || granularity % 1000 == 0)
    return granularity;
  // Small values climb to the next divisor of 1000: 30 becomes 40. The loop ends at 40 at the
  // latest, because 40 divides 1000.
  if (granularity < 40) {
    do {
      ++granularity;
    } while (1000 % granularity != 0);
    return granularity;
  }
  // Larger values go by a count per second that divides 1000: 300 gives 3, which is lowered to 2,
  // so the result is 500. The count stops at 1 at the latest, which gives 1000.
  if (granularity < 1000) {
    int per_second = 1000 / granularity;
    while (1000 % per_second != 0)
      --per_second;
    return 1000 / per_second;
  }
  // Above one second the value goes up to the next whole second: 1500 becomes 2000.
  return 1000 * (granularity / 1000 + 1);
}

int options_init_log_granularity(const or_options_t *options,
                                 int validate_only) {
  const int asked = options->LogTimeGranularity;
  if (asked <= 0) {
    log_warn(LD_CONFIG, "Log time granularity '%d' has to be positive.",
             asked);
    return -1;
  }
  const int granularity = round_log_granularity(asked);
  if (granularity != asked)
    log_warn(LD_CONFIG,
             "Log time granularity '%d' has to be either a divisor or a "
             "multiple of 1 second. Changing to '%d'.",
             asked, granularity);
  if (!validate_only)
    set_log_time_granularity(granularity);
  return 0;
}

// Compares the whole value as text, so the same file with other severities counts as a new line
// and may be truncated.
bool line_was_configured(const or_options_t *old_options, const char *value) {
  for (const config_line_t *l = old_options->Log; l; l = l->next) {
    if (!strcmp(l->value, value))
      return true;
  }
  return false;
}

// "file NAME": opens (0640, close-on-exec) and adds the file. 0 or -1.
int add_file_destination(const log_severity_list_t *severity,
                         const char *name, bool truncate,
                         const char *value) {
  // No system call has set errno at this point, hence the fixed ENOENT in the message.
  string_ptr fname(expand_filename(name));
  if (!fname) {
    log_warn(LD_CONFIG, "Couldn't open file for 'Log %s': %s", value,
             strerror(ENOENT));
    return -1;
  }
  const int flags = O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND);
  const int fd = vek_open_cloexec(fname.get(), flags, 0640);
  if (fd < 0 || add_file_log(severity, fname.get(), fd) < 0) {
    log_warn(LD_CONFIG, "Couldn't open file for 'Log %s': %s", value,
             strerror(errno));
    return -1;
  }
  return 0;
}

// "stdout" / "stderr" (WHICH, lower case).
void add_std_destination(const log_severity_list_t *severity,
                         const or_options_t *options, const char *which) {
  const bool err = !strcmp(which, "stderr");
  // This is a warning, not a failure: the line is passed over and options_init_logs can still
  // return 0.
  if (options->RunAsDaemon) {
    log_warn(LD_CONFIG, "Can't log to %s with RunAsDaemon set; skipping stdout",
             which);
    return;
  }
  add_stream_log(severity, err ? "<stderr>" : "<stdout>",
                 err ? STDERR_FILENO : STDOUT_FILENO);
}

// The destination of one Log value. 0 or -1 (warned).
int init_log_line(const or_options_t *old_options,
                  const or_options_t *options, const char *value,
                  int validate_only) {
  log_severity_list_t severity{};
  const char *cfg = value;
  // The parse moves CFG past the severities, so what remains names the destination: "notice file
  // /x" leaves "file /x". VALUE keeps the full text for the messages and for line_was_configured.
  if (parse_log_severity_config(&cfg, &severity) < 0) {
    log_warn(LD_CONFIG, "Couldn't parse log levels in Log option 'Log %s'",
             value);
    return -1;
  }
  config_words_t words(cfg, nullptr, 2);
  // A line of severities alone goes to standard output.
  const char *kind = words.size() ? words[0] : "stdout";
  if (words.size() == 2) {
    if (strcasecmp(kind, "file")) {
      log_warn(LD_CONFIG, "Bad syntax on file Log option 'Log %s'", value);
      return -1;
    }
    // Validation stops before the file is touched, so a file that cannot be opened is found only
    // when the options take effect.
    if (validate_only)
      return 0;
    // An unchanged line is opened for appending, so a reload does not wipe what has been logged so
    // far. Without old options, as on the first load, every line counts as new.
    const bool truncate =
        options->TruncateLogFile &&
        (!old_options || !line_was_configured(old_options, value));
    return add_file_destination(&severity, words[1], truncate, value);
  }
  if (!strcasecmp(kind, "stdout") || !strcasecmp(kind, "stderr")) {
    // The word is matched in any case but passed on in lower case, because add_std_destination
    // compares it exactly.
    if (!validate_only)
      add_std_destination(&severity, options,
                          strcasecmp(kind, "stderr") ? "stdout" : "stderr");
    return 0;
  }
  // After the warning "android" goes on to the syslog call below; other words except "syslog" are
  // refused.
  if (!strcasecmp(kind, "android")) {
    log_warn(LD_CONFIG,
             "The android logging API is no longer supported; adding a "
             "syslog instead. The 'android' logging  type will no longer "
             "work in the future.");
  } else if (strcasecmp(kind, "syslog")) {
    log_warn(LD_CONFIG, "Bad syntax on file Log option 'Log %s'", value);
    return -1;
  }
  if (!validate_only)
    add_syslog_log(&severity, options->SyslogIdentityTag);
  return 0;
}

}  // namespace

int options_init_logs(const or_options_t *old_options,
                      const or_options_t *options, int validate_only) {
  if (options_init_log_granularity(options, validate_only) < 0)
    return -1;
  // A daemon without Log lines gets no default destination, since the default goes to standard
  // output.
  if (!validate_only && !options->RunAsDaemon && !options->Log)
    add_default_log_for_quiet_level(quiet_level);
  bool ok = true;
  // A bad line does not end the loop, so one run warns about all of them.
  for (const config_line_t *l = options->Log; l; l = l->next) {
    if (init_log_line(old_options, options, l->value, validate_only) < 0)
      ok = false;
  }
  // Left unchanged when a line failed, since the caller is then expected to roll the logs back.
  if (!validate_only && ok)
    logs_set_domain_logging(options->LogMessageDomains);
  return ok ? 0 : -1;
}

void set_quiet_level(int level) { quiet_level = level; }

int get_quiet_level(void) { return quiet_level; }

namespace {

// Both public variants come through here and differ only in the descriptor, so the meaning of the
// levels is kept in one place.
void add_default_log_for_quiet_level_to(int level, int fd) {
  if (level == 2)
    return;
  add_default_log_to(level == 1 ? LOG_WARN : LOG_NOTICE, fd);
}

}  // namespace

void add_default_log_for_quiet_level(int level) {
  add_default_log_for_quiet_level_to(level, STDOUT_FILENO);
}

void add_default_log_for_quiet_level_on_stderr(int level) {
  add_default_log_for_quiet_level_to(level, STDERR_FILENO);
}
