#include "feature/dirparse/routerparse.h"

void routerparse_init(void) {}

void routerparse_free_all(void) {}
