#include "feature/nodelist/nodelist.h"

void nodelist_free_all(void) {}
