// Collating the entries of a round's votes per relay: which votes count
// for a relay when they agree or disagree on its Ed25519 identity.
#include "feature/dirauth/dircollate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "support/siphash_key.h"

namespace {

// One vote's listing of a relay: RSA identity byte and Ed25519 byte (0:
// the entry lists no Ed25519 identity).
struct listing {
  char rsa;
  char ed;
};

// Votes made of listings; the test owns every object.
struct vote_set {
  explicit vote_set(const std::vector<std::vector<listing>> &votes) {
    for (const auto &lines : votes) {
      auto ns = std::make_unique<networkstatus_t>();
      ns->type = NS_TYPE_VOTE;
      ns->routerstatus_list = smartlist_new();
      for (const listing &l : lines) {
        auto vrs = std::make_unique<vote_routerstatus_t>();
        memset(vrs->status.identity_digest, l.rsa, DIGEST_LEN);
        if (l.ed) {
          memset(vrs->ed25519_id, l.ed, sizeof(vrs->ed25519_id));
          vrs->has_ed25519_listing = 1;
        }
        vrs->ed25519_collated = 1;  // stale: collation must clear it
        smartlist_add(ns->routerstatus_list, vrs.get());
        entries.push_back(std::move(vrs));
      }
      nss.push_back(std::move(ns));
    }
  }
  ~vote_set() {
    for (auto &ns : nss)
      smartlist_free(ns->routerstatus_list);
  }
  std::vector<std::unique_ptr<networkstatus_t>> nss;
  std::vector<std::unique_ptr<vote_routerstatus_t>> entries;
};

// What the collator made of a relay: which votes count, which agree.
struct outcome {
  char rsa;
  std::string counted;  // per vote: '.' not counted, 'c' counted, 'a' agrees
  bool operator==(const outcome &) const = default;
};
void PrintTo(const outcome &o, std::ostream *os) {
  *os << "{" << int(o.rsa) << " " << o.counted << "}";
}

std::vector<outcome> collate(const vote_set &set, int n_authorities) {
  dircollator_t *dc = dircollator_new(int(set.nss.size()), n_authorities);
  for (const auto &ns : set.nss)
    dircollator_add_vote(dc, ns.get());
  dircollator_collate(dc, 32);
  std::vector<outcome> out;
  for (int i = 0; i < dircollator_n_routers(dc); ++i) {
    vote_routerstatus_t **lst = dircollator_get_votes_for_router(dc, i);
    outcome o{0, ""};
    for (size_t v = 0; v < set.nss.size(); ++v) {
      if (lst[v])
        o.rsa = lst[v]->status.identity_digest[0];
      o.counted += !lst[v] ? '.' : lst[v]->ed25519_collated ? 'a' : 'c';
    }
    out.push_back(o);
  }
  dircollator_free(dc);
  return out;
}

struct collate_row {
  const char *name;
  std::vector<std::vector<listing>> votes;
  int n_authorities;
  std::vector<outcome> expected;
};

TEST(DirCollate, WhichVotesCountForARelay) {
  test_install_siphash_key();
  const std::vector<listing> rk = {{1, 7}}, rnone = {{1, 0}}, rk2 = {{1, 8}};
  const collate_row rows[] = {
      {"five of nine agree, a keyless vote joins them",
       {rk, rk, rk, rk, rk, rnone}, 9, {{1, "aaaaac"}}},
      {"a vote with another key does not count",
       {rk, rk, rk, rk, rk, rk2}, 9, {{1, "aaaaa."}}},
      {"no key has a majority: by RSA identity alone",
       {rk, rk, rk, rk, rk2, rk2, rk2, rk2}, 9, {{1, "cccccccc"}}},
      {"four of nine is no majority", {rk, rk, rk, rk}, 9, {}},
      {"relays come out in RSA-identity order",
       {{{9, 0}, {3, 0}, {5, 0}}, {{9, 0}, {3, 0}, {5, 0}}}, 3,
       {{3, "cc"}, {5, "cc"}, {9, "cc"}}},
  };
  for (const collate_row &row : rows) {
    SCOPED_TRACE(row.name);
    vote_set set(row.votes);
    EXPECT_EQ(row.expected, collate(set, row.n_authorities));
  }
}

}  // namespace
