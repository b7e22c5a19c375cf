// Signal-safe writer and raw assertion. Only write(), fsync(), time() and
// the backtrace calls are used: these paths may run inside a signal handler
// or while another thread holds the logger's lock.
#include "lib/err/vekerr.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/err/backtrace.h"

namespace {

constexpr int kMaxSigsafeFds = 8;
int sigsafe_fds[kMaxSigsafeFds] = {STDERR_FILENO};
int n_sigsafe_fds = 1;
int sigsafe_granularity_ms = 1000;

// The line that opens every report: newline, 60 '=' and " T=".
constexpr char kHeader[] =
    "\n============================================================ T=";
static_assert(sizeof(kHeader) - 1 == 64);

void write_all_ignoring_errors(int fd, const char *s, size_t n) {
  while (n > 0) {
    ssize_t r = write(fd, s, n);
    if (r <= 0)
      return;  // Nothing useful can be done about a failing error channel.
    s += r;
    n -= size_t(r);
  }
}

void write_str(int fd, const char *s) {
  write_all_ignoring_errors(fd, s, strlen(s));
}

// Formats X in BASE (10 or 16) into BUF; see format_dec_number_sigsafe.
int format_number_sigsafe(uint64_t x, char *buf, int buf_len, unsigned base) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  int len = 1;
  for (uint64_t t = x / base; t; t /= base)
    ++len;
  if (!buf || len >= buf_len)
    return 0;
  buf[len] = '\0';
  for (int i = len - 1; i >= 0; --i) {
    buf[i] = kDigits[x % base];
    x /= base;
  }
  return len;
}

// " 1700000000" or "-5": a sign character, then the decimal digits.
void format_time_sigsafe(char *buf, int buf_len) {
  time_t now = time(nullptr);
  if (sigsafe_granularity_ms >= 2000) {
    time_t step = sigsafe_granularity_ms / 1000;
    now -= now % step;
  }
  buf[0] = now < 0 ? '-' : ' ';
  uint64_t magnitude = now < 0 ? 0 - uint64_t(now) : uint64_t(now);
  format_dec_number_sigsafe(magnitude, buf + 1, buf_len - 1);
}

}  // namespace

int format_dec_number_sigsafe(uint64_t x, char *buf, int buf_len) {
  return format_number_sigsafe(x, buf, buf_len, 10);
}

int format_hex_number_sigsafe(uint64_t x, char *buf, int buf_len) {
  return format_number_sigsafe(x, buf, buf_len, 16);
}

void vek_log_err_sigsafe(const char *msg, ...) {
  if (!msg)
    return;
  char timebuf[33];
  format_time_sigsafe(timebuf, sizeof(timebuf));
  for (int i = 0; i < n_sigsafe_fds; ++i) {
    int fd = sigsafe_fds[i];
    write_all_ignoring_errors(fd, kHeader, sizeof(kHeader) - 1);
    write_str(fd, timebuf);
    write_str(fd, "\n");
    write_str(fd, msg);
    va_list ap;
    va_start(ap, msg);
    while (const char *piece = va_arg(ap, const char *))
      write_str(fd, piece);
    va_end(ap);
  }
}

void vek_log_err_sigsafe_plain(const char *text) {
  for (int i = 0; i < n_sigsafe_fds; ++i)
    write_str(sigsafe_fds[i], text);
}

int vek_log_get_sigsafe_err_fds(const int **out) {
  *out = sigsafe_fds;
  return n_sigsafe_fds;
}

void vek_log_set_sigsafe_err_fds(const int *fds, int n) {
  if (!fds || n < 1) {
    n_sigsafe_fds = 0;
    return;
  }
  if (n > kMaxSigsafeFds)
    n = kMaxSigsafeFds;
  // Shrink first so that a crashing reader never sees stale slots counted.
  n_sigsafe_fds = 0;
  memcpy(sigsafe_fds, fds, sizeof(int) * size_t(n));
  n_sigsafe_fds = n;
}

void vek_log_reset_sigsafe_err_fds(void) {
  int fds[] = {STDERR_FILENO};
  vek_log_set_sigsafe_err_fds(fds, 1);
}

void vek_log_flush_sigsafe_err_fds(void) {
  for (int i = 0; i < n_sigsafe_fds; ++i)
    (void)fsync(sigsafe_fds[i]);
}

void vek_log_sigsafe_err_set_granularity(int ms) {
  sigsafe_granularity_ms = ms;
}

void vek_raw_assertion_failed_msg_(const char *file, int line,
                                   const char *expr, const char *msg) {
  char linebuf[16];
  format_dec_number_sigsafe(uint64_t(unsigned(line)), linebuf,
                            sizeof(linebuf));
  vek_log_err_sigsafe("INTERNAL ERROR: Raw assertion failed in ",
                      get_vek_backtrace_version(), " at ", file, ":", linebuf,
                      ": ", expr, "\n", nullptr);
  if (msg) {
    vek_log_err_sigsafe_plain(msg);
    vek_log_err_sigsafe_plain("\n");
  }
  dump_stack_symbols_to_error_fds();
  vek_log_err_sigsafe_plain("\n");
}

void vek_raw_abort_(void) {
  vek_log_flush_sigsafe_err_fds();
  abort();
}
