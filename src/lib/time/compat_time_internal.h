// Inside the monotonic clocks: the clock reader, replaceable so that tests
// can make the coarse clock fail, and a reset that lets them initialise the
// clocks again. Tests only; the daemon never calls these.
#pragma once

#include <ctime>

// The shape of clock_gettime: 0, or -1 with errno set.
using monotime_clock_reader_t = int (*)(clockid_t clock, struct timespec *ts);

// Replaces the clock reader (nullptr restores clock_gettime).
void monotime_set_clock_reader_for_testing(monotime_clock_reader_t reader);
// Forgets the initialisation and the coarse fallback.
void monotime_reset_for_testing(void);
