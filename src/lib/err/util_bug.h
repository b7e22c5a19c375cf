// Fatal assertions and non-fatal bug reports, the two failure grades above
// the raw assertion (see vekerr.h).
//
// A fatal assertion logs at err in the BUG domain with a backtrace and
// aborts. A non-fatal bug report logs a warning in the BUG domain with a
// backtrace, counts the event, and lets the caller continue on a safe path:
//
//   if (BUG(ptr == nullptr)) return -1;
//   IF_BUG_ONCE(n > limit) { n = limit; }
//
// Reports go through log functions that the logger installs when it
// initialises (vek_err_set_log_functions); before that they are written to
// the error descriptors by the signal-safe writer. Any thread may call
// everything here; the bug counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/err/backtrace.h"
#include "lib/err/log_levels.h"
#include "lib/err/vekerr.h"

// The shape of log_fn_(): severity, domains, function name, printf format.
using log_fn_function_t = void (*)(int severity, log_domain_mask_t domain,
                                   const char *funcname, const char *format,
                                   ...);

// Installs the logger's log_fn_, vek_log and logs_flush_sigsafe for the
// reports of this module. Null arguments restore the signal-safe fallback.
void vek_err_set_log_functions(log_fn_function_t log_fn,
                               vek_log_function_t log,
                               void (*flush_sigsafe)(void));

// Logs the fatal report for EXPR at FILE:LINE in FUNC with an optional
// printf message FMT. The call site aborts afterwards (vek_abort_).
void vek_assertion_failed_(const char *file, unsigned line, const char *func,
                           const char *expr, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Flushes the log files and the error descriptors, then aborts.
[[noreturn]] void vek_abort_(void);

// Logs a non-fatal report. EXPR is the bad condition's text wrapped in
// "!(...)", or null for a line that should not have been reached; ONCE is 1
// for once-only sites (which count the event themselves).
void vek_bug_occurred_(const char *file, unsigned line, const char *func,
                       const char *expr, int once, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

// The bug counter: reset (when logging is first initialised), count, read.
void vek_bug_init_counter(void);
void vek_bug_increment_count_(void);
uint64_t vek_bug_get_count(void);

// Body of the once-only forms: counts every occurrence, logs the first.
inline bool vek_bug_once_(bool bad, std::atomic<bool> &reported,
                          const char *file, unsigned line, const char *func,
                          const char *expr) {
  if (__builtin_expect(!bad, 1))
    return false;
  vek_bug_increment_count_();
  if (!reported.exchange(true, std::memory_order_relaxed))
    vek_bug_occurred_(file, line, func, expr, 1, nullptr);
  return true;
}

// Body of BUG(): reports when BAD holds and returns BAD.
inline bool vek_bug_check_(bool bad, const char *file, unsigned line,
                           const char *func, const char *expr) {
  if (__builtin_expect(bad, 0))
    vek_bug_occurred_(file, line, func, expr, 0, nullptr);
  return bad;
}

// The flag of one once-only site: each expansion has its own lambda type
// and therefore its own static.
#define VEK_BUG_SITE_FLAG_                                                  \
  ([]() -> std::atomic<bool> & {                                            \
    static std::atomic<bool> reported{false};                               \
    return reported;                                                        \
  }())

// Fatal assertion: aborts when COND is false.
#define vek_assert(cond)                                                    \
  do {                                                                      \
    if (__builtin_expect(!(cond), 0)) {                                     \
      vek_assertion_failed_(VEK_SHORT_FILE_, __LINE__, __func__, #cond,     \
                            nullptr);                                       \
      vek_abort_();                                                         \
    }                                                                       \
  } while (0)

// Fatal assertion with a printf message.
#define vek_assertf(cond, fmt, ...)                                         \
  do {                                                                      \
    if (__builtin_expect(!(cond), 0)) {                                     \
      vek_assertion_failed_(VEK_SHORT_FILE_, __LINE__, __func__, #cond,     \
                            fmt, ##__VA_ARGS__);                            \
      vek_abort_();                                                         \
    }                                                                       \
  } while (0)

// Fatal: this line must never run.
#define vek_assert_unreached()                                              \
  do {                                                                      \
    vek_assertion_failed_(VEK_SHORT_FILE_, __LINE__, __func__,              \
                          "line should be unreached", nullptr);             \
    vek_abort_();                                                           \
  } while (0)

// Non-fatal: reports when COND is false and continues.
#define vek_assert_nonfatal(cond)                                           \
  ((void)vek_bug_check_(!(cond), VEK_SHORT_FILE_, __LINE__, __func__,       \
                        "!(" #cond ")"))

// Non-fatal with a printf message.
#define vek_assertf_nonfatal(cond, fmt, ...)                                \
  do {                                                                      \
    if (__builtin_expect(!(cond), 0))                                       \
      vek_bug_occurred_(VEK_SHORT_FILE_, __LINE__, __func__,                \
                        "!(" #cond ")", 0, fmt, ##__VA_ARGS__);             \
  } while (0)

// Non-fatal: reports that this line should not have been reached.
#define vek_assert_nonfatal_unreached()                                     \
  vek_bug_occurred_(VEK_SHORT_FILE_, __LINE__, __func__, nullptr, 0, nullptr)

// Non-fatal, logged once per site (every occurrence is counted).
#define vek_assert_nonfatal_once(cond)                                      \
  ((void)vek_bug_once_(!(cond), VEK_BUG_SITE_FLAG_, VEK_SHORT_FILE_,        \
                       __LINE__, __func__, "!(" #cond ")"))

// True when the bad condition COND holds; reports it.
#define BUG(cond)                                                           \
  (vek_bug_check_(!!(cond), VEK_SHORT_FILE_, __LINE__, __func__,            \
                  "!(" #cond ")"))

// `IF_BUG_ONCE(cond) { recover; }`: the block runs whenever COND holds; the
// report is logged the first time only.
#define IF_BUG_ONCE(cond)                                                   \
  if (vek_bug_once_(!!(cond), VEK_BUG_SITE_FLAG_, VEK_SHORT_FILE_,          \
                    __LINE__, __func__, "!(" #cond ")"))
