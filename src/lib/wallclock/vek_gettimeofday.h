// The wall clock with microseconds. Any thread.
#pragma once

#include <sys/time.h>

// Writes the current time into *timeval. The platform call cannot fail with
// a valid pointer; if it ever does, the process ends with a raw assertion.
void vek_gettimeofday(struct timeval *timeval);
