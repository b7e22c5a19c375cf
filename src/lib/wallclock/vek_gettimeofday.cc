/*
 * Reads the platform's wall clock, ending the process should that fail.
 */
#include "lib/wallclock/vek_gettimeofday.h"

#include "lib/err/util_bug.h"

void vek_gettimeofday(struct timeval *timeval) {
  if (gettimeofday(timeval, nullptr) < 0) {
    raw_assert_unreached_msg("gettimeofday failed");
  }
}
