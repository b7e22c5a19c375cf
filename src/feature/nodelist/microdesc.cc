#include "feature/nodelist/microdesc.h"

void microdesc_free_all(void) {}
