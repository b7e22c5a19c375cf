// The arithmetic of download_status_t (download_status_st.h): when a
// download may next be tried, by a randomized exponential backoff whose
// floor is an initial delay from the options. Owners ask and report;
// this module owns the record's rules. Main thread only.
#pragma once

#include <ctime>

#include "feature/dirclient/download_status_st.h"

// "No further attempt".
inline constexpr time_t TIME_MAX = INT64_MAX;

// Unless marked impossible: counters 0, next attempt at the current wall
// clock plus the initial delay, backoff restarted.
void download_status_reset(download_status_t *dls);
// Counts a failure (STATUS_CODE and DIR_SERVER are not consulted);
// ITEM, when given, names the download in a debug line. The next attempt
// time, or TIME_MAX on an attempt-driven schedule.
time_t download_status_increment_failure(download_status_t *dls,
                                         int status_code, const char *item,
                                         int dir_server, time_t now);
// Counts an attempt on an attempt-driven schedule; the next attempt time.
// On a failure-driven one: a bug warning and TIME_MAX, nothing changed.
time_t download_status_increment_attempt(download_status_t *dls,
                                         const char *item, time_t now);
// True when the next attempt time is at or before NOW (a fresh record is
// reset first). The counters are not consulted.
int download_status_is_ready(download_status_t *dls, time_t now);
// next_attempt_at, or for a fresh record the current wall clock plus the
// initial delay (not stored).
time_t download_status_get_next_attempt_at(const download_status_t *dls);
// Marks the download impossible: both counters 255; resets then do nothing.
void download_status_mark_impossible(download_status_t *dls);
int download_status_get_n_failures(const download_status_t *dls);
int download_status_get_n_attempts(const download_status_t *dls);
