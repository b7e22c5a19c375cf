// Token buckets: a level that refills at a rate up to a burst ceiling and
// is spent by use; it may go negative. A configuration record, a bare
// bucket, a read/write pair refilled from the coarse monotonic stamp (one
// step is 16 stamp units; rates are per second), and a counting bucket
// refilled from any caller-chosen clock (one unit is one step). Integer
// arithmetic only. A rate of 0 refills nothing.
//
// Buckets are plain records embedded in their owner; main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct token_bucket_cfg_t {
  uint32_t rate;  // tokens added per step
  int32_t burst;  // ceiling, at most INT32_MAX
};

struct token_bucket_raw_t {
  int32_t bucket;  // current level; negative after overspending
};

struct token_bucket_rw_t {
  token_bucket_cfg_t cfg;
  token_bucket_raw_t read_bucket;
  token_bucket_raw_t write_bucket;
  uint32_t last_refilled_at_timestamp;  // coarse stamp units
};

struct token_bucket_ctr_t {
  token_bucket_cfg_t cfg;
  token_bucket_raw_t counter;
  uint32_t last_refilled_at_timestamp;  // the caller's clock units
};

// Stores RATE and BURST (capped at INT32_MAX). Zero values are bugs,
// reported and stored anyway.
void token_bucket_cfg_init(token_bucket_cfg_t *cfg, uint32_t rate,
                           uint32_t burst);

// Level = burst / level = min(level, burst).
void token_bucket_raw_reset(token_bucket_raw_t *bucket,
                            const token_bucket_cfg_t *cfg);
void token_bucket_raw_adjust(token_bucket_raw_t *bucket,
                             const token_bucket_cfg_t *cfg);
// Adds STEPS steps of tokens, up to the burst. 1 when the level went from
// 0 or below to above 0, else 0.
int token_bucket_raw_refill_steps(token_bucket_raw_t *bucket,
                                  const token_bucket_cfg_t *cfg,
                                  uint32_t elapsed_steps);
// Spends N tokens. 1 when the bucket just became empty (it was above 0 and
// N is at least its level), else 0. A negative N is a bug: 0, no change.
int token_bucket_raw_dec(token_bucket_raw_t *bucket, ssize_t n);

// Read/write pairs. RATE is in tokens per second; NOW_TS is
// monotime_coarse_get_stamp().
void token_bucket_rw_init(token_bucket_rw_t *bucket, uint32_t rate,
                          uint32_t burst, uint32_t now_ts);
void token_bucket_rw_adjust(token_bucket_rw_t *bucket, uint32_t rate,
                            uint32_t burst);
void token_bucket_rw_reset(token_bucket_rw_t *bucket, uint32_t now_ts);
// Refills by the whole steps since the last refill. Bit 0: the read bucket
// became non-empty; bit 1: the write bucket did.
int token_bucket_rw_refill(token_bucket_rw_t *bucket, uint32_t now_ts);
int token_bucket_rw_dec_read(token_bucket_rw_t *bucket, ssize_t n);
int token_bucket_rw_dec_write(token_bucket_rw_t *bucket, ssize_t n);
// Both decrements. Bit 0: the read bucket became empty; bit 1: the write
// bucket did.
int token_bucket_rw_dec(token_bucket_rw_t *bucket, ssize_t n_read,
                        ssize_t n_written);
inline int32_t token_bucket_rw_get_read(const token_bucket_rw_t *bucket) {
  return bucket->read_bucket.bucket;
}
inline int32_t token_bucket_rw_get_write(const token_bucket_rw_t *bucket) {
  return bucket->write_bucket.bucket;
}

// Counting buckets; spend with token_bucket_raw_dec(&ctr->counter, n).
void token_bucket_ctr_init(token_bucket_ctr_t *bucket, uint32_t rate,
                           uint32_t burst, uint32_t now_ts);
void token_bucket_ctr_adjust(token_bucket_ctr_t *bucket, uint32_t rate,
                             uint32_t burst);
void token_bucket_ctr_reset(token_bucket_ctr_t *bucket, uint32_t now_ts);
void token_bucket_ctr_refill(token_bucket_ctr_t *bucket, uint32_t now_ts);
inline int32_t token_bucket_ctr_get(const token_bucket_ctr_t *bucket) {
  return bucket->counter.bucket;
}
