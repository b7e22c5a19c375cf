#include "feature/dircache/consdiffmgr.h"

void consdiffmgr_enable_background_compression(void) {}

void consdiffmgr_free_all(void) {}

void consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg) { (void)cfg; }

int consdiffmgr_cleanup(void) { return 0; }
