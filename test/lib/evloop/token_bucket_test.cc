/*
 * Checks token buckets in three layers: the raw signed counter, the read/write pair refilled in
 * steps of its timestamp, and the counter refilled per unit of time. A level may fall below zero
 * as debt and is capped at the burst on refill. Timestamps are passed in as plain numbers, so no
 * test depends on a clock. Return values report crossings between empty and non-empty, not the
 * level itself.
 */
#include "lib/evloop/token_bucket.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "lib/err/util_bug.h"

namespace {

// The burst is stored as a signed 32-bit value, so 3000000000 is cut to 2147483647. A zero rate or
// burst is reported as a bug but still stored as given.
TEST(TokenBucketTest, CfgInit) {
  struct row {
    const char *name;
    uint32_t rate, burst;
    int32_t stored_burst;
    bool bug;
  } rows[] = {
      {"plain", 10, 100, 100, false},
      {"huge burst capped", 10, 3000000000u, INT32_MAX, false},
      {"zero rate", 0, 100, 100, true},
      {"zero burst", 10, 0, 0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t bugs = vek_bug_get_count();
    token_bucket_cfg_t cfg;
    token_bucket_cfg_init(&cfg, r.rate, r.burst);
    EXPECT_EQ(cfg.rate, r.rate);
    EXPECT_EQ(cfg.burst, r.stored_burst);
    EXPECT_EQ(vek_bug_get_count() > bugs, r.bug);
  }
}

// The new level is the old one plus rate times steps, cut at the burst: 50 + 6 * 10 = 110 becomes
// 100, and -50 + 2 * 16 stays in debt at -18. The result is 1 only when the level goes from zero
// or less to above zero. The deep-debt row has a gap of 4294967294, more than a signed 32-bit
// value holds.
TEST(TokenBucketTest, RawRefillAndDecrement) {
  struct row {
    const char *name;
    uint32_t rate;
    int32_t burst, level;
    uint32_t steps;
    int32_t after;
    int became_nonempty;
  } rows[] = {
      {"partial", 10, 100, 0, 3, 30, 1},
      {"to burst", 10, 100, 50, 6, 100, 0},
      {"exactly the gap", 10, 100, 50, 5, 100, 0},
      {"still negative", 16, 100, -50, 2, -18, 0},
      {"negative to positive", 16, 100, -50, 4, 14, 1},
      {"full from deep debt", 1, INT32_MAX, INT32_MIN + 1, UINT32_MAX,
       INT32_MAX, 1},
      {"zero steps", 10, 100, 0, 0, 0, 0},
      {"rate 0 never refills", 0, 100, -5, 1000, -5, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const token_bucket_cfg_t cfg = {r.rate, r.burst};
    token_bucket_raw_t b = {r.level};
    EXPECT_EQ(token_bucket_raw_refill_steps(&b, &cfg, r.steps),
              r.became_nonempty);
    EXPECT_EQ(b.bucket, r.after);
  }
}

// The result is 1 only when a positive level drops to zero or below, so a bucket already at 0
// gives 0 while its debt grows to -10. Counts of zero or less change nothing, and a count of 2^40
// stops at INT32_MIN instead of wrapping.
TEST(TokenBucketTest, RawDec) {
  struct row {
    const char *name;
    int32_t level;
    ssize_t n;
    int32_t after;
    int became_empty;
  } rows[] = {
      {"to zero", 10, 10, 0, 1},
      {"past zero", 10, 15, -5, 1},
      {"not yet", 10, 9, 1, 0},
      {"already empty", 0, 10, -10, 0},
      {"zero count", 5, 0, 5, 0},
      {"negative count", 5, -1, 5, 0},
      {"huge count clamps", 5, ssize_t(1) << 40, INT32_MIN, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    token_bucket_raw_t b = {r.level};
    EXPECT_EQ(token_bucket_raw_dec(&b, r.n), r.became_empty);
    EXPECT_EQ(b.bucket, r.after);
  }
}

// Adjusting only lowers a level above the burst, 80 to 50, and leaves debt alone; resetting fills
// the bucket whatever its level.
TEST(TokenBucketTest, RawResetAndAdjust) {
  const token_bucket_cfg_t cfg = {1, 50};
  token_bucket_raw_t b = {80};
  token_bucket_raw_adjust(&b, &cfg);
  EXPECT_EQ(b.bucket, 50);
  b.bucket = -3;
  token_bucket_raw_adjust(&b, &cfg);
  EXPECT_EQ(b.bucket, -3);
  token_bucket_raw_reset(&b, &cfg);
  EXPECT_EQ(b.bucket, 50);
}

// A step is 16 timestamp units, and 1000/s becomes 16 tokens per step. Rates too small for a whole
// token give 1, since a rate of 0 would never refill the bucket.
TEST(TokenBucketTest, RwRatePerStep) {
  struct row {
    const char *name;
    uint32_t rate, per_step;
  } rows[] = {
      {"1000/s", 1000, 16}, {"60/s", 60, 1}, {"59/s", 59, 1},
      {"1/s", 1, 1},        {"0/s", 0, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    token_bucket_rw_t b;
    token_bucket_rw_init(&b, r.rate, 100, 0);
    EXPECT_EQ(b.cfg.rate, r.per_step);
  }
}

// With 1000/s each whole step of 16 units adds 16 tokens, up to the burst of 100; the tests below
// count on these numbers.
class RwBucketTest : public ::testing::Test {
 protected:
  void SetUp() override { token_bucket_rw_init(&b_, 1000, 100, kStart); }
  static constexpr uint32_t kStart = 1000;
  token_bucket_rw_t b_;
};

TEST_F(RwBucketTest, RefillsByWholeSteps) {
  EXPECT_EQ(token_bucket_rw_get_read(&b_), 100);
  EXPECT_EQ(token_bucket_rw_dec_read(&b_, 150), 1);
  EXPECT_EQ(token_bucket_rw_get_read(&b_), -50);
  EXPECT_EQ(token_bucket_rw_refill(&b_, kStart + 32), 0);  // 2 steps
  EXPECT_EQ(token_bucket_rw_get_read(&b_), -18);
  // 256 units are 16 steps, so -18 + 256 is cut to 100. The result is 1 for the read bucket alone,
  // as the write bucket was full all along.
  EXPECT_EQ(token_bucket_rw_refill(&b_, kStart + 32 + 256), 1);
  EXPECT_EQ(token_bucket_rw_get_read(&b_), 100);
  EXPECT_EQ(token_bucket_rw_get_write(&b_), 100);
}

TEST_F(RwBucketTest, ShortIntervalsAccumulate) {
  token_bucket_rw_dec(&b_, 100, 100);
  // 15 units are less than a step, so the stamp must stay where it is. Had it moved, the next call
  // would see 1 unit and the 15 would be lost.
  EXPECT_EQ(token_bucket_rw_refill(&b_, kStart + 15), 0);
  EXPECT_EQ(token_bucket_rw_get_read(&b_), 0);
  // 3 combines 1 for read and 2 for write, both of which left zero.
  EXPECT_EQ(token_bucket_rw_refill(&b_, kStart + 16), 3);
  EXPECT_EQ(token_bucket_rw_get_read(&b_), 16);
  EXPECT_EQ(token_bucket_rw_get_write(&b_), 16);
  EXPECT_EQ(b_.last_refilled_at_timestamp, kStart + 16);
}

TEST_F(RwBucketTest, BackwardsStampOnlyMovesTheStamp) {
  token_bucket_rw_dec(&b_, 100, 100);
  EXPECT_EQ(token_bucket_rw_refill(&b_, kStart - 1), 0);
  EXPECT_EQ(token_bucket_rw_get_read(&b_), 0);
  EXPECT_EQ(b_.last_refilled_at_timestamp, kStart - 1);
  // The stamp wraps around 2^32 like the coarse clock.
  token_bucket_rw_reset(&b_, UINT32_MAX - 7);
  token_bucket_rw_dec(&b_, 100, 0);
  // Seen modulo 2^32, going from UINT32_MAX - 7 to 8 is 16 units, one step, so read rises from 0
  // to 16.
  EXPECT_EQ(token_bucket_rw_refill(&b_, 8), 1);
  EXPECT_EQ(token_bucket_rw_get_read(&b_), 16);
}

TEST_F(RwBucketTest, DecReportsBucketsThatBecameEmpty) {
  token_bucket_rw_adjust(&b_, 1000, 5);
  EXPECT_EQ(token_bucket_rw_get_read(&b_), 5);
  EXPECT_EQ(token_bucket_rw_dec(&b_, 5, 0), 1);
  // Read goes from 0 to -1 and is not reported again, while write drops from 5 to 0 and gives 2.
  EXPECT_EQ(token_bucket_rw_dec(&b_, 1, 5), 2);
  EXPECT_EQ(token_bucket_rw_dec(&b_, -1, 1), 0);  // bug: read unchanged
  EXPECT_EQ(token_bucket_rw_get_read(&b_), -1);
  EXPECT_EQ(token_bucket_rw_get_write(&b_), -1);
}

// Time counts in single units here: from 100 to 103 at 2 per unit adds 6. The burst of 4 set by
// the adjustment later is also what the reset fills to.
TEST(TokenBucketTest, CounterRefillsPerUnit) {
  token_bucket_ctr_t c;
  token_bucket_ctr_init(&c, 2, 10, 100);
  EXPECT_EQ(token_bucket_ctr_get(&c), 10);
  token_bucket_raw_dec(&c.counter, 10);
  token_bucket_ctr_refill(&c, 103);
  EXPECT_EQ(token_bucket_ctr_get(&c), 6);
  token_bucket_ctr_refill(&c, 50);  // went backwards: stamp only
  EXPECT_EQ(token_bucket_ctr_get(&c), 6);
  EXPECT_EQ(c.last_refilled_at_timestamp, 50u);
  token_bucket_ctr_adjust(&c, 2, 4);
  EXPECT_EQ(token_bucket_ctr_get(&c), 4);
  token_bucket_ctr_reset(&c, 60);
  EXPECT_EQ(token_bucket_ctr_get(&c), 4);
}

}  // namespace
