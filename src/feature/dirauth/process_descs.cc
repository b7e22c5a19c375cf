#include "feature/dirauth/process_descs.h"

// Nothing reads the approved-routers file before descriptors are processed.
int dirserv_load_fingerprint_file(void) { return 0; }
