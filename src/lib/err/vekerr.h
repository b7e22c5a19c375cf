// The signal-safe error writer and the raw assertion: the lowest failure
// path of the daemon, usable from the allocator, the logger, the locks and
// signal handlers. Nothing here allocates memory or takes a lock of the
// logger; output goes with plain write() calls to a small set of error
// descriptors (stderr until the logger registers its own).
// Any thread, and signal handlers, may call the writer and the raw
// assertion; only the logger's configuration path changes the descriptor set.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the time header, then MSG and every further string piece up to the
// terminating nullptr, to each error descriptor. A null MSG writes nothing.
void vek_log_err_sigsafe(const char *msg, ...) __attribute__((sentinel));

// Writes TEXT alone (no header) to each error descriptor.
void vek_log_err_sigsafe_plain(const char *text);

// Stores a pointer to the descriptor array in *out and returns the count.
int vek_log_get_sigsafe_err_fds(const int **out);
// Replaces the set with the first min(n, 8) descriptors of FDS; a null FDS
// or an N below 1 leaves the set empty.
void vek_log_set_sigsafe_err_fds(const int *fds, int n);
// The set becomes {2}.
void vek_log_reset_sigsafe_err_fds(void);
// fsync() on every descriptor of the set.
void vek_log_flush_sigsafe_err_fds(void);
// Time granularity of the writer's header, in milliseconds (initially 1000).
void vek_log_sigsafe_err_set_granularity(int ms);

// Write the decimal (hex: upper-case) digits of X and a NUL into BUF;
// return the digit count, or 0 when BUF is null or not longer than it.
int format_dec_number_sigsafe(uint64_t x, char *buf, int buf_len);
int format_hex_number_sigsafe(uint64_t x, char *buf, int buf_len);

// Writes the raw assertion report (header, the failed EXPR at FILE:LINE,
// the optional MSG, and the stack). The caller then calls vek_raw_abort_.
void vek_raw_assertion_failed_msg_(const char *file, int line,
                                   const char *expr, const char *msg);
// Flushes the error descriptors and aborts.
[[noreturn]] void vek_raw_abort_(void);

// Source file name as logs report it: the path below "src/" when the
// compiler gave a longer one (a pointer into PATH). For names handed over
// at run time, such as a caller's source location.
constexpr const char *vek_short_file(const char *path) {
  const char *best = path;
  for (const char *p = path; *p; ++p) {
    if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/')
      best = p + 4;
  }
  return best;
}
// The same computed at compile time, so that the assertions on hot paths
// cost nothing while they pass.
consteval const char *vek_short_file_(const char *path) {
  return vek_short_file(path);
}
#define VEK_SHORT_FILE_ (::vek_short_file_(__FILE__))

// Raw assertion: for code that must not use the logger.
#define raw_assert(cond)                                                    \
  do {                                                                      \
    if (__builtin_expect(!(cond), 0)) {                                     \
      vek_raw_assertion_failed_msg_(VEK_SHORT_FILE_, __LINE__, #cond,       \
                                    nullptr);                               \
      vek_raw_abort_();                                                     \
    }                                                                       \
  } while (0)

// Unconditional raw failure with expression "0" and message MSG.
#define raw_assert_unreached_msg(msg)                                       \
  do {                                                                      \
    vek_raw_assertion_failed_msg_(VEK_SHORT_FILE_, __LINE__, "0", (msg));   \
    vek_raw_abort_();                                                       \
  } while (0)
