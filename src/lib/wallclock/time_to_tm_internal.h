// Inside the calendar conversions: the repair of a platform result, exposed
// so that tests can drive the failure path that the platform rarely takes.
#pragma once

#include <ctime>

// Repairs the outcome r (the platform's result for *timep, NULL on failure)
// into *resultbuf as described in time_to_tm.h; fn_name is "localtime" or
// "gmtime" for the error text. Returns resultbuf.
struct tm *correct_tm(const char *fn_name, const time_t *timep,
                      struct tm *resultbuf, const struct tm *r,
                      char **err_out);
