#include "feature/dircache/dirserv.h"

void dirserv_free_all(void) {}

int connection_dirserv_flushed_some(dir_connection_t *) { return 0; }

void dir_conn_clear_spool(dir_connection_t *) {}
