#include "feature/nodelist/authcert.h"

int trusted_dirs_reload_certs(void) { return 0; }
