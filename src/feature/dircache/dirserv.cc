#include "feature/dircache/dirserv.h"

#include "app/config/or_options_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/relay/routermode.h"
#include "lib/smartlist_core/smartlist_core.h"

int directory_handle_command(dir_connection_t *) { return -1; }

cached_dir_t *dirserv_get_consensus(const char *) { return nullptr; }

void dirserv_free_all(void) {}

int connection_dirserv_flushed_some(dir_connection_t *) { return 0; }

// Nothing is spooled yet; the list only needs freeing.
void dir_conn_clear_spool(dir_connection_t *conn) {
  smartlist_free(conn->spool);
}

namespace {

// A bridge, or a relay that serves directory documents.
bool serves_directory(const or_options_t *options) {
  return options->BridgeRelay || dir_server_mode(options);
}

}  // namespace

bool directory_caches_dir_info(const or_options_t *options) {
  return serves_directory(options);
}

bool directory_caches_unknown_auth_certs(const or_options_t *options) {
  return serves_directory(options);
}

bool directory_permits_begindir_requests(const or_options_t *options) {
  return serves_directory(options);
}

void dirserv_set_cached_consensus_networkstatus(const char *, size_t,
                                                const char *,
                                                const common_digests_t *,
                                                const uint8_t *, time_t) {}
