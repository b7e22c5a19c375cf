// The router list: the one owner of every router descriptor and extra-info
// document this process holds. routerlist_assert_ok (routerlist.h) checks
// the invariants written beside the fields. Main thread only.
#pragma once

#include "feature/nodelist/desc_store_st.h"

struct digestmap_t;
struct smartlist_t;

struct routerlist_t {
  // Current descriptor of each identity (routerinfo_t, owned); the one at
  // position i has cache_info.routerlist_index i.
  smartlist_t *routers;
  // Descriptors kept only for serving (signed_descriptor_t, owned); the
  // one at position i has routerlist_index i.
  smartlist_t *old_routers;
  // Identity digest to the member of routers (borrowed).
  digestmap_t *identity_map;
  // Descriptor digest to the signed_descriptor_t of every member of
  // routers (its cache_info) and of old_routers (borrowed).
  digestmap_t *desc_digest_map;
  // An extra-info document's own digest to the document (owned).
  digestmap_t *extra_info_map;
  // A non-zero extra_info_digest to the current or old descriptor that
  // names it (borrowed).
  digestmap_t *desc_by_eid_map;
  desc_store_t desc_store;       // router descriptors
  desc_store_t extrainfo_store;  // extra-info documents
};
