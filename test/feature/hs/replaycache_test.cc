// The replay cache at chosen seconds: entries that never expire, expiry
// and refresh under a horizon, test-only lookups, clock steps backwards,
// scrubbing, and the refused arguments.
#include "feature/hs/replaycache.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

// The internal calls take the time as an argument, so the tests move the clock by adding to this
// value and need no waiting. It must stay positive, as a time of 0 is refused as an argument.
constexpr time_t kStart = 1700000000;

// Frees the cache at the end of the scope, also when a failed ASSERT leaves the test early. It is
// the one owner of r, so hand on r and do not copy the struct.
struct cache_ptr {
  replaycache_t *r;
  cache_ptr(time_t horizon, time_t interval)
      : r(replaycache_new(horizon, interval)) {}
  ~cache_ptr() { replaycache_free(r); }
};

// Looks S up and records it in one step: 0 means new or expired, 1 means a replay. ELAPSED may be
// null.
int offer(replaycache_t *r, time_t now, const std::string &s,
          time_t *elapsed = nullptr) {
  return replaycache_add_and_test_internal(now, r, s.data(), s.size(),
                                           elapsed);
}

// A horizon of 0 switches expiry off, so a copy is still caught 365 days, or 31,536,000 seconds,
// later.
TEST(ReplayCache, WithoutAHorizonEveryRepeatIsAReplay) {
  cache_ptr c(0, 0);
  EXPECT_EQ(0, offer(c.r, kStart, "a"));
  EXPECT_EQ(0, offer(c.r, kStart, "b"));
  time_t elapsed = -1;
  EXPECT_EQ(1, offer(c.r, kStart + 86400 * 365, "a", &elapsed));
  EXPECT_EQ(86400 * 365, elapsed);
  // Three offers but two entries: a repeat updates its entry instead of adding one.
  EXPECT_EQ(2u, replay_cache_count(c.r));
}

TEST(ReplayCache, UnderAHorizonOldEntriesExpireAndRepeatsRefresh) {
  struct row {
    const char *name;
    time_t second_offer;  // seconds after the first
    int replay;
  };
  const row rows[] = {
      {"same second", 0, 1},
      {"at the horizon", 300, 1},
      {"past the horizon", 301, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // After the scrub of the first offer the long interval keeps further scrubs out, so the lookup
    // itself must recognise an expired entry. The horizon counts as inside: an age of 300 is a
    // replay, 301 is not.
    cache_ptr c(300, 1000000);
    ASSERT_EQ(0, offer(c.r, kStart, "x"));
    EXPECT_EQ(r.replay, offer(c.r, kStart + r.second_offer, "x"));
    // Either way the entry now carries the second offer's time.
    EXPECT_EQ(1, replaycache_test_and_elapsed_internal(
                     kStart + r.second_offer + 300, c.r, "x", 1, nullptr));
  }
}

// Offers come every 200 seconds under a horizon of 300. At 400 seconds the first offer is already
// too old, so only the refresh at 200 makes this one a replay.
TEST(ReplayCache, ASteadyStreamOfCopiesNeverExpires) {
  cache_ptr c(300, 0);
  ASSERT_EQ(0, offer(c.r, kStart, "x"));
  for (time_t t = kStart + 200; t < kStart + 2000; t += 200)
    EXPECT_EQ(1, offer(c.r, t, "x")) << t - kStart;
}

// The test-only lookup must neither add a missing entry, as the count of 0 shows, nor add a second
// one when it finds a match.
TEST(ReplayCache, TestingChangesNothing) {
  cache_ptr c(0, 0);
  time_t elapsed = -1;
  EXPECT_EQ(0, replaycache_test_and_elapsed_internal(kStart, c.r, "x", 1,
                                                     &elapsed));
  EXPECT_EQ(0u, replay_cache_count(c.r));
  ASSERT_EQ(0, offer(c.r, kStart, "x"));
  EXPECT_EQ(1, replaycache_test_and_elapsed_internal(kStart + 7, c.r, "x", 1,
                                                     &elapsed));
  EXPECT_EQ(7, elapsed);
  EXPECT_EQ(1u, replay_cache_count(c.r));
}

// The entry is 100 seconds ahead of the lookup. The difference would be -100, but 0 is reported,
// and the entry still counts as a replay.
TEST(ReplayCache, AnEntryFromTheFutureReportsZeroElapsed) {
  cache_ptr c(0, 0);
  ASSERT_EQ(0, offer(c.r, kStart + 100, "x"));
  time_t elapsed = -1;
  EXPECT_EQ(1, offer(c.r, kStart, "x", &elapsed));
  EXPECT_EQ(0, elapsed);
  EXPECT_EQ(1, replaycache_test_and_elapsed_internal(kStart, c.r, "x", 1,
                                                     &elapsed));
  EXPECT_EQ(0, elapsed);
}

TEST(ReplayCache, ScrubsDropExpiredEntriesOncePerInterval) {
  // An interval of 0 scrubs at every offer: at 11 seconds "old" is past the horizon of 10 and
  // goes.
  cache_ptr every(10, 0);
  ASSERT_EQ(0, offer(every.r, kStart, "old"));
  ASSERT_EQ(0, offer(every.r, kStart + 11, "new"));
  EXPECT_EQ(1u, replay_cache_count(every.r));  // "old" scrubbed at once

  cache_ptr rarely(10, 100);
  ASSERT_EQ(0, offer(rarely.r, kStart, "old"));  // first scrub here
  // "old" is 95 seconds old and expired, but still counted, as the last scrub was less than 100
  // seconds ago. At 100 seconds the scrub runs and drops it, while "new", aged 5, stays.
  ASSERT_EQ(0, offer(rarely.r, kStart + 95, "new"));
  EXPECT_EQ(2u, replay_cache_count(rarely.r));  // not yet time to scrub
  replaycache_scrub_if_needed_internal(kStart + 100, rarely.r);
  EXPECT_EQ(1u, replay_cache_count(rarely.r));
}

TEST(ReplayCache, StupidArgumentsAreRefusedWithABugNote) {
  log_capture logs;
  // A negative horizon gives no cache at all, whereas a negative interval is noted and the cache
  // is made anyway.
  EXPECT_EQ(nullptr, replaycache_new(-1, 0));
  EXPECT_TRUE(logs.has("negative horizon"));
  cache_ptr c(0, -5);
  ASSERT_NE(nullptr, c.r);
  EXPECT_TRUE(logs.has("negative interval"));
  // An empty item, a time of 0 and a null cache each return 0 as a new item would, so only the log
  // tells them apart. Together they make the three notes counted below.
  EXPECT_EQ(0, replaycache_add_and_test_internal(kStart, c.r, "x", 0,
                                                 nullptr));
  EXPECT_EQ(0, replaycache_add_and_test_internal(0, c.r, "x", 1, nullptr));
  EXPECT_EQ(0, replaycache_add_and_test_internal(kStart, nullptr, "x", 1,
                                                 nullptr));
  EXPECT_EQ(3, logs.count("called with stupid parameters"));
  EXPECT_EQ(0u, replay_cache_count(c.r));
  EXPECT_EQ(0u, replay_cache_count(nullptr));
  replaycache_t *none = nullptr;
  replaycache_free_(none);
  EXPECT_TRUE(logs.has("replaycache_free() called on NULL"));
}

TEST(ReplayCache, TheWallClockFormsUseTheCurrentSecond) {
  cache_ptr c(0, 0);
  EXPECT_EQ(0, replaycache_add_and_test(c.r, "x", 1));
  time_t elapsed = -1;
  EXPECT_EQ(1, replaycache_add_test_and_elapsed(c.r, "x", 1, &elapsed));
  // The clock may pass into the next second between the two calls, so 1 is accepted as well as 0.
  EXPECT_GE(elapsed, 0);
  EXPECT_LE(elapsed, 1);
  EXPECT_EQ(1, replaycache_test_and_elapsed(c.r, "x", 1, nullptr));
}

}  // namespace
