#include "feature/nodelist/microdesc.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/exit_policy.h"
#include "feature/dircache/dirserv.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/nodefamily.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

void microdesc_free_all(void) {}

bool we_use_microdescriptors_for_circuits(const or_options_t *options) {
  return options->UseMicrodescriptors != 0;
}

bool we_fetch_microdescriptors(const or_options_t *options) {
  return directory_caches_dir_info(options) ||
         options->FetchUselessDescriptors ||
         we_use_microdescriptors_for_circuits(options);
}

bool we_fetch_router_descriptors(const or_options_t *options) {
  return directory_caches_dir_info(options) ||
         options->FetchUselessDescriptors ||
         !we_use_microdescriptors_for_circuits(options);
}

int usable_consensus_flavor(void) {
  return we_use_microdescriptors_for_circuits(get_options()) ? FLAV_MICRODESC
                                                             : FLAV_NS;
}

int microdesc_cache_rebuild(microdesc_cache_t *, int) { return 0; }

microdesc_cache_t *get_microdesc_cache(void) { return nullptr; }

microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *,
                                                 const char *) {
  return nullptr;
}

void microdesc_free_(microdesc_t *md) {
  if (!md)
    return;
  if (md->saved_location != SAVED_IN_CACHE)
    vek_free(md->body);
  vek_free(md->onion_curve25519_pkey);
  vek_free(md->ed25519_identity_pkey);
  nodefamily_free(md->family);
  smartlist_free_all(md->family_ids);
  short_policy_free(md->exit_policy);
  short_policy_free(md->ipv6_exit_policy);
  vek_free_(md);
}
void microdesc_reset_outdated_dirservers_list(void) {}

void update_microdescs_from_networkstatus(time_t) {}
