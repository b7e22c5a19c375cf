// Lifetimes of the records of votes and consensuses.
#include <cstring>

#include "feature/dirauth/dirvote.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/document_signature_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The strings go before the list, because freeing the list does not free its elements. A null list
// is accepted, as some lists are filled only for certain document types.
void free_owned_strings(smartlist_t *&sl) {
  if (!sl)
    return;
  for (char *s : smartlist_items<char>(sl))
    vek_free(s);
  smartlist_free(sl);
}

void voter_free(networkstatus_voter_info_t *voter) {
  vek_free(voter->nickname);
  vek_free(voter->address);
  vek_free(voter->contact);
  if (voter->sigs) {
    for (document_signature_t *sig :
         smartlist_items<document_signature_t>(voter->sigs))
      document_signature_free_(sig);
    smartlist_free(voter->sigs);
  }
  vek_free(voter);
}

// The list holds untyped pointers, so ns->type alone decides how each entry is freed. It must
// still be intact here: the wrong branch would treat one struct as the other.
void free_entries(networkstatus_t *ns) {
  if (!ns->routerstatus_list)
    return;
  for (void *rs : smartlist_items<void>(ns->routerstatus_list)) {
    if (ns->type == NS_TYPE_CONSENSUS)
      routerstatus_free_(static_cast<routerstatus_t *>(rs));
    else
      vote_routerstatus_free_(static_cast<vote_routerstatus_t *>(rs));
  }
  smartlist_free(ns->routerstatus_list);
}

}  // namespace

void routerstatus_free_(routerstatus_t *rs) {
  if (!rs)
    return;
  vek_free(rs->exitsummary);
  vek_free(rs);
}

void vote_routerstatus_free_(vote_routerstatus_t *rs) {
  if (!rs)
    return;
  vek_free(rs->version);
  vek_free(rs->protocols);
  // The routerstatus is embedded in this record, not allocated by itself. Its one owned string is
  // therefore freed here; routerstatus_free_() would also try to free the inside of rs.
  vek_free(rs->status.exitsummary);
  for (vote_microdesc_hash_t *h = rs->microdesc; h;) {
    // The link has to be read before its node is freed.
    vote_microdesc_hash_t *next = h->next;
    vek_free(h->microdesc_hash_line);
    vek_free(h);
    h = next;
  }
  vek_free(rs);
}

void document_signature_free_(document_signature_t *sig) {
  if (!sig)
    return;
  vek_free(sig->signature);
  vek_free(sig);
}

// The byte copy leaves both records pointing at one signature buffer. The second copy gives the
// duplicate its own, so that each can go to document_signature_free_() separately. The verdict
// flags are copied along with the rest.
document_signature_t *document_signature_dup(const document_signature_t *sig) {
  auto *dup = static_cast<document_signature_t *>(
      vek_memdup(sig, sizeof(document_signature_t)));
  if (dup->signature)
    dup->signature =
        static_cast<char *>(vek_memdup(sig->signature, sig->signature_len));
  return dup;
}

void networkstatus_vote_free_(networkstatus_t *ns) {
  if (!ns)
    return;
  free_owned_strings(ns->supported_methods);
  free_owned_strings(ns->package_lines);
  free_owned_strings(ns->known_flags);
  free_owned_strings(ns->net_params);
  free_owned_strings(ns->weight_params);
  free_owned_strings(ns->bw_file_headers);
  vek_free(ns->client_versions);
  vek_free(ns->server_versions);
  vek_free(ns->recommended_relay_protocols);
  vek_free(ns->recommended_client_protocols);
  vek_free(ns->required_relay_protocols);
  vek_free(ns->required_client_protocols);
  if (ns->voters) {
    for (networkstatus_voter_info_t *v :
         smartlist_items<networkstatus_voter_info_t>(ns->voters))
      voter_free(v);
    smartlist_free(ns->voters);
  }
  authority_cert_free(ns->cert);
  free_entries(ns);
  // The map's values are borrowed entries that free_entries() has already released, so no free
  // function is passed and the map must not touch them.
  if (ns->desc_digest_map)
    digestmap_free(ns->desc_digest_map, nullptr);
  sr_srv_free(ns->previous_srv);
  sr_srv_free(ns->current_srv);
  dirvote_clear_commits(ns);
  // Must stay after the last release, since it wipes the pointers and the type that the steps
  // above read. The fill keeps a stale reference from finding plausible old contents.
  memset(ns, 0x0b, sizeof(*ns));
  vek_free(ns);
}
