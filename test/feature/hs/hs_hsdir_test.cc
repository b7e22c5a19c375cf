// The onion-service directory hash ring on an installed microdescriptor
// consensus of keyed relays, the clock set to the consensus: node
// positions (computed here from the byte layouts), the responsible
// directories, the choice of one with its requery wait, the disaster
// value and the timing that follows the voting interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "feature/hs/hs_common.h"
#include "feature/hs/hs_known_answer.h"
#include "feature/hs/shared_random_srv.h"
#include "hs_dirinfo_fixture.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The explicit length keeps zero bytes inside the digest. std::string compares its characters as
// unsigned bytes, so < on these strings is the byte order of the ring, which the sorting and
// landing code below relies on.
std::string index_bytes(const uint8_t *p) {
  return std::string(reinterpret_cast<const char *>(p), DIGEST256_LEN);
}

constexpr time_t kHsdirHour = 3600;
constexpr time_t kDay = 86400;

// Recomputes each hash input by hand, so the ring code is checked against the byte layout and not
// against itself. The order of the last two integers differs between the helpers: position() puts
// the period number before the period length of 1440 minutes, disaster() and replica() put the
// length first.
class HsDirRing : public HsDirInfoFixture {
 protected:
  static std::string disaster(uint64_t period) {
    return sha3({"shared-random-disaster", be64(1440), be64(period)});
  }
  static std::string position(const std::string &ed_id,
                              const std::string &srv, uint64_t period) {
    return sha3({"node-idx", ed_id, srv, be64(period), be64(1440)});
  }
  // Replica numbers start at 1, as the calls below show; 0 would give a position that is not
  // looked up.
  static std::string replica(uint64_t n, const ed25519_public_key_t &blinded,
                             uint64_t period) {
    return sha3({"store-at-idx",
                 std::string(reinterpret_cast<const char *>(blinded.pubkey),
                             32),
                 be64(n), be64(1440), be64(period)});
  }
  // Periods last 1440 minutes and start at noon UTC, hence the 720. For t = 86400, midnight, (1440
  // - 720) / 1440 = 0; for t = 129600, the next noon, (2160 - 720) / 1440 = 1. A time before 43200
  // would wrap in the unsigned cast.
  static uint64_t period_of(time_t t) { return uint64_t(t / 60 - 720) / 1440; }
  static const node_t *node_of(const dirdocs_relay &r) {
    return node_get_by_id(r.identity.data());
  }

  // The responsible directories (nicknames) of BLINDED.
  static std::vector<std::string> responsible(
      const ed25519_public_key_t &blinded, uint64_t period, bool fetch,
      bool second = false) {
    // The list borrows its entries, so the names are copied out and then just the list is freed.
    smartlist_t *dirs = smartlist_new();
    // The two flags swap places here: this helper takes fetch before second, the library takes
    // second before fetch.
    hs_get_responsible_hsdirs(&blinded, period, second, fetch, dirs);
    std::vector<std::string> out;
    for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(dirs))
      out.push_back(rs->nickname);
    smartlist_free(dirs);
    return out;
  }
  // The directory names sorted by their fetch position.
  static std::vector<std::string> ring_by_fetch(
      const std::vector<dirdocs_relay> &relays) {
    // Pairs sort by their first member, so the position decides and the name would only break a
    // tie.
    std::vector<std::pair<std::string, std::string>> ring;
    for (const dirdocs_relay &r : relays)
      ring.emplace_back(index_bytes(node_of(r)->hsdir_index.fetch), r.nickname);
    std::sort(ring.begin(), ring.end());
    std::vector<std::string> names;
    for (auto &[pos, name] : ring)
      names.push_back(name);
    return names;
  }
};

TEST_F(HsDirRing, PositionsOutsideTheGapUseThePreviousValue) {
  const std::string prev(32, 'p'), cur(32, 'c');
  const time_t va = nearest(6 * kHsdirHour);  // between midnight and noon
  const std::vector<dirdocs_relay> relays = hsdir_relays();
  install(va, relays, prev, cur);
  // The gap runs from noon, when a period starts, to midnight, when a new shared value arrives.
  // Six in the morning lies outside it.
  ASSERT_EQ(0, hs_in_period_between_tp_and_srv(nullptr, approx_time()));
  const uint64_t tp = period_of(va);
  for (const dirdocs_relay &r : relays) {
    SCOPED_TRACE(r.nickname);
    const node_t *node = node_of(r);
    ASSERT_NE(nullptr, node);
    // Before noon the running period began before the latest value appeared, so fetching and the
    // first upload set use the previous value. The second upload set is already for the next
    // period and uses the current one.
    EXPECT_EQ(position(r.ed25519_id, prev, tp),
              index_bytes(node->hsdir_index.fetch));
    EXPECT_EQ(index_bytes(node->hsdir_index.fetch),
              index_bytes(node->hsdir_index.store_first));
    EXPECT_EQ(position(r.ed25519_id, cur, tp + 1),
              index_bytes(node->hsdir_index.store_second));
  }
}

TEST_F(HsDirRing, PositionsInsideTheGapUseTheCurrentValueOrTheDisaster) {
  // After the period starts at noon.
  const time_t va = nearest(18 * kHsdirHour);
  const std::vector<dirdocs_relay> relays = hsdir_relays();
  install(va, relays);  // no shared-random values at all
  ASSERT_EQ(1, hs_in_period_between_tp_and_srv(nullptr, approx_time()));
  const uint64_t tp = period_of(va);
  for (const dirdocs_relay &r : relays) {
    SCOPED_TRACE(r.nickname);
    const node_t *node = node_of(r);
    // In the gap the running period goes with the current value, so fetching matches the second
    // upload set and the first upload set is the period before. With no values installed, each
    // falls back to the disaster value of its own period.
    EXPECT_EQ(position(r.ed25519_id, disaster(tp), tp),
              index_bytes(node->hsdir_index.fetch));
    EXPECT_EQ(position(r.ed25519_id, disaster(tp - 1), tp - 1),
              index_bytes(node->hsdir_index.store_first));
    EXPECT_EQ(index_bytes(node->hsdir_index.fetch),
              index_bytes(node->hsdir_index.store_second));
  }
  // Every client derives the same value, asked twice or more.
  for (int i = 0; i < 3; ++i) {
    // The caller owns the returned buffer, so every round frees its own.
    uint8_t *v = hs_get_current_srv(tp + 5, nullptr);
    EXPECT_EQ(disaster(tp + 5), index_bytes(v));
    vek_free(v);
  }
}

TEST_F(HsDirRing, ANonLiveConsensusLeavesPositionsZero) {
  const std::vector<dirdocs_relay> relays = hsdir_relays();
  install(nearest(6 * kHsdirHour), relays);
  node_t *node = node_get_mutable_by_id(relays[0].identity.data());
  // Installing the consensus may already have filled the positions. They are cleared so that zeros
  // afterwards show that the next call set none.
  memset(&node->hsdir_index, 0, sizeof(node->hsdir_index));
  // The clock moves first, because whether the consensus is live is judged at the time of the
  // call.
  update_approx_time(approx_time() + 5 * kDay);
  node_set_hsdir_index(node, networkstatus_get_latest_consensus());
  EXPECT_EQ(std::string(32, '\0'), index_bytes(node->hsdir_index.fetch));
  EXPECT_EQ(std::string(32, '\0'), index_bytes(node->hsdir_index.store_second));
}

// Both replicas land on the sole relay. The search must stop after a full turn and list it once,
// for fetches and uploads alike.
TEST_F(HsDirRing, OneDirectoryIsResponsibleOnce) {
  const std::vector<dirdocs_relay> relays = hsdir_relays(1);
  install(nearest(6 * kHsdirHour), relays);
  ed25519_public_key_t blinded{};
  blinded.pubkey[0] = 1;
  const uint64_t tp = hs_get_time_period_num(0);
  const std::vector<std::string> only = {relays[0].nickname};
  EXPECT_EQ(only, responsible(blinded, tp, true));
  EXPECT_EQ(only, responsible(blinded, tp, false));
}

TEST_F(HsDirRing, ReplicasWrapAndSkipWhatAnEarlierOneTook) {
  const std::vector<dirdocs_relay> relays = hsdir_relays();
  install(nearest(6 * kHsdirHour), relays);
  const uint64_t tp = hs_get_time_period_num(0);
  const std::vector<std::string> ring = ring_by_fetch(relays);
  // The highest position on the ring; a replica beyond it has to wrap to the start.
  std::string last_pos;
  for (const dirdocs_relay &r : relays)
    last_pos = std::max(last_pos, index_bytes(node_of(r)->hsdir_index.fetch));

  // Where a replica lands: the index of the first directory at or after it.
  auto landing = [&](const std::string &pos) {
    // Counts the positions below pos. If pos is above all N of them the count is N, and N % N = 0
    // is the first directory.
    size_t i = 0;
    std::vector<std::string> sorted;
    for (const dirdocs_relay &r : relays)
      sorted.push_back(index_bytes(node_of(r)->hsdir_index.fetch));
    std::sort(sorted.begin(), sorted.end());
    while (i < sorted.size() && sorted[i] < pos)
      ++i;
    return i % sorted.size();
  };
  bool wrapped = false, adjacent = false;
  // Random keys are drawn until both special cases have turned up. The limit of 2000 keeps the
  // loop finite.
  for (int attempt = 0; attempt < 2000 && !(wrapped && adjacent); ++attempt) {
    ed25519_public_key_t blinded{};
    crypto_rand(reinterpret_cast<char *>(blinded.pubkey), 32);
    const std::string r1 = replica(1, blinded, tp);
    const std::string r2 = replica(2, blinded, tp);
    const std::vector<std::string> got = responsible(blinded, tp, true);
    if (!wrapped && r1 > last_pos) {
      SCOPED_TRACE("wrap");
      wrapped = true;
      // A fetch takes three directories for each of the two replicas. Replica 1 lies past the last
      // position, so its first directory is the lowest on the ring.
      ASSERT_EQ(6u, got.size());
      EXPECT_EQ(ring[0], got[0]);
    }
    if (!adjacent && landing(r1) == landing(r2)) {
      SCOPED_TRACE("adjacent replicas");
      adjacent = true;
      // Both replicas start at the same directory. The first takes start to start + 2; the second
      // must skip those and takes start + 3 to start + 5, which makes six neighbours in ring
      // order.
      const size_t start = landing(r1);
      ASSERT_EQ(6u, got.size());
      for (size_t k = 0; k < 6; ++k)
        EXPECT_EQ(ring[(start + k) % ring.size()], got[k]) << k;
    }
  }
  // Without these two checks the test would pass even if neither case had come up.
  EXPECT_TRUE(wrapped);
  EXPECT_TRUE(adjacent);
  // Uploads take four per replica.
  ed25519_public_key_t blinded{};
  blinded.pubkey[3] = 3;
  // Two replicas of four make eight at most. A small ring may leave the second replica fewer, so
  // the test sets bounds and not an exact size.
  const std::vector<std::string> store = responsible(blinded, tp, false);
  EXPECT_GE(store.size(), 4u);
  EXPECT_LE(store.size(), 8u);
}

TEST_F(HsDirRing, ADirectoryIsNotAskedAgainWithinTheRequeryPeriod) {
  const std::vector<dirdocs_relay> relays = hsdir_relays(1);
  install(nearest(6 * kHsdirHour), relays);
  const routerstatus_t *rs = node_of(relays[0])->rs;
  ASSERT_NE(nullptr, rs);
  const char *key = "descriptor-key";
  // The choice reads the wall clock: retry when a second ticks over.
  auto pick_after = [&](time_t asked_ago, bool *limited) {
    // A tick between recording the request and picking would turn an age of 900 into 901 and blur
    // the limit under test. A round counts only if the second is the same at both ends.
    for (;;) {
      const time_t t0 = time(nullptr);
      // Drops what an earlier round or call recorded, including the pick itself, so the planted
      // time is the one that counts.
      hs_purge_last_hid_serv_requests();
      hs_lookup_last_hid_serv_request(rs, key, t0 - asked_ago, 1);
      smartlist_t *dirs = smartlist_new();
      smartlist_add(dirs, const_cast<routerstatus_t *>(rs));
      const routerstatus_t *got = hs_pick_hsdir(dirs, key, limited);
      // The pick empties the list it is given, which is why each round builds a new one.
      EXPECT_EQ(0, smartlist_len(dirs));
      smartlist_free(dirs);
      if (time(nullptr) == t0)
        return got;
    }
  };
  bool limited = false;
  // The limit is inclusive: a request 900 seconds old still blocks, one 901 seconds old does not.
  EXPECT_EQ(nullptr, pick_after(900, &limited));
  EXPECT_TRUE(limited);
  EXPECT_EQ(rs, pick_after(901, &limited));
  // The flag was true from the call before, so this also shows that a successful pick resets it.
  EXPECT_FALSE(limited);
  // The pick was recorded, so asking again at once is refused.
  EXPECT_GE(hs_lookup_last_hid_serv_request(rs, key, 0, 0), time(nullptr) - 1);
  // Another key is not limited by this one; purging the key frees it.
  EXPECT_EQ(0, hs_lookup_last_hid_serv_request(rs, "other-key", 0, 0));
  hs_purge_hid_serv_from_last_hid_serv_requests(key);
  EXPECT_EQ(0, hs_lookup_last_hid_serv_request(rs, key, 0, 0));
  // The request table outlives the fixture's locals, so it is emptied for the tests that follow.
  hs_purge_last_hid_serv_requests();
}

TEST_F(HsDirRing, HalfHourVotesMovePeriodsToSixInTheMorning) {
  const time_t va = nearest(3 * kHsdirHour);
  install(va, hsdir_relays(), "", "", 1800);
  EXPECT_EQ(1800, get_voting_interval());
  // A phase is 12 voting rounds and a run is 24: 12 * 30 minutes = 6 hours and 24 * 30 minutes =
  // 12 hours.
  EXPECT_EQ(6 * kHsdirHour, sr_state_get_phase_duration());
  EXPECT_EQ(12 * kHsdirHour, sr_state_get_protocol_run_duration());
  // The period offset is also 12 rounds, so the start moves from noon to 06:00. At 03:00 the next
  // start is therefore three hours ahead.
  EXPECT_EQ(6 * kHsdirHour, hs_get_start_time_of_next_time_period(va) % kDay);
  // With 12-hour runs, 03:00 lies in the run from midnight to noon, so its start is the day's
  // midnight.
  EXPECT_EQ(va - va % kDay, sr_state_get_start_time_of_current_protocol_run());
}

}  // namespace
