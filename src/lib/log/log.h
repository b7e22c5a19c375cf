// The logger: printf-style messages with a severity (LOG_ERR .. LOG_DEBUG)
// and a set of domains (LD_*), delivered to every destination whose mask
// for that severity shares a bit with the domains: files, standard output
// or error, syslog, and in-process callbacks.
//
// Call forms (they pass the calling function's name):
//   log_warn(LD_NET, "Connection to %s failed", escaped(addr));
//   log_fn(severity, LD_CIRC, "...", ...);
//   static ratelim_t lim = ratelim_init(600);
//   log_fn_ratelim(&lim, LOG_WARN, LD_PROTOCOL, "...", ...);
// log_debug evaluates its arguments only when some destination wants debug.
// Untrusted text goes into a line through escaped() (lib/log/escape.h).
//
// A line reads "Mon DD HH:MM:SS.mmm [severity] " in local time, then with
// domain logging "{DOMAIN,...} ", then "function: " at info and debug and
// for every message in LD_BUG (unless LD_NO_FUNC_NAME), then "Bug: " when
// the domain is exactly LD_BUG, the message, an optional rate-limit note,
// " (on Vek <version> )" when the domain is exactly LD_BUG, and a newline.
//
// Threads: any thread may log. One recursive lock guards all delivery and
// the destination list; callbacks run under it and may log again (with
// LD_DEFER_CB such messages are deferred rather than re-entering the
// callbacks). Configuration calls (adding and removing destinations) are
// made by the main thread. Every call except logs_flush_sigsafe and
// truncate_logs requires init_logging first (a raw assertion otherwise).
#pragma once

#include <atomic>
#include <cstdarg>

#include "lib/err/log_levels.h"
#include "lib/log/ratelim.h"

struct smartlist_t;

// One domain mask per severity, indexed by severity - LOG_ERR (err first).
struct log_severity_list_t {
  log_domain_mask_t masks[LOG_DEBUG - LOG_ERR + 1];
};
constexpr int severity_mask_idx(int severity) { return severity - LOG_ERR; }

// A callback destination: severity, domains, and the line without its time
// prefix (and without the domain prefix), newline included; borrowed for
// the call. Runs under the log lock.
using log_callback_t = void (*)(int severity, log_domain_mask_t domain,
                                const char *msg);

// The least severe level any destination accepts (a larger number is less
// severe). Call sites read it without the lock; the logger writes it under
// the lock.
extern std::atomic<int> log_global_min_severity_;

// Logging calls.
// Logs FORMAT at SEVERITY in DOMAIN from function FUNCNAME. A message in
// LD_BUG at warn or any less severe level also counts one bug (the bug
// report's own line), whatever the filter says.
void log_fn_(int severity, log_domain_mask_t domain, const char *funcname,
             const char *format, ...) __attribute__((format(printf, 4, 5)));
// The same without a function name and without counting bugs. DOMAIN may
// hold only domain and flag bits.
void vek_log(int severity, log_domain_mask_t domain, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// log_fn_ through the rate limiter LIM: suppressed messages are dropped, and
// a let-through message carries the limiter's note.
void log_fn_ratelim_(ratelim_t *lim, int severity, log_domain_mask_t domain,
                     const char *funcname, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Logs TEXT as it is (through "%s").
void vek_log_string(int severity, log_domain_mask_t domain,
                    const char *funcname, const char *text);
// 1 when a message at SEVERITY would reach some destination's level.
int log_message_is_interesting(int severity);

#define log_fn(severity, domain, ...) \
  log_fn_((severity), (domain), __func__, __VA_ARGS__)
#define log_fn_ratelim(lim, severity, domain, ...) \
  log_fn_ratelim_((lim), (severity), (domain), __func__, __VA_ARGS__)
#define log_err(domain, ...) log_fn_(LOG_ERR, (domain), __func__, __VA_ARGS__)
#define log_warn(domain, ...) \
  log_fn_(LOG_WARN, (domain), __func__, __VA_ARGS__)
#define log_notice(domain, ...) \
  log_fn_(LOG_NOTICE, (domain), __func__, __VA_ARGS__)
#define log_info(domain, ...) \
  log_fn_(LOG_INFO, (domain), __func__, __VA_ARGS__)
#define log_debug(domain, ...)                                        \
  do {                                                                \
    if (__builtin_expect(log_global_min_severity_.load(               \
                             std::memory_order_relaxed) >= LOG_DEBUG, \
                         0))                                          \
      log_fn_(LOG_DEBUG, (domain), __func__, __VA_ARGS__);            \
  } while (0)

// Destinations. Each returns after updating log_global_min_severity_.
// Writes to FD, which the logger does not own (standard output or error);
// LABEL names it ("<stdout>", "<stderr>").
void add_stream_log(const log_severity_list_t *severity, const char *label,
                    int fd);
// Writes to FD, opened on FILENAME; the logger owns FD from now on. Seeks
// to the end and writes the opening header line. Returns -1 (FD closed)
// when FD is negative or the seek fails, else 0 (also when the header write
// fails, which removes the destination again).
int add_file_log(const log_severity_list_t *severity, const char *filename,
                 int fd);
// Syslog with identity "Vek" or "Vek-<tag>" (TAG may be NULL). Returns 0.
int add_syslog_log(const log_severity_list_t *severity, const char *tag);
// Calls CB with every matching message. Returns 0.
int add_callback_log(const log_severity_list_t *severity, log_callback_t cb);
// "<default>" on standard output: all domains from MIN_SEVERITY up to err.
void add_default_log(int min_severity);
// The same on the open descriptor FD, which the destination does not own.
void add_default_log_to(int min_severity, int fd);
// Every destination with callback CB takes all domains from LEVEL_MIN (least
// severe) up to LEVEL_MAX.
void change_callback_log_severity(int level_min, int level_max,
                                  log_callback_t cb);

// Severity lists and level names.
// Fills OUT with all domains for every severity from LEVEL_MAX (the more
// severe end) to LEVEL_MIN, and nothing for the others.
void set_log_severity_config(int level_min, int level_max,
                             log_severity_list_t *out);
// Parses the severity part of a Log line ("[net,~dir]info-err notice ...")
// from *CFG into OUT, leaving *CFG at the destination word ("file",
// "stderr", "stdout", "syslog") or the end. Returns 0, or -1 (OUT partly
// filled; discard it).
int parse_log_severity_config(const char **cfg, log_severity_list_t *out);
// "err".."debug" (any case) to LOG_ERR..LOG_DEBUG; -1 for anything else.
int parse_log_level(const char *level);
// The name of LOG_ERR..LOG_DEBUG.
const char *log_level_to_string(int level);

// Level bookkeeping and bulk changes.
// Recomputes the least severe level any destination accepts.
int get_min_log_level(void);
// Every destination takes every domain at every level.
void switch_logs_debug(void);
// Truncates the file behind every destination with a descriptor (used when
// the process starts over its logs). Takes no lock.
void truncate_logs(void);

// Transactional reconfiguration: mark the current destinations temporary,
// add the new ones, then either close_temp_logs (keep the new ones) or
// rollback_log_changes (keep the old ones).
void mark_logs_temp(void);
void close_temp_logs(void);
void rollback_log_changes(void);

// Line options.
void logs_set_domain_logging(int enabled);  // "{DOMAIN,...} " prefix
// Name used in the header line of new log files; NULL restores the default.
void log_set_application_name(const char *name);
// Timestamp granularity of lines and of the signal-safe error writer.
void set_log_time_granularity(int granularity_msec);

// Deferred callback delivery (messages in LD_DEFER_CB). HOOK is called,
// under the lock, when the deferred list gains its first message; the main
// loop then calls flush_pending_log_callbacks.
using pending_callback_callback = void (*)(void);
void logs_set_pending_callback_callback(pending_callback_callback hook);
void flush_pending_log_callbacks(void);

// Start-up: messages logged before the configured destinations exist are
// queued and replayed once by this call, which also ends queueing.
void flush_log_messages_from_startup(void);

// Appends a new copy of the label of every file and stream destination
// (not temporary, syslog or callback ones) to OUT, which must not be NULL.
void vek_log_get_logfile_names(smartlist_t *out);
// Recomputes the error descriptors of the signal-safe writer from the
// destinations that take err in GENERAL or BUG.
void vek_log_update_sigsafe_err_fds(void);

// Lifecycle.
// Makes logging usable (the first call creates the lock and resets the bug
// counter, and routes bug reports and fatal assertions through the
// logger). Unless DISABLE_STARTUP_QUEUE, messages are queued for
// flush_log_messages_from_startup.
void init_logging(int disable_startup_queue);
// Closes and frees every destination and queue; later messages go nowhere.
void logs_free_all(void);
// Crash path: syncs the owned log files to disk and detaches every
// destination, taking no lock and freeing nothing.
void logs_flush_sigsafe(void);
