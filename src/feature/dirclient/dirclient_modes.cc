/*
 * Answers, from the options and the relay's own descriptor and exit policy, where and when
 * directory information is fetched; no result is cached here, so an answer can change once a
 * descriptor exists.
 */
#include "feature/dirclient/dirclient_modes.h"

#include "app/config/or_options_st.h"
#include "feature/client/predict_ports.h"
#include "feature/dircache/dirserv.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"

bool dirclient_fetches_from_authorities(const or_options_t *options) {
  if (options->FetchDirInfoEarly) return true;
  if (options->BridgeRelay) return false;
  if (!server_mode(options) || !advertised_server_mode()) return false;
  const bool refuses_unknown = should_refuse_unknown_exits(options);
  const bool is_exit = !router_my_exit_policy_is_reject_star();
  // A relay that serves no directory documents gets past this only as an exit that refuses unknown
  // exits; a non-exit stops here whatever it refuses.
  if (!dir_server_mode(options) && !(is_exit && refuses_unknown))
    return false;
  const routerinfo_t *me = router_get_my_routerinfo();
  // Without a descriptor of our own the answer is false, so caches are used.
  return me && (refuses_unknown || me->supports_tunnelled_dir_requests);
}

bool dirclient_fetches_dir_info_early(const or_options_t *options) {
  return dirclient_fetches_from_authorities(options);
}

bool dirclient_must_use_begindir(const or_options_t *options) {
  return !public_server_mode(options);
}

bool dirclient_fetches_dir_info_later(const or_options_t *options) {
  return options->UseBridges != 0;
}

bool dirclient_too_idle_to_fetch_descriptors(const or_options_t *options,
                                             time_t now) {
  return !directory_caches_dir_info(options) &&
         !options->FetchUselessDescriptors &&
         rep_hist_circbuilding_dormant(now);
}
