// The statistics dump that USR1 asks for: connections, channels, cell
// counts and fullness, handshake costs, average bandwidth and memory use,
// logged at the least severe level any log destination takes (but never
// below info). Main thread only.
#pragma once

#include <ctime>

// Logs the dump. NOW is the current wall-clock time; PROCESS_START the time
// the process started (for the average bandwidth).
void dumpstats(time_t now, time_t process_start);
