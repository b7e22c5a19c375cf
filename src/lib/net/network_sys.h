// The subsystem row of networking ("network"), its start-up hook, and the
// check of the system's network settings that relays run during options
// validation. Main thread.
#pragma once

#include "lib/subsys/subsys.h"

extern const subsys_fns_t sys_network;

// Prepares the system's networking for use. Returns 0 (nothing to do on
// this platform), or a negative value on failure.
int network_init(void);
// For a relay (SERVER_MODE), warns about system settings that make the
// relay's traffic easier to analyse.
void check_network_configuration(bool server_mode);
