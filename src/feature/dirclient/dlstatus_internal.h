// Inside dlstatus.cc, for tests: the steps with names of their own and the
// wall clock the initial delay is added to.
#pragma once

#include <ctime>

#include "feature/dirclient/download_status_st.h"

// The wall clock read by resets; tests install a controllable one.
extern time_t (*dlstatus_wallclock)(void);

// The initial delay of DLS under the current options.
int find_dl_min_delay(const download_status_t *dls);
// Advances the backoff to the driving counter; the delay.
int download_status_schedule_get_delay(download_status_t *dls, int min_delay,
                                       time_t now);
// One backoff step from DELAY with floor MIN_DELAY.
int next_random_exponential_delay(int delay, int min_delay);
