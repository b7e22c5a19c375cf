/*
 * Subtracts clock readings in signed 64-bit arithmetic, with INT64_MAX as the answer for a
 * difference that cannot be given. The timeval differences first check both microsecond fields,
 * then take the whole seconds, and scale those only after a range test has shown that the result
 * fits. Rounding to milliseconds adds half a unit before an integer division.
 */
#include "lib/time/tvdiff.h"

#include "lib/log/log.h"

namespace {

constexpr long USEC_PER_SEC = 1000000;

// end - start in seconds, or INT64_MAX when that cannot be represented.
int64_t tv_secdiff(const struct timeval *start, const struct timeval *end) {
  int64_t d;
  // Overflow in either direction gives INT64_MAX, which the callers' upper range tests then
  // reject.
  if (__builtin_sub_overflow(int64_t(end->tv_sec), int64_t(start->tv_sec), &d))
    return INT64_MAX;
  return d;
}

// Checks both microsecond fields; unit is "microsecond" or "millisecond".
bool tv_usec_fields_ok(const struct timeval *start, const struct timeval *end,
                       const char *unit) {
  if (start->tv_usec > USEC_PER_SEC || start->tv_usec < 0) {
    log_warn(LD_GENERAL,
             "comparing times on %s detail with bad start tv_usec: "
             "%ld microseconds",
             unit, long(start->tv_usec));
    return false;
  }
  if (end->tv_usec > USEC_PER_SEC || end->tv_usec < 0) {
    log_warn(LD_GENERAL,
             "comparing times on %s detail with bad end tv_usec: "
             "%ld microseconds",
             unit, long(end->tv_usec));
    return false;
  }
  return true;
}

void log_too_far_apart(const char *unit, int64_t secdiff) {
  log_warn(LD_GENERAL, "comparing times on %s detail too far apart: %ld seconds",
           unit, long(secdiff));
}

}  // namespace

int64_t tv_udiff(const struct timeval *start, const struct timeval *end) {
  if (!tv_usec_fields_ok(start, end, "microsecond"))
    return INT64_MAX;
  const int64_t secdiff = tv_secdiff(start, end);
  constexpr int64_t limit = INT64_MAX / USEC_PER_SEC;
  // Keeping secdiff strictly inside the limit leaves room for a microsecond part of up to 1000000
  // either way.
  if (secdiff >= limit || secdiff <= -limit) {
    log_too_far_apart("microsecond", secdiff);
    return INT64_MAX;
  }
  return secdiff * USEC_PER_SEC + (end->tv_usec - start->tv_usec);
}

int64_t tv_mdiff(const struct timeval *start, const struct timeval *end) {
  if (!tv_usec_fields_ok(start, end, "millisecond"))
    return INT64_MAX;
  const int64_t secdiff = tv_secdiff(start, end);
  // The upper bound is one lower because the quotient below can reach (1000000 + 1000500) / 1000 =
  // 2000 before 1000 is taken off.
  if (secdiff >= INT64_MAX / 1000 - 1 || secdiff <= -(INT64_MAX / 1000)) {
    log_too_far_apart("millisecond", secdiff);
    return INT64_MAX;
  }
  // Adding a full second before dividing keeps the quotient's operand
  // positive, so that halves round up on both sides of zero.
  return secdiff * 1000 + (end->tv_usec - start->tv_usec + 1000500) / 1000 -
         1000;
}

int64_t tv_to_msec(const struct timeval *tv) {
  // 1500 microseconds give 2000 / 1000 = 2, while 1499 give 1999 / 1000 = 1.
  return int64_t(tv->tv_sec) * 1000 + (tv->tv_usec + 500) / 1000;
}

int64_t time_diff(time_t t1, time_t t2) {
  int64_t d;
  if (t1 > t2 || __builtin_sub_overflow(int64_t(t2), int64_t(t1), &d))
    return INT64_MAX;
  return d;
}
