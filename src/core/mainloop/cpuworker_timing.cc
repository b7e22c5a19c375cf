// The measured cost of circuit handshakes on the worker threads, from
// which the pending queue estimates how long waiting requests would take.
#include <cinttypes>

#include "core/mainloop/cpuworker.h"
#include "core/mainloop/cpuworker_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"

namespace {

// Keeps, per handshake type, a sample count and two sums in microseconds: time on the worker and
// the full round trip. onionskin_should_time picks the jobs to measure, onionskin_note_timing adds
// their results, and the estimate and the log line are computed from the sums. The arrays have no
// lock, so callers must stay on the main thread.
constexpr int kNTypes = MAX_ONION_HANDSHAKE_TYPE + 1;
constexpr uint64_t kAlwaysTimeBelow = 4096;
constexpr unsigned kTimeOneIn = 128;
constexpr uint64_t kHalveAt = 500000;
constexpr int64_t kMaxRoundtripUsec = 2000000;
constexpr uint64_t kMinSamplesForEstimate = 100;
constexpr uint64_t kDefaultUsecPerHandshake = 1000;

uint64_t onionskins_n_processed[kNTypes];
uint64_t onionskins_usec_internal[kNTypes];
uint64_t onionskins_usec_roundtrip[kNTypes];

}  // namespace

void onionskin_note_timing(uint16_t type, uint32_t n_usec,
                           int64_t roundtrip_usec) {
  if (type > MAX_ONION_HANDSHAKE_TYPE || roundtrip_usec < 0 ||
      roundtrip_usec >= kMaxRoundtripUsec)
    return;
  onionskins_n_processed[type] += 1;
  onionskins_usec_internal[type] += n_usec;
  onionskins_usec_roundtrip[type] += uint64_t(roundtrip_usec);
  // Halving all three together keeps the averages: 500000 samples totalling 100000000 usec become
  // 250000 and 50000000, still 200 each.
  if (onionskins_n_processed[type] >= kHalveAt) {
    onionskins_n_processed[type] /= 2;
    onionskins_usec_internal[type] /= 2;
    onionskins_usec_roundtrip[type] /= 2;
  }
}

bool onionskin_should_time(uint16_t type) {
  if (type > MAX_ONION_HANDSHAKE_TYPE)
    return false;
  // This counts samples noted, not jobs seen, so failed handshakes do not use up the quota.
  // Halving leaves 250000, so a type does not fall back to full measuring.
  if (onionskins_n_processed[type] < kAlwaysTimeBelow)
    return true;
  return crypto_fast_rng_get_uint(get_thread_fast_rng(), kTimeOneIn) == 0;
}

void onionskin_timing_clear(void) {
  for (int i = 0; i < kNTypes; ++i)
    onionskins_n_processed[i] = onionskins_usec_internal[i] =
        onionskins_usec_roundtrip[i] = 0;
}

// Below 100 samples, 50 requests are put at 50000 usec. With 200 samples totalling 60000 usec they
// come to 50 * 60000 / 200 = 15000; multiplying first avoids losing the fraction of the average.
uint64_t estimated_usec_for_onionskins(uint32_t n, uint16_t onionskin_type) {
  if (onionskin_type > MAX_ONION_HANDSHAKE_TYPE ||
      onionskins_n_processed[onionskin_type] < kMinSamplesForEstimate)
    return uint64_t(n) * kDefaultUsecPerHandshake;
  return uint64_t(n) * onionskins_usec_internal[onionskin_type] /
         onionskins_n_processed[onionskin_type];
}

void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name) {
  if (onionskin_type < 0 || onionskin_type > MAX_ONION_HANDSHAKE_TYPE)
    return;
  const uint64_t count = onionskins_n_processed[onionskin_type];
  const uint64_t internal = onionskins_usec_internal[onionskin_type];
  const uint64_t roundtrip = onionskins_usec_roundtrip[onionskin_type];
  // Keeps zero out of both divisions and stops the unsigned subtraction below from wrapping.
  if (!count || !internal || !roundtrip || roundtrip < internal)
    return;
  const uint64_t overhead = roundtrip - internal;
  if (overhead / count == 0)
    return;
  log_fn(severity, LD_OR,
         "%s onionskins have averaged %u usec overhead (%.2f%%) in "
         "cpuworker code ",
         onionskin_type_name, unsigned(overhead / count),
         100.0 * double(overhead) / double(internal));
}
