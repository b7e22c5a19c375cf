// Which directory roles this process takes, from its options.
#include "feature/dircache/dirserv.h"

#include "app/config/or_options_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"

namespace {

// A bridge, or a relay that serves directory documents.
bool serves_directory(const or_options_t *options) {
  return options->BridgeRelay || dir_server_mode(options);
}

}  // namespace

bool directory_caches_dir_info(const or_options_t *options) {
  if (serves_directory(options))
    return true;
  // An advertised exit that refuses unknown exits must know every relay.
  return server_mode(options) && advertised_server_mode() &&
         !router_my_exit_policy_is_reject_star() &&
         should_refuse_unknown_exits(options);
}

bool directory_caches_unknown_auth_certs(const or_options_t *options) {
  return serves_directory(options);
}

bool directory_permits_begindir_requests(const or_options_t *options) {
  return serves_directory(options);
}
