// The protocol lists of a consensus against what this build supports: a
// required protocol we lack stops the daemon, a recommended one is a
// warning.
#include <cstdlib>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/versions/protover.h"
#include "core/or/versions/versions.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Checks the REQUIRED and RECOMMENDED lists of one ROLE ("relay" or
// "client") of consensus NS.
void check_role(const networkstatus_t *ns, const char *role,
                const char *required, const char *recommended) {
  if (ns->valid_after < vek_get_approx_release_date())
    return;  // older than this build: its lists say nothing new
  char *missing = nullptr;
  if (!protover_all_supported(required, &missing)) {
    log_err(LD_GENERAL,
            "At least one protocol listed as required in the consensus is "
            "not supported by this version of Vek. You should upgrade. This "
            "version of Vek will not work as a %s on the Vek network. The "
            "missing protocols are: %s",
            role, missing);
    exit(1);
  }
  if (!protover_all_supported(recommended, &missing)) {
    log_warn(LD_GENERAL,
             "At least one protocol listed as recommended in the consensus "
             "is not supported by this version of Vek. You should upgrade. "
             "This version of Vek will eventually stop working as a %s on "
             "the Vek network. The missing protocols are: %s",
             role, missing);
    vek_free(missing);
  }
}

}  // namespace

void networkstatus_check_required_protocols(const networkstatus_t *ns) {
  const or_options_t *options = get_options();
  const bool is_relay = server_mode(options);
  const bool is_client = options_any_client_port_set(options) || !is_relay;
  if (is_relay)
    check_role(ns, "relay", ns->required_relay_protocols,
               ns->recommended_relay_protocols);
  if (is_client)
    check_role(ns, "client", ns->required_client_protocols,
               ns->recommended_client_protocols);
}
