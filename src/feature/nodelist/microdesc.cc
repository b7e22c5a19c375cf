#include "feature/nodelist/microdesc.h"

void microdesc_free_all(void) {}

int microdesc_cache_rebuild(microdesc_cache_t *, int) { return 0; }

void microdesc_reset_outdated_dirservers_list(void) {}

void update_microdescs_from_networkstatus(time_t) {}
