// Edits of the router list's lists and maps: listing a current descriptor,
// replacing it, keeping a descriptor as old, and removing either kind.
#include <cstring>

#include "app/config/config.h"
#include "feature/dircache/dirserv.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/container/map.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// An all-zero digest means no extra-info document. The functions here test this before entering a
// descriptor in desc_by_eid_map; otherwise all descriptors without a document would compete for
// one key.
bool eid_is_set(const signed_descriptor_t *sd) {
  return !safe_mem_is_zero(sd->extra_info_digest, DIGEST_LEN);
}

// Decides whether a superseded descriptor is kept in old_routers or freed.
bool caches_dir_info(void) { return directory_caches_dir_info(get_options()); }

// Removes the extra-info document with digest EID, counting it as
// dropped.
void drop_extrainfo(routerlist_t *rl, const char *eid) {
  auto *ei = static_cast<extrainfo_t *>(digestmap_remove(rl->extra_info_map,
                                                         eid));
  // A document that was never fetched has no entry, and then nothing is counted. The length is
  // read before the document is freed.
  if (ei) {
    rl->extrainfo_store.bytes_dropped += ei->cache_info.signed_descriptor_len;
    extrainfo_free_(ei);
  }
}

// Appends SD to old_routers and maps it. An extra-info document another
// descriptor already names stays with that one, so that a current
// descriptor never loses its document to the one it replaced.
void list_old(routerlist_t *rl, signed_descriptor_t *sd) {
  // The index must equal the position in the list, so it is taken from the length just before
  // appending. Removal later relies on it instead of searching.
  sd->routerlist_index = smartlist_len(rl->old_routers);
  smartlist_add(rl->old_routers, sd);
  digestmap_set(rl->desc_digest_map, sd->signed_descriptor_digest, sd);
  if (eid_is_set(sd) &&
      !digestmap_get(rl->desc_by_eid_map, sd->extra_info_digest))
    digestmap_set(rl->desc_by_eid_map, sd->extra_info_digest, sd);
}

// Moves RI's stored form (text and certificate included) into a new
// record and frees RI.
signed_descriptor_t *signed_descriptor_from_routerinfo(routerinfo_t *ri) {
  auto *sd = static_cast<signed_descriptor_t *>(
      vek_malloc_zero(sizeof(signed_descriptor_t)));
  *sd = ri->cache_info;
  // The copied index referred to the list of current routers; -1 marks the record as unlisted
  // until list_old gives it a place.
  sd->routerlist_index = -1;
  // The struct copy left both records pointing to the same text and certificate. Clearing them in
  // ri keeps routerinfo_free_ from releasing what the new record now owns.
  ri->cache_info.signed_descriptor_body = nullptr;
  ri->cache_info.signing_key_cert = nullptr;
  routerinfo_free_(ri);
  return sd;
}

// Converts RI into an old descriptor and lists it; the extra-info entry
// naming RI moves to the new record.
void convert_to_old(routerlist_t *rl, routerinfo_t *ri) {
  const signed_descriptor_t *was = &ri->cache_info;
  // This has to happen before list_old, which leaves an existing entry alone: the entry would go
  // on pointing into ri after ri is freed. The entry in desc_digest_map needs no such step, since
  // list_old overwrites it under the same digest.
  if (eid_is_set(was) &&
      digestmap_get(rl->desc_by_eid_map, was->extra_info_digest) == was)
    digestmap_remove(rl->desc_by_eid_map, was->extra_info_digest);
  list_old(rl, signed_descriptor_from_routerinfo(ri));
}

// SD leaves the list: the extra-info document it names goes with it,
// unless another descriptor names that document.
void unlink_extrainfo(routerlist_t *rl, const signed_descriptor_t *sd) {
  if (!eid_is_set(sd))
    return;
  const void *named_by =
      digestmap_get(rl->desc_by_eid_map, sd->extra_info_digest);
  // Another descriptor is responsible for the document, so both the map entry and the document
  // stay.
  if (named_by && named_by != sd)
    return;
  digestmap_remove(rl->desc_by_eid_map, sd->extra_info_digest);
  drop_extrainfo(rl, sd->extra_info_digest);
}

// Swap-removes element IDX of SL, fixing the index of the element moved.
void swap_remove(smartlist_t *sl, int idx, bool old) {
  smartlist_del(sl, idx);
  // Deletion moves the last element into the gap. Removing index 1 of five puts the former element
  // 4 at index 1, and its stored index must follow; removing index 4 leaves length 4 and moves
  // nothing.
  if (idx < smartlist_len(sl)) {
    void *moved = smartlist_get(sl, idx);
    if (old)
      static_cast<signed_descriptor_t *>(moved)->routerlist_index = idx;
    else
      static_cast<routerinfo_t *>(moved)->cache_info.routerlist_index = idx;
  }
}

// Our own descriptor is managed elsewhere and must not enter the list, where a replacement or
// removal would free it.
void assert_not_mine(const routerinfo_t *ri) {
  vek_assert(ri != router_get_my_routerinfo());
}

}  // namespace

// Takes ownership of ri, which must be unlisted and the first for its identity; when the relay
// already has a current descriptor, routerlist_replace is the call to use.
void routerlist_insert(routerlist_t *rl, routerinfo_t *ri) {
  assert_not_mine(ri);
  vek_assert(ri->cache_info.routerlist_index == -1);
  routerinfo_t *prev = static_cast<routerinfo_t *>(
      digestmap_set(rl->identity_map, ri->cache_info.identity_digest, ri));
  vek_assert(!prev);
  // Setting the entry returns what it held before. As ri's identity was not listed, an earlier
  // holder of this digest must be a record in old_routers, which the assertion below checks.
  auto *sd_old = static_cast<signed_descriptor_t *>(digestmap_set(
      rl->desc_digest_map, ri->cache_info.signed_descriptor_digest,
      &ri->cache_info));
  if (sd_old) {
    // The same document was kept as old: the current one supersedes it.
    const int idx = sd_old->routerlist_index;
    vek_assert(idx >= 0 && smartlist_get(rl->old_routers, idx) == sd_old);
    swap_remove(rl->old_routers, idx, true);
    rl->desc_store.bytes_dropped += sd_old->signed_descriptor_len;
    // The entry must go before sd_old is freed, or it would point to freed memory.
    if (eid_is_set(sd_old) &&
        digestmap_get(rl->desc_by_eid_map, sd_old->extra_info_digest) ==
            sd_old)
      digestmap_remove(rl->desc_by_eid_map, sd_old->extra_info_digest);
    signed_descriptor_free_(sd_old);
  }
  // Here the entry is set without looking at an earlier one, so a current descriptor takes the
  // document over from an old one, the reverse of what list_old does.
  if (eid_is_set(&ri->cache_info))
    digestmap_set(rl->desc_by_eid_map, ri->cache_info.extra_info_digest,
                  &ri->cache_info);
  ri->cache_info.routerlist_index = smartlist_len(rl->routers);
  smartlist_add(rl->routers, ri);
  nodelist_set_routerinfo(ri, nullptr);
  router_dir_info_changed();
}

// Takes ownership of ri in every case. It is freed at once if we do not cache directory
// information, if its purpose is not general, or if its digest is already listed; otherwise its
// stored form lives on in old_routers.
void routerlist_insert_old(routerlist_t *rl, routerinfo_t *ri) {
  assert_not_mine(ri);
  vek_assert(ri->cache_info.routerlist_index == -1);
  if (!caches_dir_info() || ri->purpose != ROUTER_PURPOSE_GENERAL ||
      digestmap_get(rl->desc_digest_map,
                    ri->cache_info.signed_descriptor_digest)) {
    routerinfo_free_(ri);
    return;
  }
  convert_to_old(rl, ri);
}

void routerlist_keep_as_old(routerlist_t *rl, routerinfo_t *ri,
                            int from_cache) {
  // Written to the journal before routerlist_insert_old, which may free ri. A descriptor read from
  // the cache is already on disk and is not appended again.
  if (!from_cache && caches_dir_info())
    signed_desc_append_to_journal(&ri->cache_info, &rl->desc_store);
  routerlist_insert_old(rl, ri);
}

// Puts ri_new in the place of ri_old and takes ownership of both; ri_old is either turned into an
// old descriptor or freed, so callers must not use it afterwards.
void routerlist_replace(routerlist_t *rl, routerinfo_t *ri_old,
                        routerinfo_t *ri_new) {
  assert_not_mine(ri_new);
  vek_assert(ri_old != ri_new);
  vek_assert(ri_new->cache_info.routerlist_index == -1);
  const int idx = ri_old->cache_info.routerlist_index;
  vek_assert(idx >= 0 && smartlist_get(rl->routers, idx) == ri_old);

  routerinfo_t *replaced = nullptr;
  nodelist_set_routerinfo(ri_new, &replaced);
  vek_assert(replaced == ri_old);
  router_dir_info_changed();

  // The new descriptor takes over the same slot, so no other element moves and no other index
  // changes.
  smartlist_set(rl->routers, idx, ri_new);
  ri_new->cache_info.routerlist_index = idx;
  ri_old->cache_info.routerlist_index = -1;

  signed_descriptor_t *sd_old = &ri_old->cache_info;
  signed_descriptor_t *sd_new = &ri_new->cache_info;
  if (memcmp(sd_old->identity_digest, sd_new->identity_digest, DIGEST_LEN))
    digestmap_remove(rl->identity_map, sd_old->identity_digest);
  digestmap_set(rl->identity_map, sd_new->identity_digest, ri_new);
  digestmap_set(rl->desc_digest_map, sd_new->signed_descriptor_digest,
                sd_new);
  // Set before ri_old is dealt with: if both name the same document, convert_to_old and
  // unlink_extrainfo then find it named by the new descriptor and leave it there.
  if (eid_is_set(sd_new))
    digestmap_set(rl->desc_by_eid_map, sd_new->extra_info_digest, sd_new);

  const bool same_desc = !memcmp(sd_old->signed_descriptor_digest,
                                 sd_new->signed_descriptor_digest,
                                 DIGEST_LEN);
  // An identical descriptor is not kept as old, since desc_digest_map has one entry per digest and
  // that one already leads to the new record.
  if (caches_dir_info() && ri_old->purpose == ROUTER_PURPOSE_GENERAL &&
      !same_desc) {
    convert_to_old(rl, ri_old);
    return;
  }
  if (!same_desc) {
    // Needed only when the digests differ; with equal digests this would remove the entry just
    // made for ri_new.
    digestmap_remove(rl->desc_digest_map, sd_old->signed_descriptor_digest);
    if (memcmp(sd_old->extra_info_digest, sd_new->extra_info_digest,
               DIGEST_LEN))
      unlink_extrainfo(rl, sd_old);
  }
  rl->desc_store.bytes_dropped += sd_old->signed_descriptor_len;
  routerinfo_free_(ri_old);
}

// Frees ri in the end, with or without make_old. Kept as old, it retains its extra-info document;
// otherwise the document goes too, unless another descriptor names it.
void routerlist_remove(routerlist_t *rl, routerinfo_t *ri, int make_old,
                       time_t now) {
  const int idx = ri->cache_info.routerlist_index;
  vek_assert(idx >= 0 && idx < smartlist_len(rl->routers));
  vek_assert(smartlist_get(rl->routers, idx) == ri);

  nodelist_remove_routerinfo(ri);
  rep_hist_note_router_unreachable(ri->cache_info.identity_digest, now);
  ri->cache_info.routerlist_index = -1;
  swap_remove(rl->routers, idx, false);
  void *removed =
      digestmap_remove(rl->identity_map, ri->cache_info.identity_digest);
  vek_assert(removed == ri);
  router_dir_info_changed();

  if (make_old && caches_dir_info() &&
      ri->purpose == ROUTER_PURPOSE_GENERAL) {
    convert_to_old(rl, ri);
    return;
  }
  // The conversion above reuses this entry for the old record, so it is removed only when the
  // descriptor disappears altogether.
  removed = digestmap_remove(rl->desc_digest_map,
                             ri->cache_info.signed_descriptor_digest);
  vek_assert(removed == &ri->cache_info);
  rl->desc_store.bytes_dropped += ri->cache_info.signed_descriptor_len;
  // Has to run before ri is freed, as it reads the digest from it and compares its address with
  // the map entry.
  unlink_extrainfo(rl, &ri->cache_info);
  routerinfo_free_(ri);
}

void routerlist_remove_old(routerlist_t *rl, signed_descriptor_t *sd,
                           int idx) {
  // An index of -1 means the caller does not know the position and the one stored in sd is used. A
  // given index must agree with the stored one.
  if (idx == -1)
    idx = sd->routerlist_index;
  vek_assert(idx >= 0 && idx < smartlist_len(rl->old_routers));
  vek_assert(smartlist_get(rl->old_routers, idx) == sd);
  vek_assert(idx == sd->routerlist_index);

  sd->routerlist_index = -1;
  swap_remove(rl->old_routers, idx, true);
  void *removed =
      digestmap_remove(rl->desc_digest_map, sd->signed_descriptor_digest);
  vek_assert(removed == sd);
  // The dropped bytes are charged to the store that holds the text, which depends on the kind of
  // document.
  desc_store_t *store =
      sd->is_extrainfo ? &rl->extrainfo_store : &rl->desc_store;
  store->bytes_dropped += sd->signed_descriptor_len;
  unlink_extrainfo(rl, sd);
  signed_descriptor_free_(sd);
}
