#include "lib/log/ratelim.h"

#include <string>

#include <gtest/gtest.h>

#include "support/owned_strings.h"

namespace {

// What rate_limit_log says at NOW: "<null>" or the note.
std::string ask(ratelim_t *lim, time_t now) {
  return take(rate_limit_log(lim, now));
}

// Times are offsets from a base well after the epoch: a fresh limiter's
// last message counts as sent at time 0.
constexpr time_t T = 1000000;

TEST(RateLimit, SuppressesWithinTheInterval) {
  ratelim_t lim = ratelim_init(60);
  EXPECT_EQ(ask(&lim, T), "");
  EXPECT_EQ(ask(&lim, T + 10), "<null>");
  EXPECT_EQ(ask(&lim, T + 20), "<null>");
  EXPECT_EQ(ask(&lim, T + 70),
            " [2 similar message(s) suppressed in last 60 seconds]");
  // The note resets the count.
  EXPECT_EQ(ask(&lim, T + 130), "");
}

TEST(RateLimit, SecondsRoundUpToMinutes) {
  ratelim_t lim = ratelim_init(30);
  EXPECT_EQ(ask(&lim, T), "");
  EXPECT_EQ(ask(&lim, T + 1), "<null>");
  EXPECT_EQ(ask(&lim, T + 62),
            " [1 similar message(s) suppressed in last 120 seconds]");
}

TEST(RateLimit, CountStopsAboveSixteenMillion) {
  ratelim_t lim = ratelim_init(60);
  EXPECT_EQ(ask(&lim, T), "");
  EXPECT_EQ(ask(&lim, T + 1), "<null>");
  lim.n_calls_since_last_time = 16000000;
  EXPECT_EQ(ask(&lim, T + 2), "<null>");
  EXPECT_EQ(lim.n_calls_since_last_time, 16000001);
  EXPECT_EQ(ask(&lim, T + 3), "<null>");
  EXPECT_EQ(lim.n_calls_since_last_time, 16000001);
  EXPECT_EQ(ask(&lim, T + 61),
            " [over 16000001 similar message(s) suppressed in last 60 "
            "seconds]");

  lim.n_calls_since_last_time = 15999998;
  lim.started_limiting = T + 100;
  EXPECT_EQ(ask(&lim, T + 121),
            " [15999998 similar message(s) suppressed in last 60 seconds]");
}

}  // namespace
