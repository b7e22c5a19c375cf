/*
 * Remembers SHA-256 digests of data with the latest time each was seen, and tells whether new data
 * repeats them. The adding calls record, judge and then scrub old entries; the testing calls leave
 * the cache unchanged. The public forms pass the wall clock to the _internal ones, which take the
 * time as an argument.
 */
#include "feature/hs/replaycache.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

// Named, not anonymous: replaycache_t has fields of these types, and a type
// with linkage must not hold members of an unnamed namespace's types.
namespace replaycache_internal {

using digest_t = std::array<uint8_t, DIGEST256_LEN>;

// The digests are uniformly random: their first bytes are a good hash.
struct digest_hash {
  size_t operator()(const digest_t &d) const {
    size_t h;
    // Copying the bytes avoids an unaligned read; a size_t is shorter than the 32-byte digest.
    memcpy(&h, d.data(), sizeof(h));
    return h;
  }
};

}  // namespace replaycache_internal
using replaycache_internal::digest_hash;
using replaycache_internal::digest_t;

namespace {

digest_t digest_of(const void *data, size_t len) {
  digest_t d;
  crypto_digest256(reinterpret_cast<char *>(d.data()),
                   static_cast<const char *>(data), len, DIGEST_SHA256);
  return d;
}

}  // namespace

struct replaycache_t {
  time_t scrub_interval = 0;
  // Zero means that no scrub has taken place, in which case the interval is not applied.
  time_t scrubbed = 0;
  // Zero means that entries do not expire.
  time_t horizon = 0;
  std::unordered_map<digest_t, time_t, digest_hash> digests_seen;
};

replaycache_t *replaycache_new(time_t horizon, time_t scrub_interval) {
  // A negative horizon gives no cache at all, so callers must handle null; a negative interval is
  // only raised to zero.
  if (horizon < 0) {
    log_info(LD_BUG, "replaycache_new() called with negative"
             " horizon parameter");
    return nullptr;
  }
  if (scrub_interval < 0) {
    log_info(LD_BUG, "replaycache_new() called with negative interval"
             " parameter");
    scrub_interval = 0;
  }
  auto *r = new replaycache_t;
  r->horizon = horizon;
  r->scrub_interval = scrub_interval;
  return r;
}

void replaycache_free_(replaycache_t *r) {
  if (!r) {
    log_info(LD_BUG, "replaycache_free() called on NULL");
    return;
  }
  delete r;
}

int replaycache_add_and_test_internal(time_t present, replaycache_t *r,
                                      const void *data, size_t len,
                                      time_t *elapsed) {
  if (!r || !data || present <= 0 || len == 0) {
    log_info(LD_BUG, "replaycache_add_and_test_internal() called with stupid"
             " parameters; please fix this.");
    // Bad parameters give the same answer as data not seen before, and nothing is recorded.
    return 0;
  }
  int result = 0;
  // One lookup both inserts a new digest and finds an old one; for an old one the stored time is
  // left as it was, so it can be judged before it is updated.
  const auto [it, inserted] = r->digests_seen.try_emplace(
      digest_of(data, len), present);
  if (!inserted) {
    time_t &seen = it->second;
    // With horizon 100 and present 1000, a digest seen at 899 has expired and counts as new, while
    // one seen at 900 is still a replay.
    const bool expired = r->horizon > 0 && seen < present - r->horizon;
    if (!expired) {
      result = 1;
      if (elapsed) *elapsed = seen < present ? present - seen : 0;
    }
    // The stored time only moves forward, so a clock that steps back does not shorten an entry's
    // life.
    if (seen < present) seen = present;
  }
  replaycache_scrub_if_needed_internal(present, r);
  return result;
}

// Unlike the adding form, this one asserts on null or empty data, and an expired entry is reported
// as unseen but stays in place.
int replaycache_test_and_elapsed_internal(time_t present,
                                          const replaycache_t *r,
                                          const void *data, size_t len,
                                          time_t *elapsed) {
  vek_assert(r);
  vek_assert(data);
  vek_assert(len > 0);
  const auto it = r->digests_seen.find(digest_of(data, len));
  if (it == r->digests_seen.end()) return 0;
  const time_t seen = it->second;
  if (r->horizon > 0 && seen < present - r->horizon) return 0;
  if (elapsed) *elapsed = seen < present ? present - seen : 0;
  return 1;
}

void replaycache_scrub_if_needed_internal(time_t present, replaycache_t *r) {
  if (!r) {
    log_info(LD_BUG, "replaycache_scrub_if_needed_internal() called with"
             " stupid parameters; please fix this.");
    return;
  }
  // With interval 60 and a last scrub at 1000, calls up to 1059 return here and the one at 1060
  // scrubs.
  if (r->scrubbed > 0 && present - r->scrubbed < r->scrub_interval) return;
  if (r->horizon == 0) return;
  std::erase_if(r->digests_seen, [&](const auto &entry) {
    return entry.second < present - r->horizon;
  });
  if (r->scrubbed < present) r->scrubbed = present;
}

int replaycache_add_and_test(replaycache_t *r, const void *data, size_t len) {
  return replaycache_add_test_and_elapsed(r, data, len, nullptr);
}

int replaycache_add_test_and_elapsed(replaycache_t *r, const void *data,
                                     size_t len, time_t *elapsed) {
  return replaycache_add_and_test_internal(time(nullptr), r, data, len,
                                           elapsed);
}

int replaycache_test_and_elapsed(const replaycache_t *r, const void *data,
                                 size_t len, time_t *elapsed) {
  return replaycache_test_and_elapsed_internal(time(nullptr), r, data, len,
                                               elapsed);
}

void replaycache_scrub_if_needed(replaycache_t *r) {
  replaycache_scrub_if_needed_internal(time(nullptr), r);
}

size_t replay_cache_count(const replaycache_t *r) {
  return r ? r->digests_seen.size() : 0;
}
