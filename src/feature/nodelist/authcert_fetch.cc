// Fetching missing certificates, counting failed fetches, the deny list
// and the download states the control port reports.
#include <strings.h>

#include <cstring>

#include "app/config/config.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/dircommon/fp_pair.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/routermode.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

// Works out which authority certificates are missing, asks directories for them and keeps the
// download states that pace the retries. A fetch pass reads back the resources of open requests,
// picks configured identities without a current certificate, then picks the (identity, signing
// key) pairs a consensus was signed with, and launches at most one request of each kind. These
// steps share the store's per-identity lists: choosing creates the states, a failure is counted in
// them, and an unexpired certificate resets them. The identity step has to run before the pair
// step, which skips voters that the first already covers.
std::array<std::string_view, N_DENYLISTED_SIGNING_KEYS> authcert_denylist = {
    "0DEAD0000000000000000000000000000000DEAD",
    "1DEAD0000000000000000000000000000000DEAD",
    "2DEAD0000000000000000000000000000000DEAD",
    "3DEAD0000000000000000000000000000000DEAD",
    "4DEAD0000000000000000000000000000000DEAD",
    "5DEAD0000000000000000000000000000000DEAD",
    "6DEAD0000000000000000000000000000000DEAD",
    "7DEAD0000000000000000000000000000000DEAD",
    "8DEAD0000000000000000000000000000000DEAD",
    "9DEAD0000000000000000000000000000000DEAD",
};

namespace {

// The download status of (identity list CL, SK), created when absent.
download_status_t *sk_dl_status(cert_list_t *cl, const char *sk) {
  // Asking about a key is enough to add it, so even a readiness check leaves an entry behind.
  // authority_cert_dl_failed depends on this, because it looks the entry up and does not create
  // it.
  if (!cl->dl_status_map)
    cl->dl_status_map = digestmap_new();
  auto *dls =
      static_cast<download_status_t *>(digestmap_get(cl->dl_status_map, sk));
  if (!dls) {
    dls = static_cast<download_status_t *>(
        vek_malloc(sizeof(download_status_t)));
    *dls = authcert_new_dl_status();
    digestmap_set(cl->dl_status_map, sk, dls);
  }
  return dls;
}

// What open certificate fetches already ask for.
struct pending_certs {
  digestmap_t *ids = digestmap_new();     // identity -> (void*)1
  fp_pair_map_t *pairs = fp_pair_map_new();  // (identity, key) -> (void*)1
  ~pending_certs() {
    // No free function is passed because the values are the shared kMarked pointer, not heap
    // memory.
    digestmap_free(ids, nullptr);
    fp_pair_map_free(pairs, nullptr);
  }
};

// Stands for "present" in the maps used as sets here. What counts is that the pointer is not null,
// since a lookup gives null for an absent key; the text it points to is not read.
void *const kMarked = const_cast<char *>("");

// Reads the "+"-separated hexadecimal items after PREFIX of RESOURCE.
void note_pending_resource(pending_certs *pending, const char *resource) {
  // Parses the same format authority_certs_launch_request writes, so both must change together or
  // open requests go unnoticed and are sent twice. strcmpstart gives 0 on a match, hence the
  // negation.
  const bool by_pair = !strcmpstart(resource, "fp-sk/");
  if (!by_pair && strcmpstart(resource, "fp/"))
    return;
  smartlist_t *items = smartlist_new();
  // Skips the prefix by its length: 6 characters for "fp-sk/", 3 for "fp/".
  smartlist_split_string(items, resource + (by_pair ? 6 : 3), "+", 0, 0);
  for (auto *item : smartlist_items<char>(items)) {
    fp_pair_t pair;
    const size_t hex = 2 * DIGEST_LEN;
    // A pair is 40 digits, a dash and 40 digits, so its length must be 2 * 40 + 1 = 81 with the
    // dash at index 40; the second half then starts at index 41. The length is tested first, which
    // keeps item[hex] inside the string. Items that do not fit either form are dropped without a
    // message.
    if (by_pair && strlen(item) == 2 * hex + 1 && item[hex] == '-' &&
        base16_decode(pair.first, DIGEST_LEN, item, hex) == DIGEST_LEN &&
        base16_decode(pair.second, DIGEST_LEN, item + hex + 1, hex) ==
            DIGEST_LEN)
      fp_pair_map_set(pending->pairs, &pair, kMarked);
    else if (!by_pair && strlen(item) == hex &&
             base16_decode(pair.first, DIGEST_LEN, item, hex) == DIGEST_LEN)
      digestmap_set(pending->ids, pair.first, kMarked);
    vek_free(item);
  }
  smartlist_free(items);
}

void collect_pending(pending_certs *pending) {
  smartlist_t *resources = smartlist_new();
  dirclient_list_pending_resources(DIR_PURPOSE_FETCH_CERTIFICATE, resources);
  // The strings in the list are released here one by one; smartlist_free below is then left with
  // the list itself.
  for (auto *r : smartlist_items<char>(resources)) {
    note_pending_resource(pending, r);
    vek_free(r);
  }
  smartlist_free(resources);
}

bool has_current_cert(const cert_list_t *cl, time_t now,
                      authority_cert_t **cert_out) {
  // Takes the first unexpired certificate in arrival order, which need not be the newest. A
  // certificate whose expiry equals NOW already counts as expired.
  for (auto *c : smartlist_items<authority_cert_t>(cl->certs)) {
    if (now < c->expires) {
      *cert_out = c;
      return true;
    }
  }
  return false;
}

// Step by identity: the configured authorities with no current
// certificate whose download is due, into MISSING_IDS.
void choose_missing_ids(const pending_certs &pending, time_t now,
                        digestmap_t *missing_ids) {
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers())) {
    // Servers that are not v3 authorities have no certificate to look for, and an identity already
    // chosen through an earlier server entry is not examined again.
    if (!(ds->type & V3_DIRINFO) ||
        digestmap_get(missing_ids, ds->v3_identity_digest))
      continue;
    // Creating the list here, even when it stays empty, gives a later failure by identity a state
    // to be counted in.
    cert_list_t *cl = cert_list_get_or_create(ds->v3_identity_digest);
    authority_cert_t *cert = nullptr;
    if (has_current_cert(cl, now, &cert)) {
      // Clears earlier failures both for the identity and for the key of the certificate found, so
      // a later need for a download does not inherit their delay.
      download_status_reset(&cl->dl_status_by_id);
      download_status_reset(sk_dl_status(cl, cert->signing_key_digest));
      continue;
    }
    // Both tests are needed: the first holds back retries after failures, the second avoids
    // repeating a request that is still open.
    if (download_status_is_ready(&cl->dl_status_by_id, now) &&
        !digestmap_get(pending.ids, ds->v3_identity_digest)) {
      log_info(LD_DIR, "No current certificate known for authority %s "
                       "(ID digest %s); launching request.",
               ds->nickname, hex_str(ds->v3_identity_digest, DIGEST_LEN));
      digestmap_set(missing_ids, ds->v3_identity_digest, kMarked);
    }
  }
}

void choose_missing_sig(const networkstatus_voter_info_t *voter,
                        const document_signature_t *sig,
                        const pending_certs &pending, time_t now,
                        fp_pair_map_t *missing_pairs) {
  cert_list_t *cl = cert_list_get_or_create(voter->identity_digest);
  authority_cert_t *cert = authority_cert_get_by_digests(
      voter->identity_digest, sig->signing_key_digest);
  // A held certificate ends the search even when it has expired: this path does not ask for the
  // same pair again. The failure count is cleared just for an unexpired one.
  if (cert) {
    if (now < cert->expires)
      download_status_reset(sk_dl_status(cl, sig->signing_key_digest));
    return;
  }
  // The readiness check also creates the state of this key, so it exists before any request for
  // the pair is launched.
  if (!download_status_is_ready(sk_dl_status(cl, sig->signing_key_digest),
                                now) ||
      fp_pair_map_get_by_digests(pending.pairs, voter->identity_digest,
                                 sig->signing_key_digest))
    return;
  char id_hex[2 * DIGEST_LEN + 1], sk_hex[2 * DIGEST_LEN + 1];
  base16_encode(id_hex, sizeof(id_hex), voter->identity_digest, DIGEST_LEN);
  base16_encode(sk_hex, sizeof(sk_hex), sig->signing_key_digest, DIGEST_LEN);
  if (voter->nickname) {
    log_info(LD_DIR, "We're missing a certificate from authority %s (ID "
                     "digest %s) with signing key %s: launching request.",
             voter->nickname, id_hex, sk_hex);
  } else {
    log_info(LD_DIR, "We're missing a certificate from authority ID digest "
                     "%s with signing key %s: launching request.",
             id_hex, sk_hex);
  }
  fp_pair_map_set_by_digests(missing_pairs, voter->identity_digest,
                             sig->signing_key_digest, kMarked);
}

// Step by signing key, over the voters of CONSENSUS.
void choose_missing_pairs(const networkstatus_t *consensus,
                          const pending_certs &pending,
                          const digestmap_t *missing_ids, time_t now,
                          fp_pair_map_t *missing_pairs) {
  // Read once for the whole pass. When false, voters that are not configured authorities are left
  // out below.
  const bool want_unknown =
      we_want_to_fetch_unknown_auth_certs(get_options());
  for (auto *voter :
       smartlist_items<networkstatus_voter_info_t>(consensus->voters)) {
    // Without signatures there is no signing key to ask for.
    if (!voter->sigs || !smartlist_len(voter->sigs))
      continue;
    if (!want_unknown &&
        !trusteddirserver_get_by_v3_auth_digest(voter->identity_digest))
      continue;
    // cert_list_get is used so that a skipped voter gets no new list. With no certificate held and
    // a request by identity open or about to be launched, asking by key too could fetch the same
    // certificate twice. Once any certificate is held, even an expired one, the exact signing keys
    // are checked.
    cert_list_t *cl = cert_list_get(voter->identity_digest);
    if ((!cl || !smartlist_len(cl->certs)) &&
        (digestmap_get(pending.ids, voter->identity_digest) ||
         digestmap_get(const_cast<digestmap_t *>(missing_ids),
                       voter->identity_digest)))
      continue;
    for (auto *sig : smartlist_items<document_signature_t>(voter->sigs))
      choose_missing_sig(voter, sig, pending, now, missing_pairs);
  }
}

// Where to ask: the directory DIR_HINT that served the consensus is a
// bridge's node (with bridges), a consensus entry or a configured server.
// Every directory we fetch from is one of these, so finding none is ours.
void check_dir_hint(const char *dir_hint) {
  // This check can do no more than log: the hint is not passed on to the requests, and the fetch
  // goes ahead whatever is found.
  if (!dir_hint)
    return;
  if (get_options()->UseBridges && node_get_by_id(dir_hint))
    return;
  if (router_get_consensus_status_by_id(dir_hint) ||
      router_get_fallback_dirserver_by_digest(dir_hint))
    return;
  log_warn(LD_BUG, "Directory %s delivered a consensus, but %sno "
                   "routerstatus could be found for it.",
           hex_str(dir_hint, DIGEST_LEN),
           get_options()->UseBridges ? "no node and " : "");
}

// Asks for the certificates named by ITEMS (owned strings, freed here),
// joined with "+" after PREFIX; nothing when ITEMS is empty.
void authority_certs_launch_request(const char *prefix, smartlist_t *items) {
  // Two items A and B after "fp/" become the single resource "fp/A+B", so many certificates cost
  // one request.
  if (smartlist_len(items)) {
    char *joined = smartlist_join_strings(items, "+", 0, nullptr);
    char *resource = nullptr;
    vek_asprintf(&resource, "%s%s", prefix, joined);
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_CERTIFICATE,
                                 ROUTER_PURPOSE_GENERAL, resource,
                                 PDS_RETRY_IF_NO_SERVERS,
                                 DL_WANT_ANY_DIRSERVER);
    vek_free(resource);
    vek_free(joined);
  }
  // Runs for an empty list as well, because the caller has handed over the list and its strings in
  // every case.
  for (auto *cp : smartlist_items<char>(items))
    vek_free(cp);
  smartlist_free(items);
}

void launch_by_ids(digestmap_t *missing_ids, const pending_certs &pending) {
  smartlist_t *items = smartlist_new();
  for (digestmap_iter_t *it = digestmap_iter_init(missing_ids);
       !digestmap_iter_done(it); it = digestmap_iter_next(missing_ids, it)) {
    const char *id = nullptr;
    void *val = nullptr;
    digestmap_iter_get(it, &id, &val);
    // The item has to be a heap copy, since authority_certs_launch_request frees each string it is
    // given.
    if (!digestmap_get(pending.ids, id))
      smartlist_add_strdup(items, hex_str(id, DIGEST_LEN));
  }
  authority_certs_launch_request("fp/", items);
}

void launch_by_pairs(fp_pair_map_t *missing_pairs,
                     const pending_certs &pending) {
  smartlist_t *items = smartlist_new();
  for (fp_pair_map_iter_t *it = fp_pair_map_iter_init(missing_pairs);
       !fp_pair_map_iter_done(it);
       it = fp_pair_map_iter_next(missing_pairs, it)) {
    fp_pair_t pair;
    // Copies the key into a local pair; the value is not asked for, as every value is the same
    // marker.
    fp_pair_map_iter_get(it, &pair, nullptr);
    if (fp_pair_map_get(pending.pairs, &pair))
      continue;
    char id_hex[2 * DIGEST_LEN + 1], sk_hex[2 * DIGEST_LEN + 1];
    base16_encode(id_hex, sizeof(id_hex), pair.first, DIGEST_LEN);
    base16_encode(sk_hex, sizeof(sk_hex), pair.second, DIGEST_LEN);
    char *item = nullptr;
    vek_asprintf(&item, "%s-%s", id_hex, sk_hex);
    smartlist_add(items, item);
  }
  authority_certs_launch_request("fp-sk/", items);
}

}  // namespace

void authority_certs_fetch_missing(networkstatus_t *consensus, time_t now,
                                   const char *dir_hint) {
  // Returns before any state is created or reset, so a delayed pass leaves the lists untouched.
  if (should_delay_dir_fetches(get_options(), nullptr))
    return;
  pending_certs pending;
  // Has to come before the choosing steps, which consult it. It is a snapshot: requests launched
  // further down are not added to it.
  collect_pending(&pending);
  digestmap_t *missing_ids = digestmap_new();
  fp_pair_map_t *missing_pairs = fp_pair_map_new();
  // Fills missing_ids first because choose_missing_pairs reads it to leave out voters whose
  // certificate is about to be requested by identity.
  choose_missing_ids(pending, now, missing_ids);
  if (consensus)
    choose_missing_pairs(consensus, pending, missing_ids, now, missing_pairs);
  check_dir_hint(dir_hint);
  if (!digestmap_isempty(missing_ids))
    launch_by_ids(missing_ids, pending);
  if (!fp_pair_map_isempty(missing_pairs))
    launch_by_pairs(missing_pairs, pending);
  digestmap_free(missing_ids, nullptr);
  fp_pair_map_free(missing_pairs, nullptr);
}

void authority_cert_dl_failed(const char *id_digest, const char *sk_digest,
                              int status) {
  cert_list_t *cl = cert_list_get(id_digest);
  // A failure for an identity without a list is ignored silently, unlike an unknown signing key
  // below, which is logged.
  if (!cl)
    return;
  download_status_t *dls = &cl->dl_status_by_id;
  if (sk_digest) {
    // Looks up without creating. choose_missing_sig makes the state before it asks for a pair, so
    // a missing one means the failure does not belong to a request chosen there.
    dls = cl->dl_status_map ? static_cast<download_status_t *>(digestmap_get(
                                  cl->dl_status_map, sk_digest))
                            : nullptr;
    if (!dls) {
      char id_hex[2 * DIGEST_LEN + 1], sk_hex[2 * DIGEST_LEN + 1];
      base16_encode(id_hex, sizeof(id_hex), id_digest, DIGEST_LEN);
      base16_encode(sk_hex, sizeof(sk_hex), sk_digest, DIGEST_LEN);
      log_warn(LD_BUG, "Got failure for cert fetch with (fp,sk) = (%s,%s), "
                       "with status %d, but knew nothing about the download.",
               id_hex, sk_hex, status);
      return;
    }
  }
  download_status_increment_failure(dls, status, nullptr,
                                    dir_server_mode(get_options()),
                                    time(nullptr));
}

int authority_cert_dl_looks_uncertain(const char *id_digest) {
  cert_list_t *cl = cert_list_get(id_digest);
  // An unknown identity gives 0. The count starts again when choose_missing_ids finds an unexpired
  // certificate for the authority.
  return cl && download_status_get_n_failures(&cl->dl_status_by_id) >= 2;
}

int authority_cert_is_denylisted(const authority_cert_t *cert) {
  char hex[2 * DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), cert->signing_key_digest, DIGEST_LEN);
  for (std::string_view listed : authcert_denylist) {
    // The size test comes first so that the comparison stays inside the view, which need not end
    // in a null byte. An entry that is not exactly 40 characters long can match no key.
    if (listed.size() == 2 * DIGEST_LEN &&
        !strncasecmp(hex, listed.data(), listed.size()))
      return 1;
  }
  return 0;
}

smartlist_t *list_authority_ids_with_downloads(void) {
  smartlist_t *ids = smartlist_new();
  // Before the store is first used there is no map; the caller then gets an empty list, not NULL.
  digestmap_t *map = authcert_map();
  if (!map)
    return ids;
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it); it = digestmap_iter_next(map, it)) {
    const char *id = nullptr;
    void *val = nullptr;
    digestmap_iter_get(it, &id, &val);
    // The keys belong to the map, so the caller gets copies that outlive changes to it.
    smartlist_add(ids, vek_memdup(id, DIGEST_LEN));
  }
  return ids;
}

download_status_t *id_only_download_status_for_authority_id(
    const char *id_digest) {
  cert_list_t *cl = cert_list_get(id_digest);
  // Points into the list itself, so it shows the live state and must not be freed by the caller.
  return cl ? &cl->dl_status_by_id : nullptr;
}

smartlist_t *list_sk_digests_for_authority_id(const char *id_digest) {
  cert_list_t *cl = cert_list_get(id_digest);
  // NULL tells an unknown identity apart from a known one without key states, which gives an empty
  // list.
  if (!cl)
    return nullptr;
  smartlist_t *sks = smartlist_new();
  if (!cl->dl_status_map)
    return sks;
  for (digestmap_iter_t *it = digestmap_iter_init(cl->dl_status_map);
       !digestmap_iter_done(it);
       it = digestmap_iter_next(cl->dl_status_map, it)) {
    const char *sk = nullptr;
    void *val = nullptr;
    digestmap_iter_get(it, &sk, &val);
    smartlist_add(sks, vek_memdup(sk, DIGEST_LEN));
  }
  return sks;
}

download_status_t *download_status_for_authority_id_and_sk(
    const char *id_digest, const char *sk_digest) {
  cert_list_t *cl = cert_list_get(id_digest);
  // Unlike sk_dl_status, a query here adds neither a map nor an entry, so asking does not change
  // what the lists report.
  if (!cl || !cl->dl_status_map)
    return nullptr;
  return static_cast<download_status_t *>(
      digestmap_get(cl->dl_status_map, sk_digest));
}
