// Connections. Main thread only. So far: reporting a detected clock skew.
#pragma once

#include <cstdint>

#include "lib/err/log_levels.h"

struct connection_t;

// Logs that our clock differs by APPARENT_SKEW seconds (positive: we are
// behind) from what SOURCE says; CONN and ADDRESS (may be null) name where
// the time came from. TRUSTED sources are logged at warn, others at info.
void clock_skew_warning(const connection_t *conn, long apparent_skew,
                        int trusted, log_domain_mask_t domain,
                        const char *received, const char *source);
