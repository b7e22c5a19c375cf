// Fatal assertions, non-fatal bug reports and the bug counter.
#include "lib/err/util_bug.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Turns failed checks into reports, each in two steps: a one-line summary through the installed
// log function, then a longer text handed to log_backtrace_impl with the installed vek_log. Both
// functions are reached through atomic pointers that start at local fallbacks writing to the error
// descriptors, so checks can report before a logger exists. An atomic counter shared by all
// threads tallies bug events.
std::atomic<uint64_t> bug_count{0};

// printf into a std::string (this module sits below the daemon's own
// formatting helpers).
std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  // The measuring pass consumes its argument list, so it runs on a copy and leaves AP intact for
  // the real pass.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  // Negative means a formatting error, zero an empty result; both give an empty string.
  if (n <= 0)
    return std::string();
  std::string out(size_t(n), '\0');
  // For "%d" with 42, n is 2: the size passed is 3, and the NUL lands on the string's own
  // terminator.
  vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

// The optional message of a report: empty when FMT is null.
std::string format_message(const char *fmt, va_list ap) {
  return fmt ? vformat(fmt, ap) : std::string();
}

__attribute__((format(printf, 1, 2))) std::string format(const char *fmt,
                                                         ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vformat(fmt, ap);
  va_end(ap);
  return out;
}

// Counts like the logger does: every BUG-domain line at warn or less severe.
void count_like_logger(int severity, log_domain_mask_t domain) {
  // Smaller numbers are more severe, so LOG_WARN (4) counts but LOG_ERR (3), the level of fatal
  // assertions, does not.
  if ((domain & LD_BUG) && severity >= LOG_WARN)
    vek_bug_increment_count_();
}

// Until the logger is installed, reports open with the signal-safe header
// and their lines go straight to the error descriptors.
void sigsafe_log_fn(int severity, log_domain_mask_t domain,
                    const char *funcname, const char *fmt, ...) {
  count_like_logger(severity, domain);
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  vek_log_err_sigsafe(funcname, ": ", line.c_str(), "\n", nullptr);
}

void sigsafe_vek_log(int, log_domain_mask_t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vformat(fmt, ap);
  va_end(ap);
  line += '\n';
  vek_log_err_sigsafe_plain(line.c_str());
}

void no_flush(void) {}

// These pointers are never null: vek_err_set_log_functions replaces null with the fallback, so
// callers load and call without a check.
std::atomic<log_fn_function_t> installed_log_fn{sigsafe_log_fn};
std::atomic<vek_log_function_t> installed_vek_log{sigsafe_vek_log};
std::atomic<void (*)(void)> installed_flush{no_flush};

}  // namespace

void vek_err_set_log_functions(log_fn_function_t log_fn,
                               vek_log_function_t log,
                               void (*flush_sigsafe)(void)) {
  installed_log_fn = log_fn ? log_fn : sigsafe_log_fn;
  installed_vek_log = log ? log : sigsafe_vek_log;
  installed_flush = flush_sigsafe ? flush_sigsafe : no_flush;
}

// Only reports and returns; the assertion macros call vek_abort_ next. With a null FMT the message
// is empty and the report ends after "file:line: ".
void vek_assertion_failed_(const char *file, unsigned line, const char *func,
                           const char *expr, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = format_message(fmt, ap);
  va_end(ap);
  installed_log_fn.load()(LOG_ERR, LD_BUG, "vek_assertion_failed_",
                          "%s:%u: %s: Assertion %s failed; aborting.", file,
                          line, func, expr);
  std::string report = format("Assertion %s failed in %s at %s:%u: %s", expr,
                              func, file, line, msg.c_str());
  log_backtrace_impl(LOG_ERR, LD_BUG, report.c_str(), installed_vek_log);
}

void vek_abort_(void) {
  // abort() runs no destructors or exit handlers, so the flush must come first; vek_raw_abort_
  // then syncs the error descriptors.
  installed_flush.load()();
  vek_raw_abort_();
}

void vek_bug_occurred_(const char *file, unsigned line, const char *func,
                       const char *expr, int once, const char *fmt, ...) {
  const char *once_str =
      once ? " (Future instances of this warning will be silenced.)" : "";
  // Once-only sites were already counted by vek_bug_once_, which also counts the repeats that
  // never get here.
  if (!once)
    vek_bug_increment_count_();
  log_fn_function_t log_fn = installed_log_fn;
  std::string report;
  if (expr) {
    log_fn(LOG_WARN, LD_BUG, "vek_bug_occurred_",
           "%s:%u: %s: Non-fatal assertion %s failed.%s", file, line, func,
           expr, once_str);
    va_list ap;
    va_start(ap, fmt);
    std::string msg = format_message(fmt, ap);
    va_end(ap);
    report = format("Non-fatal assertion %s failed in %s at %s:%u%s%s", expr,
                    func, file, line, fmt ? " : " : "", msg.c_str());
  } else {
    log_fn(LOG_WARN, LD_BUG, "vek_bug_occurred_",
           "%s:%u: %s: This line should not have been reached.%s", file, line,
           func, once_str);
    report = format("Line unexpectedly reached at %s at %s:%u", func, file,
                    line);
  }
  log_backtrace_impl(LOG_WARN, LD_BUG, report.c_str(), installed_vek_log);
}

void vek_bug_init_counter(void) { bug_count = 0; }

void vek_bug_increment_count_(void) {
  // Relaxed order is enough: the add is still atomic, and no other data is published through the
  // counter.
  bug_count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t vek_bug_get_count(void) {
  return bug_count.load(std::memory_order_relaxed);
}
