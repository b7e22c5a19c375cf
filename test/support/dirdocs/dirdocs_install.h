// Puts a generated network straight into the daemon's directory state, for
// benchmarks that need a live node list without the acceptance road.
#pragma once

#include <ctime>
#include <vector>

#include "support/dirdocs/dirdocs_authority.h"
#include "support/dirdocs/dirdocs_relay.h"

struct networkstatus_t;

// Renders a microdescriptor consensus of RELAYS signed by AUTHS, valid
// from NOW - 600, installs it as the current one and as the node list's,
// and adds every relay's microdescriptor to the cache. The consensus (the
// process keeps it).
networkstatus_t *dirdocs_install_md_network(
    const std::vector<dirdocs_authority> &auths,
    const std::vector<dirdocs_relay> &relays, time_t now);
