#include "feature/dircache/consdiffmgr.h"

void consdiffmgr_enable_background_compression(void) {}

void consdiffmgr_free_all(void) {}
