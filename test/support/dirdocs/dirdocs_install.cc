// Installing a generated microdescriptor network without checks.
#include "support/dirdocs/dirdocs_install.h"

#include <string>

#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/dirparse/ns_parse.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/dirdocs/dirdocs_text.h"

// Places the consensus by hand, first in the current slot and then in the node list, and adds the
// microdescriptors last. Both places hold the same pointer that is returned, so the caller must
// not free it.
networkstatus_t *dirdocs_install_md_network(
    const std::vector<dirdocs_authority> &auths,
    const std::vector<dirdocs_relay> &relays, time_t now) {
  const std::string text = dirdocs_render(dirdocs_consensus(
      dirdocs_kind::consensus_md, auths, relays, now - 600));
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      text.data(), text.size(), nullptr, NS_TYPE_CONSENSUS);
  // The slot must match the flavour rendered above.
  networkstatus_current_slot(FLAV_MICRODESC) = ns;
  nodelist_set_consensus(ns);
  const std::string mds = dirdocs_microdescs(relays);
  smartlist_t *added = microdescs_add_to_cache(
      get_microdesc_cache(), mds.data(), mds.data() + mds.size(),
      SAVED_NOWHERE, 1, -1, nullptr);
  // This frees only the list itself; the microdescriptors it names stay in the cache.
  smartlist_free(added);
  return ns;
}
