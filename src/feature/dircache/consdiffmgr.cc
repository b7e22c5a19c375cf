#include "feature/dircache/consdiffmgr.h"

void consdiffmgr_enable_background_compression(void) {}

int consdiffmgr_configure(void) { return 0; }

int consdiffmgr_validate(void) { return 0; }

void consdiffmgr_free_all(void) {}

void consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg) { (void)cfg; }

int consdiffmgr_cleanup(void) { return 0; }

int consdiffmgr_add_consensus(const char *, size_t, const networkstatus_t *) {
  return 0;
}
