// The process-wide bandwidth buckets and byte counters. Nothing reads or
// writes under the buckets yet: a connection may write its whole output
// buffer; the buckets already follow the options.
#include <cstdint>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/token_bucket.h"
#include "lib/time/compat_time.h"

namespace {

token_bucket_rw_t global_bucket;          // all rate-limited traffic
token_bucket_rw_t global_relayed_bucket;  // traffic relayed for others
uint64_t total_bytes_read = 0;
uint64_t total_bytes_written = 0;

uint32_t clamp_rate(uint64_t v) {
  return v > INT32_MAX ? uint32_t(INT32_MAX) : uint32_t(v);
}

struct rates_t {
  uint32_t rate, burst, relayed_rate, relayed_burst;
};

// Relayed traffic has its own limits when RelayBandwidthRate is set.
rates_t rates_of(const or_options_t *options) {
  rates_t r;
  r.rate = clamp_rate(options->BandwidthRate);
  r.burst = clamp_rate(options->BandwidthBurst);
  const bool relayed_own = options->RelayBandwidthRate != 0;
  r.relayed_rate =
      relayed_own ? clamp_rate(options->RelayBandwidthRate) : r.rate;
  r.relayed_burst =
      relayed_own ? clamp_rate(options->RelayBandwidthBurst) : r.burst;
  return r;
}

}  // namespace

void connection_bucket_init(const or_options_t *options) {
  const rates_t r = rates_of(options);
  const uint32_t now = monotime_coarse_get_stamp();
  token_bucket_rw_init(&global_bucket, r.rate, r.burst, now);
  token_bucket_rw_init(&global_relayed_bucket, r.relayed_rate,
                       r.relayed_burst, now);
}

void connection_bucket_adjust(const or_options_t *options) {
  const rates_t r = rates_of(options);
  token_bucket_rw_adjust(&global_bucket, r.rate, r.burst);
  token_bucket_rw_adjust(&global_relayed_bucket, r.relayed_rate,
                         r.relayed_burst);
}

uint64_t get_bytes_read(void) { return total_bytes_read; }
uint64_t get_bytes_written(void) { return total_bytes_written; }

void stats_increment_bytes_read_and_written(uint64_t r, uint64_t w) {
  total_bytes_read += r;
  total_bytes_written += w;
}

void reset_bytes_read_and_written(void) {
  total_bytes_read = 0;
  total_bytes_written = 0;
}

size_t connection_bucket_write_limit(const connection_t *conn, time_t) {
  return connection_get_outbuf_len(conn);
}
