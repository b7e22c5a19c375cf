// Worker-pool jobs that hold a thread until released, so that a test can
// keep later jobs waiting in the queue, and a marker job that notes when
// a thread ran it. Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/evloop/workqueue.h"

struct thread_holder {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<int> marker_ran{0};

  // Work function (ARG: the holder): counts itself in, waits for release.
  static workqueue_reply_t hold_fn(void *, void *arg) {
    auto *h = static_cast<thread_holder *>(arg);
    h->started++;
    // A busy thread is what the tests need: it stays until released.
    while (!h->release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return WQ_RPL_REPLY;
  }
  // Work function (ARG: the holder): counts a run.
  static workqueue_reply_t marker_fn(void *, void *arg) {
    static_cast<thread_holder *>(arg)->marker_ran++;
    return WQ_RPL_REPLY;
  }
  static void noop_reply(void *) {}
};
