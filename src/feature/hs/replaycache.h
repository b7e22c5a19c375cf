// A replay cache: remembers by SHA-256 digest which byte strings were
// offered and when (wall-clock seconds), so that an onion service can
// refuse a repeated INTRODUCE2 or rendezvous cookie. Only digests are
// kept. Entries older than the horizon expire (horizon 0: never); a scrub
// that drops them runs at most once per scrub interval. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct replaycache_t;

// A new empty cache, or null for a negative HORIZON; a negative
// SCRUB_INTERVAL is taken as 0. Both are logged as bugs.
replaycache_t *replaycache_new(time_t horizon, time_t scrub_interval);
void replaycache_free_(replaycache_t *r);  // null is logged as a bug
inline void replaycache_free(replaycache_t *&r) {
  if (r) replaycache_free_(r);
  r = nullptr;
}

// Test-and-insert of DATA (LEN bytes) at the current second: 1 when it is
// a replay, else 0; the stored time becomes now either way. *ELAPSED (may
// be null) receives the seconds since the last offer.
int replaycache_add_and_test(replaycache_t *r, const void *data, size_t len);
int replaycache_add_test_and_elapsed(replaycache_t *r, const void *data,
                                     size_t len, time_t *elapsed);
// Test only: 1 when DATA is held and not expired, with *ELAPSED set;
// nothing changes. R, DATA and a non-zero LEN are required.
int replaycache_test_and_elapsed(const replaycache_t *r, const void *data,
                                 size_t len, time_t *elapsed);
// Drops expired entries when the scrub interval has passed.
void replaycache_scrub_if_needed(replaycache_t *r);
// The number of digests held; 0 for null.
size_t replay_cache_count(const replaycache_t *r);

// The same at the second PRESENT, for callers with their own clock.
int replaycache_add_and_test_internal(time_t present, replaycache_t *r,
                                      const void *data, size_t len,
                                      time_t *elapsed);
void replaycache_scrub_if_needed_internal(time_t present, replaycache_t *r);
int replaycache_test_and_elapsed_internal(time_t present,
                                          const replaycache_t *r,
                                          const void *data, size_t len,
                                          time_t *elapsed);
