#include "feature/nodelist/nodelist.h"

void nodelist_free_all(void) {}

bool router_have_minimum_dir_info(void) { return false; }
