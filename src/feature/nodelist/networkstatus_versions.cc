// Whether the directory authorities still recommend this software's
// version: each verdict that needs the operator's attention is given once,
// until a reload resets the warnings.
#include "app/config/config.h"
#include "core/or/versions/versions.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/relay/routermode.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/version/vek_version.h"

namespace {

// One flag for each kind of verdict, both cleared by networkstatus_reset_warnings(). The
// old-version flag also stops all further version checks, while the new-version flag silences only
// its own notice.
bool have_warned_about_old_version = false;
bool have_warned_about_new_version = false;

// Sends the verdict to controllers as well as the log. It is called after the flags are set, so it
// is limited to once in the same way.
void event_dangerous_version(const char *current, const char *reason,
                             const char *recommended) {
  control_event_general_status(
      LOG_WARN, "DANGEROUS_VERSION CURRENT=%s REASON=%s RECOMMENDED=\"%s\"",
      current, reason, recommended);
}

// Checks its own flag, because networkstatus_check_own_version() still gets here with each
// consensus after the first notice.
void warn_newer(const char *current, const char *recommended,
                bool in_series) {
  if (have_warned_about_new_version)
    return;
  log_notice(LD_GENERAL,
             "This version of Vek (%s) is newer than any recommended "
             "version%s, according to the directory authorities. "
             "Recommended versions are: %s",
             current, in_series ? " in its series" : "", recommended);
  have_warned_about_new_version = true;
  event_dangerous_version(current, "NEW", recommended);
}

// Has no check of its own: networkstatus_check_own_version() returns early once the flag set here
// is true.
void warn_older(const char *current, const char *recommended,
                bool obsolete) {
  log_warn(LD_GENERAL,
           "Please upgrade! This version of Vek (%s) is %s, according to "
           "the directory authorities. Recommended versions are: %s",
           current, obsolete ? "obsolete" : "not recommended", recommended);
  have_warned_about_old_version = true;
  event_dangerous_version(current, obsolete ? "OBSOLETE" : "UNRECOMMENDED",
                          recommended);
}

}  // namespace

// Can run for each new consensus. A version first reported as too new can still get the
// old-version warning later, but not the other way round until a reset.
void networkstatus_check_own_version(const networkstatus_t *ns) {
  if (have_warned_about_old_version)
    return;
  // A relay is judged by the server list and everything else by the client list. A consensus
  // without the list is treated as having an empty one, which also keeps null out of the
  // comparison and the messages.
  const char *recommended =
      server_mode(get_options()) ? ns->server_versions : ns->client_versions;
  if (!recommended)
    recommended = "";
  const char *current = get_version();
  const version_status_t status =
      vek_version_is_obsolete(current, recommended);
  switch (status) {
    case VS_EMPTY:
      log_info(LD_GENERAL,
               "The directory authorities don't recommend any versions.");
      break;
    case VS_RECOMMENDED:
      log_info(LD_GENERAL, "The directory authorities say my version is ok.");
      break;
    case VS_NEW:
    case VS_NEW_IN_SERIES:
      warn_newer(current, recommended, status == VS_NEW_IN_SERIES);
      break;
    case VS_OLD:
      warn_older(current, recommended, true);
      break;
    case VS_UNRECOMMENDED:
      warn_older(current, recommended, false);
      break;
  }
}

// Also clears the nickname warning mark on every node in the node list, so those warnings can be
// given again too.
void networkstatus_reset_warnings(void) {
  for (node_t *node : smartlist_items<node_t>(nodelist_get_list()))
    node->nickname_warned = 0;
  have_warned_about_old_version = false;
  have_warned_about_new_version = false;
}
