// Test helper: waiting for an event rather than sleeping for a guess. A
// test that sleeps a fixed time and then looks fails on a machine slow
// enough to need longer; one that polls for what it waits for passes as
// soon as it happens and only fails when it never does within a generous
// bound. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// Polls DONE (a callable returning bool) every EVERY until it returns
// true or LIMIT has passed; DONE is asked once more at the end, so a
// bound that a starved process overruns still sees an event that came
// meanwhile. Success, or a failure saying that WHAT did not happen and
// within which bound: ASSERT_TRUE(wait_until("the cookie file", ...)).
template <class Predicate>
testing::AssertionResult wait_until(
    const std::string &what, Predicate &&done, std::chrono::milliseconds limit,
    std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done())
      return testing::AssertionSuccess();
    std::this_thread::sleep_for(every);
  }
  if (done())
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << what << " did not happen within " << limit.count() << " ms";
}
