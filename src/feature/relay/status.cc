#include "feature/relay/status.h"

// The counters the heartbeat reports are not kept yet: say nothing rather
// than report figures that are not measured.
int log_heartbeat(time_t) { return 0; }
