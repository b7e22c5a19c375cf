// No protocol summary is cached yet.
#include "core/or/versions.h"

void protover_summary_cache_free_all(void) {}
