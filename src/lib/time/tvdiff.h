// Differences of wall-clock readings (timevals, time_t). Reentrant.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

// end minus start in microseconds / in milliseconds (rounded to the nearest,
// halves up). A microsecond field outside 0..1000000 or a difference too
// large for the unit logs a warning and gives INT64_MAX.
int64_t tv_udiff(const struct timeval *start, const struct timeval *end);
int64_t tv_mdiff(const struct timeval *start, const struct timeval *end);

// The timeval in milliseconds, microseconds rounded to the nearest.
int64_t tv_to_msec(const struct timeval *tv);

// t2 - t1 when t1 <= t2, else INT64_MAX.
int64_t time_diff(time_t t1, time_t t2);
