// The approximate time: the wall clock in whole seconds, cached once per
// turn of the main loop so that the many callers that need only second
// resolution do not read the clock. The main thread writes it
// (update_approx_time); any thread may read it without a lock.
#pragma once

#include <ctime>

// The cached time (seconds since the epoch); 0 before the wallclock
// subsystem has started.
time_t approx_time(void);

// Stores now as the approximate time. Main thread only.
void update_approx_time(time_t now);
