// The heartbeat: a periodic block of notice lines (domain HEARTBEAT) about
// what the process has been doing. Main thread only.
//
// Now the counters and figures it reports are not kept, so it logs
// nothing; the relay subsystem fills it in.
#pragma once

#include <ctime>

// Logs the heartbeat. 0, or -1 when a public relay has no descriptor of
// its own yet (then nothing is logged and the caller retries sooner).
// Now: logs nothing and returns 0.
int log_heartbeat(time_t now);
