// Loading router descriptors from a text (a download, a store, a journal
// or a controller) into the router list, and the notifications after
// descriptors arrived.
#include <cstring>
#include <ctime>

#include "feature/client/bridges.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Whether REQUESTED names the descriptor RI (by descriptor or identity
// digest); a named one leaves the list.
bool take_requested(smartlist_t *requested, const routerinfo_t *ri,
                    int descriptor_digests) {
  // The caller's list holds hex strings, so the digest of the matching kind is encoded before the
  // lookup.
  char fp[HEX_DIGEST_LEN + 1];
  base16_encode(fp, sizeof(fp),
                descriptor_digests ? ri->cache_info.signed_descriptor_digest
                                   : ri->cache_info.identity_digest,
                DIGEST_LEN);
  if (!smartlist_contains_string(requested, fp)) {
    // The joined string is a new allocation made only for the message, and is freed right after
    // it.
    char *asked = smartlist_join_strings(requested, " ", 0, nullptr);
    log_warn(LD_DIR,
             "We received a router descriptor with a fingerprint (%s) that "
             "we never requested. (We asked for: %s.) Dropping.",
             fp, asked);
    vek_free(asked);
    return false;
  }
  // What is left on the list after a load is what was asked for and did not arrive. A second copy
  // of the same descriptor in one text no longer finds its entry and is dropped as unrequested.
  smartlist_string_remove(requested, fp);
  return true;
}

// Rules out further downloads of a descriptor that could not be parsed, using its digest, since
// there is no routerinfo_t to work from.
void mark_unparseable(const char *digest, smartlist_t *requested,
                      int descriptor_digests) {
  char fp[HEX_DIGEST_LEN + 1];
  base16_encode(fp, sizeof(fp), digest, DIGEST_LEN);
  // Only a list of descriptor digests can be matched against this digest. When the request was by
  // identity, the list stays as it is and the status is marked anyway.
  if (requested && descriptor_digests) {
    if (!smartlist_contains_string(requested, fp))
      return;
    smartlist_string_remove(requested, fp);
  }
  // The lookup may find no status for this digest, and then nothing is marked.
  if (download_status_t *dls =
          router_get_dl_status_by_descriptor_digest(digest)) {
    log_info(LD_GENERAL,
             "Marking router with descriptor %s as unparseable, and "
             "therefore undownloadable",
             fp);
    download_status_mark_impossible(dls);
  }
}

// Adds RI; counts and announces it when added.
bool add_one(routerinfo_t *ri, bool from_cache) {
  // Copied before the add, because ri may no longer exist once it has been refused; below, ri is
  // used only after ROUTER_ADDED.
  char digest[DIGEST_LEN];
  memcpy(digest, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
  char desc[HEX_DIGEST_LEN + 1];
  base16_encode(desc, sizeof(desc), digest, DIGEST_LEN);
  const char *msg = nullptr;
  // The last two arguments are opposites here: text from a store counts as cached, all other text
  // as fetched. A controller's descriptor passes 0 for both.
  const router_add_result_t r =
      router_add_to_routerlist(ri, &msg, from_cache, !from_cache);
  if (router_add_result_is_final(r)) {
    if (download_status_t *dls =
            router_get_dl_status_by_descriptor_digest(digest)) {
      log_info(LD_GENERAL, "Marking router %s as never downloadable", desc);
      download_status_mark_impossible(dls);
    }
  }
  if (r != ROUTER_ADDED)
    return false;
  // The announcement takes a list, so the descriptor is wrapped in one. Freeing the list leaves ri
  // with the router list.
  smartlist_t *one = smartlist_new();
  smartlist_add(one, ri);
  routerlist_descriptors_added(one, from_cache);
  smartlist_free(one);
  return true;
}

}  // namespace

int router_load_routers_from_string(const char *s, const char *eos,
                                    saved_location_t saved_location,
                                    smartlist_t *requested,
                                    int descriptor_digests,
                                    const char *prepend_annotations) {
  const bool from_cache = saved_location != SAVED_NOWHERE;
  smartlist_t *routers = smartlist_new();
  smartlist_t *invalid = smartlist_new();
  router_parse_list_from_string(&s, eos, routers, saved_location, 0,
                                from_cache, prepend_annotations, invalid);
  // Must run before the adds: it compares each new descriptor with the one still stored for its
  // identity and sets needs_retest_if_added, which the announcement after the add reads. It may
  // also sort the list, so descriptors need not be added in text order. Failure counts are reset
  // only for text that is not from the cache.
  routers_update_status_from_consensus_networkstatus(routers, !from_cache);
  log_info(LD_DIR, "%d elements to add", smartlist_len(routers));

  int n_added = 0;
  for (auto *ri : smartlist_items<routerinfo_t>(routers)) {
    if (requested && !take_requested(requested, ri, descriptor_digests)) {
      // No one has taken this descriptor over yet, so it is freed here.
      routerinfo_free_(ri);
      continue;
    }
    if (add_one(ri, from_cache))
      ++n_added;
  }
  // The digests in invalid are owned here and freed below; the parsed descriptors were each added,
  // refused or freed in the loop above.
  for (const char *digest : smartlist_items<const char>(invalid))
    mark_unparseable(digest, requested, descriptor_digests);
  smartlist_free_all(invalid);
  smartlist_free(routers);

  routerlist_t *rl = router_get_routerlist();
  routerlist_assert_ok(rl);
  if (n_added)
    router_rebuild_store(0, &rl->desc_store);
  return n_added;
}

// Returns 1 when the descriptor was added, 0 when it parsed but was refused, and -1 when it did
// not parse. In the last two cases *msg says why.
int router_load_single_router(const char *s, uint8_t purpose, int cache,
                              const char **msg) {
  vek_assert(msg);
  *msg = nullptr;
  char *annotations = nullptr;
  // The annotations are handed to the parser along with the text, so the purpose comes from the
  // caller; the assertion after parsing relies on that.
  vek_asprintf(&annotations, "@source controller\n@purpose %s\n",
               router_purpose_to_string(purpose));
  routerinfo_t *ri = router_parse_entry_from_string(s, nullptr, 1, 0,
                                                    annotations, nullptr);
  vek_free(annotations);
  if (!ri) {
    log_warn(LD_DIR, "Error parsing router descriptor; dropping.");
    *msg = "Couldn't parse router descriptor.";
    return -1;
  }
  vek_assert(ri->purpose == purpose);
  // This process's own descriptor must not enter the list from outside. ri still belongs to this
  // function here, so it is freed.
  if (router_is_me(ri)) {
    log_warn(LD_DIR, "Router's identity key matches mine; dropping.");
    *msg = "Router's identity key matches mine.";
    routerinfo_free_(ri);
    return 0;
  }
  // Set before the add, so that the mark is in place when the router list takes the descriptor.
  if (!cache)
    ri->cache_info.do_not_cache = 1;

  smartlist_t *one = smartlist_new();
  smartlist_add(one, ri);
  // The 0 keeps the download failure counts: a descriptor handed in by a controller says nothing
  // about whether downloads work.
  routers_update_status_from_consensus_networkstatus(one, 0);
  const router_add_result_t r = router_add_to_routerlist(ri, msg, 0, 0);
  if (r == ROUTER_ADDED) {
    routerlist_descriptors_added(one, 0);
    smartlist_free(one);
    log_debug(LD_DIR, "Added router to list");
    return 1;
  }
  // Frees only the wrapper; after a refusal ri itself must not be touched.
  smartlist_free(one);
  // A refusal has to come with a reason, since callers rely on *msg. Only an authority's rejection
  // is also logged here.
  vek_assert(*msg);
  if (r == ROUTER_AUTHDIR_REJECTS)
    log_warn(LD_DIR, "Couldn't add router to list: %s Dropping.", *msg);
  return 0;
}

// Controllers are told of the whole batch first; then each descriptor gets its follow-up work. The
// list stays the caller's.
void routerlist_descriptors_added(smartlist_t *list, int from_cache) {
  vek_assert(list);
  control_event_descriptors_changed(list);
  for (auto *ri : smartlist_items<routerinfo_t>(list)) {
    if (ri->purpose == ROUTER_PURPOSE_BRIDGE)
      learned_bridge_descriptor(ri, from_cache, 1);
    if (ri->needs_retest_if_added) {
      // Cleared before the test starts, so one changed descriptor leads to one test.
      ri->needs_retest_if_added = 0;
      dirserv_single_reachability_test(approx_time(), ri);
    }
  }
}
