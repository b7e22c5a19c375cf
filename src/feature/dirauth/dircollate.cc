/*
 * Votes go in one at a time and fill two tables of arrays indexed by vote number, one keyed by RSA
 * identity and one by the pair of RSA and Ed25519 identities. Collating first settles the relays
 * that have a majority pair, then lets the remaining ones count by RSA identity alone, and files
 * the chosen array under the relay's RSA identity. That result table borrows its arrays from the
 * two input tables, so all three must be freed together. The order of calls is new, add, collate,
 * read; assertions stop an addition after collating and a read before it.
 */
#include "feature/dirauth/dircollate.h"

#include <cstring>

#include "ext/siphash/siphash.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/ht.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Named, not anonymous: dircollator_t has fields of these types, and a type
// with linkage must not hold members of an unnamed namespace's types.
namespace dircollate_internal {

constexpr size_t kEdIdLen = 32;
constexpr size_t kPairKeyLen = DIGEST_LEN + kEdIdLen;

// The entries of one (RSA identity, Ed25519 identity) pair.
struct ddmap_entry_t {
  ht_entry<ddmap_entry_t> node;
  // The RSA digest fills the first 20 bytes and the Ed25519 identity the other 32, so the start of
  // the key can be passed on as an RSA identity.
  uint8_t key[kPairKeyLen];
  vote_routerstatus_t **vrs_lst;  // owned, N_VOTES long
};

uint32_t ddmap_entry_hash(const ddmap_entry_t *e) {
  return uint32_t(siphash24g(e->key, sizeof(e->key)));
}
bool ddmap_entries_eq(const ddmap_entry_t *a, const ddmap_entry_t *b) {
  return memcmp(a->key, b->key, sizeof(a->key)) == 0;
}
using double_digest_map =
    ht_impl<ddmap_entry_t, &ddmap_entry_t::node, ddmap_entry_hash,
            ddmap_entries_eq>;

}  // namespace dircollate_internal
using dircollate_internal::ddmap_entry_t;
using dircollate_internal::double_digest_map;
using dircollate_internal::kEdIdLen;

namespace {

int count_listed(vote_routerstatus_t *const *lst, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i)
    count += lst[i] != nullptr;
  return count;
}

}  // namespace

struct dircollator_t {
  int n_votes;
  int n_authorities;
  // Index of the array slot that the next vote fills, the same in both tables.
  int next_vote_num;
  bool is_collated;
  digestmap_t *by_rsa_id;  // owned arrays of N_VOTES entries
  ht_head<ddmap_entry_t> by_rsa_and_ed_id;
  digestmap_t *collated_by_rsa_id;  // borrowed arrays
  smartlist_t *all_rsa_sha1_lst;    // owned 20-byte digests, sorted
};

namespace {

vote_routerstatus_t **new_entry_array(const dircollator_t *dc) {
  return static_cast<vote_routerstatus_t **>(
      vek_calloc(size_t(dc->n_votes), sizeof(vote_routerstatus_t *)));
}

void add_by_pair(dircollator_t *dc, int vote_num, vote_routerstatus_t *vrs) {
  // Only the key is filled in, because hashing and comparison read nothing else of the probe.
  ddmap_entry_t probe;
  memcpy(probe.key, vrs->status.identity_digest, DIGEST_LEN);
  memcpy(probe.key + DIGEST_LEN, vrs->ed25519_id, kEdIdLen);
  ddmap_entry_t *e = double_digest_map::find_or_insert(
      &dc->by_rsa_and_ed_id, &probe, [&] {
        auto *made = static_cast<ddmap_entry_t *>(
            vek_malloc_zero(sizeof(ddmap_entry_t)));
        memcpy(made->key, probe.key, sizeof(made->key));
        made->vrs_lst = new_entry_array(dc);
        return made;
      });
  vek_assert(e->vrs_lst[vote_num] == nullptr);
  e->vrs_lst[vote_num] = vrs;
}

// Files LST itself, not a copy. Must run at most once per relay: a second call would put the
// digest into the list twice and the relay would be counted twice.
void record_collated(dircollator_t *dc, const char *rsa_id,
                     vote_routerstatus_t **lst) {
  digestmap_set(dc->collated_by_rsa_id, rsa_id, lst);
  smartlist_add(dc->all_rsa_sha1_lst, vek_memdup(rsa_id, DIGEST_LEN));
}

// Pairs listed by a majority: their entries agree, and the entries of the
// same relay that list no Ed25519 identity join them.
void collate_pairs(dircollator_t *dc) {
  // The bar is set by all authorities, not by the votes that arrived: with 9 authorities it is 4,
  // so a pair needs 5 votes even if only 6 came in. A vote lists a relay once and votes cannot
  // outnumber authorities, so two pairs of one relay cannot both pass.
  const int majority = dc->n_authorities / 2;
  for (ddmap_entry_t **p = double_digest_map::start(&dc->by_rsa_and_ed_id); p;
       p = double_digest_map::next(&dc->by_rsa_and_ed_id, p)) {
    ddmap_entry_t *e = *p;
    if (count_listed(e->vrs_lst, dc->n_votes) <= majority)
      continue;
    const char *rsa_id = reinterpret_cast<const char *>(e->key);
    auto **by_rsa = static_cast<vote_routerstatus_t **>(
        digestmap_get(dc->by_rsa_id, rsa_id));
    vek_assert(by_rsa);
    // Say votes 0 to 4 list (R, E), vote 5 lists R without an Ed25519 listing and vote 6 lists (R,
    // F). Slots 0 to 4 are marked, slot 5 is filled from the RSA table unmarked, and slot 6 stays
    // null. The joining comes after the count, so it cannot help a pair to its majority.
    for (int i = 0; i < dc->n_votes; ++i) {
      if (e->vrs_lst[i])
        e->vrs_lst[i]->ed25519_collated = 1;
      else if (by_rsa[i] && !by_rsa[i]->has_ed25519_listing)
        e->vrs_lst[i] = by_rsa[i];
    }
    record_collated(dc, rsa_id, e->vrs_lst);
  }
}

// Relays whose Ed25519 identities found no majority count by RSA identity.
void collate_rsa_only(dircollator_t *dc) {
  // Runs after collate_pairs, whose results keep a settled relay from being recorded again. With 9
  // authorities, 3 votes for (R, E) and 3 for (R, F) give no majority pair, yet R passes here with
  // 6.
  const int majority = dc->n_authorities / 2;
  digestmap_iter_t *it = digestmap_iter_init(dc->by_rsa_id);
  while (!digestmap_iter_done(it)) {
    const char *rsa_id;
    void *val;
    digestmap_iter_get(it, &rsa_id, &val);
    auto **lst = static_cast<vote_routerstatus_t **>(val);
    if (!digestmap_get(dc->collated_by_rsa_id, rsa_id) &&
        count_listed(lst, dc->n_votes) > majority)
      record_collated(dc, rsa_id, lst);
    it = digestmap_iter_next(dc->by_rsa_id, it);
  }
}

}  // namespace

dircollator_t *dircollator_new(int n_votes, int n_authorities) {
  vek_assert(n_votes <= n_authorities);
  auto *dc = static_cast<dircollator_t *>(vek_malloc_zero(sizeof(dircollator_t)));
  dc->n_votes = n_votes;
  dc->n_authorities = n_authorities;
  dc->by_rsa_id = digestmap_new();
  dc->by_rsa_and_ed_id = ht_head<ddmap_entry_t>{};
  dc->collated_by_rsa_id = digestmap_new();
  dc->all_rsa_sha1_lst = smartlist_new();
  return dc;
}

void dircollator_add_vote(dircollator_t *dc, networkstatus_t *vote) {
  vek_assert(vote->type == NS_TYPE_VOTE);
  vek_assert(dc->next_vote_num < dc->n_votes);
  vek_assert(!dc->is_collated);
  const int vote_num = dc->next_vote_num++;
  for (vote_routerstatus_t *vrs :
       smartlist_items<vote_routerstatus_t>(vote->routerstatus_list)) {
    vrs->ed25519_collated = 0;
    const char *rsa_id = vrs->status.identity_digest;
    auto **lst = static_cast<vote_routerstatus_t **>(
        digestmap_get(dc->by_rsa_id, rsa_id));
    if (!lst) {
      lst = new_entry_array(dc);
      digestmap_set(dc->by_rsa_id, rsa_id, lst);
    }
    // A vote that lists the same RSA identity twice is fatal here.
    vek_assert(lst[vote_num] == nullptr);
    lst[vote_num] = vrs;
    if (vrs->has_ed25519_listing)
      add_by_pair(dc, vote_num, vrs);
  }
}

void dircollator_collate(dircollator_t *dc, int consensus_method) {
  (void)consensus_method;
  vek_assert(!dc->is_collated);
  collate_pairs(dc);
  collate_rsa_only(dc);
  // Both passes add relays in table order, so the sort is what gives the index its ascending
  // order.
  smartlist_sort_digests(dc->all_rsa_sha1_lst);
  dc->is_collated = true;
}

int dircollator_n_routers(const dircollator_t *dc) {
  vek_assert(dc->is_collated);
  return smartlist_len(dc->all_rsa_sha1_lst);
}

vote_routerstatus_t **dircollator_get_votes_for_router(dircollator_t *dc,
                                                       int idx) {
  vek_assert(dc->is_collated);
  vek_assert(idx >= 0 && idx < smartlist_len(dc->all_rsa_sha1_lst));
  const auto *rsa_id =
      static_cast<const char *>(smartlist_get(dc->all_rsa_sha1_lst, idx));
  return static_cast<vote_routerstatus_t **>(
      digestmap_get(dc->collated_by_rsa_id, rsa_id));
}

void dircollator_free_(dircollator_t *dc) {
  if (!dc)
    return;
  // These arrays and those of the pairs are the owned ones; the result table goes later without a
  // free function, or they would be freed twice.
  digestmap_free(dc->by_rsa_id, vek_free_);
  for (ddmap_entry_t **p = double_digest_map::start(&dc->by_rsa_and_ed_id);
       p;) {
    ddmap_entry_t *e = *p;
    // Steps on and unlinks the entry while its memory is still valid.
    p = double_digest_map::next_rmv(&dc->by_rsa_and_ed_id, p);
    vek_free(e->vrs_lst);
    vek_free(e);
  }
  double_digest_map::HT_CLEAR(&dc->by_rsa_and_ed_id);
  digestmap_free(dc->collated_by_rsa_id, nullptr);
  smartlist_free_all(dc->all_rsa_sha1_lst);
  vek_free(dc);
}
