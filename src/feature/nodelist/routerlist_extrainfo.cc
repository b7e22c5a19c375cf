// Extra-info documents in the router list: each is kept only when it fits
// the descriptor that names it; and sorting descriptors by identity.
#include <cstring>

#include "feature/dirclient/dlstatus.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Stores extra-info documents in the router list and sorts descriptors by identity. Text is parsed
// into documents, and each goes to the add function, which looks up the current descriptor of its
// identity and the descriptor that names it, then lets the judging step store or refuse it. The
// outcome decides whether the document leaves the caller's request list and whether its download
// is marked impossible. After the whole batch the list's invariants are asserted and the
// extra-info store is handed over for rebuilding.
int compare_routerinfo_by_id_digest(const void **a, const void **b) {
  auto *ra = static_cast<const routerinfo_t *>(*a);
  auto *rb = static_cast<const routerinfo_t *>(*b);
  return memcmp(ra->cache_info.identity_digest, rb->cache_info.identity_digest,
                DIGEST_LEN);
}

// Checks EI against the descriptor SD that names it (of the current
// descriptor RI); stores it when it fits.
router_add_result_t judge_and_store(routerlist_t *rl, extrainfo_t *ei,
                                    const routerinfo_t *ri,
                                    signed_descriptor_t *sd, int severity,
                                    const char **msg, int from_cache) {
  const char *reason = nullptr;
  if (routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, sd,
                                             &reason)) {
    char ri_id[HEX_DIGEST_LEN + 1], ei_id[HEX_DIGEST_LEN + 1];
    base16_encode(ri_id, sizeof(ri_id), ri->cache_info.identity_digest,
                  DIGEST_LEN);
    base16_encode(ei_id, sizeof(ei_id), ei->cache_info.identity_digest,
                  DIGEST_LEN);
    log_fn(severity, LD_DIR,
           "router info incompatible with extra info (ri id: %s, ei id %s, "
           "reason: %s)",
           ri_id, ei_id, reason);
    *msg = reason;
    // The flag is read after the check above, to which sd was passed. It separates a document that
    // is bad in itself from one that merely does not fit the descriptor held now.
    return sd->extrainfo_is_bogus ? ROUTER_BAD_EXTRAINFO
                                  : ROUTER_NOT_IN_CONSENSUS;
  }
  // The map takes ownership of ei under the document's own digest and hands back the previous
  // holder of that key, if there was one.
  auto *replaced = static_cast<extrainfo_t *>(digestmap_set(
      rl->extra_info_map, ei->cache_info.signed_descriptor_digest, ei));
  if (replaced) {
    // The length must be read before the replaced document is freed below.
    rl->extrainfo_store.bytes_dropped +=
        replaced->cache_info.signed_descriptor_len;
    extrainfo_free_(replaced);
  }
  // A document loaded from the cache is already on disk, so appending it again would duplicate it
  // in the journal.
  if (!from_cache)
    signed_desc_append_to_journal(&ei->cache_info, &rl->extrainfo_store);
  return ROUTER_ADDED;
}

void mark_never_downloadable(const char *ei_digest) {
  // The download status lives in the descriptor that names the document, so without such a
  // descriptor there is nothing to mark.
  signed_descriptor_t *sd = router_get_by_extrainfo_digest(ei_digest);
  if (!sd)
    return;
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), ei_digest, DIGEST_LEN);
  log_info(LD_GENERAL,
           "Marking extrainfo with descriptor %s as unparseable, and "
           "therefore undownloadable",
           hex);
  download_status_mark_impossible(&sd->ei_dl_status);
}

// Takes the hex form of DIGEST out of REQUESTED; false when it was not
// there.
bool take_from(smartlist_t *requested, const char *digest) {
  // Two hex digits for each digest byte, plus the terminating NUL.
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
  if (!smartlist_contains_string(requested, hex))
    return false;
  smartlist_string_remove(requested, hex);
  return true;
}

}  // namespace

// Reorders the pointers in place and leaves each routerlist_index alone, so a caller that sorts
// the router list's own routers must renumber them afterwards.
void routers_sort_by_identity(smartlist_t *routers) {
  smartlist_sort(routers, compare_routerinfo_by_id_digest);
}

// Takes over ei whatever the outcome: it ends up in the map or is freed here. After any result but
// ROUTER_ADDED the caller must not touch it again.
router_add_result_t router_add_extrainfo_to_routerlist(extrainfo_t *ei,
                                                       const char **msg,
                                                       int from_cache) {
  // Static, so the limits last across calls, and separate, so that one message does not use up the
  // allowance of the other.
  static ratelim_t no_entry_limit = ratelim_init(1800);
  static ratelim_t mismatch_limit = ratelim_init(1800);
  routerlist_t *rl = router_get_routerlist();
  const int severity = from_cache ? LOG_INFO : LOG_WARN;
  const char *digest = ei->cache_info.signed_descriptor_digest;
  const routerinfo_t *ri = static_cast<routerinfo_t *>(
      digestmap_get(rl->identity_map, ei->cache_info.identity_digest));
  auto *sd = static_cast<signed_descriptor_t *>(
      digestmap_get(rl->desc_by_eid_map, digest));

  router_add_result_t result;
  // This test comes first because the judging step reads the identity key and digest through ri.
  if (!ri) {
    *msg = "No descriptor for this relay.";
    result = ROUTER_NOT_IN_CONSENSUS;
  } else if (!sd) {
    log_fn_ratelim(&no_entry_limit, LOG_DEBUG, LD_DIR,
                   "No entry found in extrainfo map.");
    *msg = "No descriptor names this document.";
    result = ROUTER_BAD_EXTRAINFO;
  } else if (memcmp(sd->extra_info_digest, digest, DIGEST_LEN)) {
    log_fn_ratelim(&mismatch_limit, severity, LD_BUG,
                   "Mismatch in digest in extrainfo map.");
    *msg = "Mismatch in digest in extrainfo map.";
    result = ROUTER_BAD_EXTRAINFO;
  } else {
    result = judge_and_store(rl, ei, ri, sd, severity, msg, from_cache);
  }
  if (result != ROUTER_ADDED)
    extrainfo_free_(ei);
  return result;
}

void router_load_extrainfo_from_string(const char *s, const char *eos,
                                       saved_location_t saved_location,
                                       smartlist_t *requested,
                                       int descriptor_digests) {
  const bool from_cache = saved_location != SAVED_NOWHERE;
  smartlist_t *documents = smartlist_new();
  smartlist_t *invalid = smartlist_new();
  // The 1 asks for extra-info documents, where the descriptor loader passes 0. Digests of entries
  // that could not be parsed are collected in invalid.
  router_parse_list_from_string(&s, eos, documents, saved_location, 1,
                                from_cache, nullptr, invalid);
  for (auto *ei : smartlist_items<extrainfo_t>(documents)) {
    char digest[DIGEST_LEN], identity[DIGEST_LEN];
    // Both digests are copied out first, because the add below frees a refused document and they
    // are still needed afterwards.
    memcpy(digest, ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
    memcpy(identity, ei->cache_info.identity_digest, DIGEST_LEN);
    const char *msg = nullptr;
    const router_add_result_t r =
        router_add_extrainfo_to_routerlist(ei, &msg, from_cache);
    // The request list holds hex strings of one kind, document digests or identities, so the
    // lookup has to use the same kind. A refused document stays on the list.
    if (r == ROUTER_ADDED && requested)
      take_from(requested, descriptor_digests ? digest : identity);
    // A final result means that fetching the same document again cannot help.
    if (router_add_result_is_final(r))
      mark_never_downloadable(digest);
  }
  for (const char *digest : smartlist_items<const char>(invalid)) {
    // With a request list, only a digest found on it is marked; without one, every unparseable
    // digest is.
    if (requested && !take_from(requested, digest))
      continue;
    mark_never_downloadable(digest);
  }
  // The digests in invalid belong to this function, while the documents were taken over by the add
  // step, so for those only the list itself is freed.
  smartlist_free_all(invalid);
  smartlist_free(documents);

  routerlist_t *rl = router_get_routerlist();
  routerlist_assert_ok(rl);
  router_rebuild_store(0, &rl->extrainfo_store);
}
