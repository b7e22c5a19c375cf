#include "feature/dircache/dirserv.h"

#include "feature/dircommon/dir_connection_st.h"
#include "lib/smartlist_core/smartlist_core.h"

void dirserv_free_all(void) {}

int connection_dirserv_flushed_some(dir_connection_t *) { return 0; }

// Nothing is spooled yet; the list only needs freeing.
void dir_conn_clear_spool(dir_connection_t *conn) {
  smartlist_free(conn->spool);
}
