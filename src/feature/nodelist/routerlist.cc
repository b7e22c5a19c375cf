// The router list itself: creation, release, lookups and the small
// questions asked of it.
#include "feature/nodelist/routerlist.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"
#include "lib/fs/mmap.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

namespace {

// Keeps the process's single router list behind a file-local pointer, builds it on first demand,
// tears it down at exit and answers lookups. Only router_get_routerlist allocates; the other
// readers test the pointer and give null or do nothing while it is unset, so asking a question
// never creates a list. The digest lookups share one template that picks a map by member pointer.
// The maps and the two lists refer to the same objects, so teardown must free each document
// through exactly one container.
routerlist_t *routerlist = nullptr;

// Sets only these three fields; the rest keeps the zero bytes of the list's allocation, so mmap
// starts null and unmap_store can run on a store that was never loaded.
void init_store(desc_store_t *store, desc_store_type_t type) {
  store->type = type;
  if (type == ROUTER_STORE) {
    store->fname_base = "cached-descriptors";
    store->description = "router descriptors";
  } else {
    store->fname_base = "cached-extrainfo";
    store->description = "extra-info documents";
  }
}

void unmap_store(desc_store_t *store, const char *what) {
  if (store->mmap && vek_munmap_file(store->mmap) < 0)
    log_warn(LD_FS, "Failed to munmap %s", what);
  // Cleared even when unmapping failed, so the store never keeps a pointer to a mapping already
  // given up.
  store->mmap = nullptr;
}

// The value of DIGEST in one of the list's maps; NULL without a list.
template <class T>
T *lookup(digestmap_t *routerlist_t::*map, const char *digest) {
  // Tested before the list is, so a null digest is fatal even while no list exists.
  vek_assert(digest);
  if (!routerlist)
    return nullptr;
  // The map holds untyped pointers, so T must match what was stored: routerinfo_t in identity_map,
  // signed_descriptor_t in both descriptor maps, extrainfo_t in extra_info_map.
  return static_cast<T *>(digestmap_get(routerlist->*map, digest));
}

// Adapts the typed release function to the untyped callback that digestmap_free takes.
void free_extrainfo_void(void *ei) {
  extrainfo_free_(static_cast<extrainfo_t *>(ei));
}

}  // namespace

routerlist_t *router_get_routerlist(void) {
  if (!routerlist) {
    routerlist = static_cast<routerlist_t *>(
        vek_malloc_zero(sizeof(routerlist_t)));
    routerlist->routers = smartlist_new();
    routerlist->old_routers = smartlist_new();
    routerlist->identity_map = digestmap_new();
    routerlist->desc_digest_map = digestmap_new();
    routerlist->extra_info_map = digestmap_new();
    routerlist->desc_by_eid_map = digestmap_new();
    init_store(&routerlist->desc_store, ROUTER_STORE);
    init_store(&routerlist->extrainfo_store, EXTRAINFO_STORE);
  }
  return routerlist;
}

routerlist_t *routerlist_if_exists(void) { return routerlist; }

void routerlist_free_all(void) {
  if (routerlist_t *rl = routerlist) {
    // Unset before anything is freed, so a lookup made during the teardown finds no list instead
    // of a half-freed one.
    routerlist = nullptr;
    // These three maps only borrow their values, hence the null callback: the documents belong to
    // routers and old_routers and go with those lists below.
    digestmap_free(rl->identity_map, nullptr);
    digestmap_free(rl->desc_digest_map, nullptr);
    digestmap_free(rl->desc_by_eid_map, nullptr);
    // No list holds the extra-info documents, so this map owns them and frees them itself.
    digestmap_free(rl->extra_info_map, free_extrainfo_void);
    smartlist_free_each(rl->routers, routerinfo_free_);
    smartlist_free_each(rl->old_routers, signed_descriptor_free_);
    unmap_store(&rl->desc_store, "routerlist->desc_store.mmap");
    unmap_store(&rl->extrainfo_store, "routerlist->extrainfo_store.mmap");
    vek_free(rl);
  }
  // Runs whether or not a router list was ever created.
  dirlist_free_all();
  authcert_free_all();
}

void signed_descriptor_free_(signed_descriptor_t *sd) {
  if (!sd)
    return;
  // The descriptor owns its text and certificate, so both go before the struct that points at
  // them.
  vek_free(sd->signed_descriptor_body);
  vek_cert_free(sd->signing_key_cert);
  vek_free_(sd);
}

void routerlist_reset_warnings(void) { networkstatus_reset_warnings(); }

void dump_routerlist_mem_usage(int severity) {
  if (!routerlist)
    return;
  // Counts descriptor text only; the structs, lists and maps are not part of these sums.
  size_t livedescs = 0, olddescs = 0;
  for (auto *ri : smartlist_items<routerinfo_t>(routerlist->routers))
    livedescs += ri->cache_info.signed_descriptor_len;
  for (auto *sd : smartlist_items<signed_descriptor_t>(routerlist->old_routers))
    olddescs += sd->signed_descriptor_len;
  log_fn(severity, LD_DIR,
         "In %d live descriptors: %lu bytes.  In %d old descriptors: %lu "
         "bytes.",
         smartlist_len(routerlist->routers), (unsigned long)livedescs,
         smartlist_len(routerlist->old_routers), (unsigned long)olddescs);
}

routerinfo_t *router_get_mutable_by_digest(const char *digest) {
  return lookup<routerinfo_t>(&routerlist_t::identity_map, digest);
}

const routerinfo_t *router_get_by_id_digest(const char *digest) {
  return router_get_mutable_by_digest(digest);
}

signed_descriptor_t *router_get_by_descriptor_digest(const char *digest) {
  return lookup<signed_descriptor_t>(&routerlist_t::desc_digest_map, digest);
}

signed_descriptor_t *router_get_by_extrainfo_digest(const char *digest) {
  return lookup<signed_descriptor_t>(&routerlist_t::desc_by_eid_map, digest);
}

// DIGEST is the extra-info document's own digest, not that of the router descriptor that names it.
extrainfo_t *extrainfo_get_by_descriptor_digest(const char *digest) {
  return lookup<extrainfo_t>(&routerlist_t::extra_info_map, digest);
}

const routerinfo_t *routerlist_find_my_routerinfo(void) {
  if (!routerlist)
    return nullptr;
  for (auto *ri : smartlist_items<routerinfo_t>(routerlist->routers)) {
    if (router_is_me(ri))
      return ri;
  }
  return nullptr;
}

const char *esc_router_info(const routerinfo_t *ri) {
  static char *info = nullptr;
  // Each call releases the previous result, so two calls within one log statement would leave the
  // first pointer dangling.
  vek_free(info);
  if (!ri)
    return nullptr;
  // Both escaped copies are allocated for this call and must be freed once they are formatted.
  char *contact = esc_for_log(ri->contact_info);
  char *platform = esc_for_log(ri->platform);
  vek_asprintf(&info, "Contact %s, Platform %s", contact, platform);
  vek_free(contact);
  vek_free(platform);
  return info;
}

void refresh_all_country_info(const or_options_t *options) {
  routerset_t *const sets[] = {options->EntryNodes,   options->ExitNodes,
                               options->MiddleNodes,  options->ExcludeNodes,
                               options->ExcludeExitNodes,
                               options->ExcludeExitNodes_};
  // Options that were not set are null here and are skipped.
  for (routerset_t *set : sets) {
    if (set)
      routerset_refresh_countries(set);
  }
  nodelist_refresh_countries();
}
