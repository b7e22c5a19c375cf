#include "feature/hs/hs_fw.h"

void hs_fw_free_all(void) {}
