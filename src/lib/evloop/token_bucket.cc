/*
 * Limits use by letting callers spend tokens that come back with time. The raw functions hold the
 * arithmetic on one level; the read/write pair and the counting bucket add a configuration and the
 * stamp of the last refill. Refilling turns the time since that stamp into steps, and spending may
 * push a level below zero. Return values report only the moment a bucket crosses between empty and
 * non-empty, so a caller can stop or resume work on that change. The configuration must be set
 * before a reset, which fills the buckets to its burst.
 */
#include "lib/evloop/token_bucket.h"

#include <algorithm>
#include <cstdint>

#include "lib/err/util_bug.h"
#include "lib/time/compat_time.h"

namespace {

// Stamp units in one step of a read/write pair.
constexpr uint32_t TICKS_PER_STEP = 16;
// Larger gaps between refills mean a clock jump (or a stamp that went
// backwards): the stamp is moved, nothing is refilled.
constexpr uint32_t MAX_REFILL_GAP = 0x3fffffff;

// Levels are signed 32-bit numbers, so a burst of 3000000000 is stored as 2147483647 instead of
// turning negative.
int32_t capped_burst(uint32_t burst) {
  return int32_t(std::min<uint32_t>(burst, INT32_MAX));
}

// Tokens per step of a read/write pair for RATE tokens per second; never
// below 1.
uint32_t rate_per_step(uint32_t rate) {
  // The rate is multiplied in before the conversion so that fractions of a millisecond per step
  // are not lost. If a step lasted 16 ms, a rate of 1000 per second would give 16 tokens per step.
  const uint64_t per_step =
      monotime_coarse_stamp_units_to_approx_msec(uint64_t(rate) *
                                                 TICKS_PER_STEP) / 1000;
  return per_step > 1 ? uint32_t(std::min<uint64_t>(per_step, UINT32_MAX))
                      : 1;
}

void rw_set_cfg(token_bucket_rw_t *bucket, uint32_t rate, uint32_t burst) {
  vek_assert_nonfatal(burst > 0);
  bucket->cfg.rate = rate_per_step(rate);
  bucket->cfg.burst = capped_burst(burst);
}

}  // namespace

void token_bucket_cfg_init(token_bucket_cfg_t *cfg, uint32_t rate,
                           uint32_t burst) {
  vek_assert_nonfatal(rate > 0);
  vek_assert_nonfatal(burst > 0);
  cfg->rate = rate;
  cfg->burst = capped_burst(burst);
}

void token_bucket_raw_reset(token_bucket_raw_t *bucket,
                            const token_bucket_cfg_t *cfg) {
  bucket->bucket = cfg->burst;
}

// Only lowers the level: a bucket below the new burst keeps what it has and is not topped up.
void token_bucket_raw_adjust(token_bucket_raw_t *bucket,
                             const token_bucket_cfg_t *cfg) {
  bucket->bucket = std::min(bucket->bucket, cfg->burst);
}

int token_bucket_raw_refill_steps(token_bucket_raw_t *bucket,
                                  const token_bucket_cfg_t *cfg,
                                  uint32_t elapsed_steps) {
  const int32_t before = bucket->bucket;
  if (cfg->rate == 0)
    return 0;  // nothing ever refills
  // Needs 64 bits, since the level may be as low as INT32_MIN while the burst is as high as
  // INT32_MAX.
  const int64_t gap = int64_t(cfg->burst) - before;
  // Dividing the gap avoids a large product. With level 0, burst 100 and rate 30, the quotient is
  // 3: three steps give 90, and four go straight to 100.
  if (gap / cfg->rate < elapsed_steps)
    bucket->bucket = cfg->burst;
  else
    bucket->bucket = int32_t(before + int64_t(elapsed_steps) * cfg->rate);
  // True only on the crossing: going from -5 to 25 gives 1, from 5 to 35 gives 0.
  return before <= 0 && bucket->bucket > 0;
}

int token_bucket_raw_dec(token_bucket_raw_t *bucket, ssize_t n) {
  if (BUG(n < 0))
    return 0;
  const int32_t before = bucket->bucket;
  // Clamped rather than wrapped: a huge spend leaves the bucket deeply empty.
  bucket->bucket = int32_t(std::max<int64_t>(int64_t(before) - n, INT32_MIN));
  // Reports the crossing once. From level 10, spending 15 leaves -5 and returns 1; spending 3 more
  // leaves -8 and returns 0.
  return before > 0 && n >= before;
}

void token_bucket_rw_init(token_bucket_rw_t *bucket, uint32_t rate,
                          uint32_t burst, uint32_t now_ts) {
  *bucket = token_bucket_rw_t{};
  // Must come before the reset, which takes both levels from the configured burst.
  rw_set_cfg(bucket, rate, burst);
  token_bucket_rw_reset(bucket, now_ts);
}

// Leaves the refill stamp alone, so time already elapsed is credited at the new rate by the next
// refill.
void token_bucket_rw_adjust(token_bucket_rw_t *bucket, uint32_t rate,
                            uint32_t burst) {
  rw_set_cfg(bucket, rate, burst);
  token_bucket_raw_adjust(&bucket->read_bucket, &bucket->cfg);
  token_bucket_raw_adjust(&bucket->write_bucket, &bucket->cfg);
}

void token_bucket_rw_reset(token_bucket_rw_t *bucket, uint32_t now_ts) {
  token_bucket_raw_reset(&bucket->read_bucket, &bucket->cfg);
  token_bucket_raw_reset(&bucket->write_bucket, &bucket->cfg);
  bucket->last_refilled_at_timestamp = now_ts;
}

int token_bucket_rw_refill(token_bucket_rw_t *bucket, uint32_t now_ts) {
  // Unsigned subtraction stays right when the stamp wraps: from 0xfffffff0 to 0x10 is 32 units, or
  // 2 steps. A stamp that went back by one gives 0xffffffff, which the next test catches.
  const uint32_t elapsed = now_ts - bucket->last_refilled_at_timestamp;
  if (elapsed > MAX_REFILL_GAP) {
    bucket->last_refilled_at_timestamp = now_ts;
    return 0;
  }
  if (elapsed < TICKS_PER_STEP)
    return 0;  // keep the stamp so that short intervals add up
  const uint32_t steps = elapsed / TICKS_PER_STEP;
  int flags = 0;
  // Both buckets are refilled with the same step count before the stamp moves, so they cover the
  // same interval.
  if (token_bucket_raw_refill_steps(&bucket->read_bucket, &bucket->cfg, steps))
    flags |= 1;
  if (token_bucket_raw_refill_steps(&bucket->write_bucket, &bucket->cfg,
                                    steps))
    flags |= 2;
  bucket->last_refilled_at_timestamp = now_ts;
  return flags;
}

int token_bucket_rw_dec_read(token_bucket_rw_t *bucket, ssize_t n) {
  return token_bucket_raw_dec(&bucket->read_bucket, n);
}

int token_bucket_rw_dec_write(token_bucket_rw_t *bucket, ssize_t n) {
  return token_bucket_raw_dec(&bucket->write_bucket, n);
}

// The two decrements are separate statements so that both are always spent. A result of 3 means
// that both buckets ran empty in this call.
int token_bucket_rw_dec(token_bucket_rw_t *bucket, ssize_t n_read,
                        ssize_t n_written) {
  int flags = 0;
  if (token_bucket_rw_dec_read(bucket, n_read))
    flags |= 1;
  if (token_bucket_rw_dec_write(bucket, n_written))
    flags |= 2;
  return flags;
}

void token_bucket_ctr_init(token_bucket_ctr_t *bucket, uint32_t rate,
                           uint32_t burst, uint32_t now_ts) {
  *bucket = token_bucket_ctr_t{};
  token_bucket_cfg_init(&bucket->cfg, rate, burst);
  token_bucket_ctr_reset(bucket, now_ts);
}

// Keeps the stamp and the level, except that a level above the new burst is cut to it.
void token_bucket_ctr_adjust(token_bucket_ctr_t *bucket, uint32_t rate,
                             uint32_t burst) {
  token_bucket_cfg_init(&bucket->cfg, rate, burst);
  token_bucket_raw_adjust(&bucket->counter, &bucket->cfg);
}

void token_bucket_ctr_reset(token_bucket_ctr_t *bucket, uint32_t now_ts) {
  token_bucket_raw_reset(&bucket->counter, &bucket->cfg);
  bucket->last_refilled_at_timestamp = now_ts;
}

void token_bucket_ctr_refill(token_bucket_ctr_t *bucket, uint32_t now_ts) {
  const uint32_t elapsed = now_ts - bucket->last_refilled_at_timestamp;
  // The elapsed units serve directly as steps. After a gap that is too large nothing is added, yet
  // the stamp still moves below, so the next refill starts from the new time.
  if (elapsed <= MAX_REFILL_GAP)
    token_bucket_raw_refill_steps(&bucket->counter, &bucket->cfg, elapsed);
  bucket->last_refilled_at_timestamp = now_ts;
}
