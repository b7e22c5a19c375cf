// Which directory roles this process takes, from its options.
#include "feature/dircache/dirserv.h"

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"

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
