#include "feature/nodelist/microdesc.h"

void microdesc_free_all(void) {}

int microdesc_cache_rebuild(microdesc_cache_t *, int) { return 0; }
