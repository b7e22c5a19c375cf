#include "feature/dircache/dirserv.h"

void dirserv_free_all(void) {}
