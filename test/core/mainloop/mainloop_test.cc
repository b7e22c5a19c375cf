// The loop's turns: what an event-loop result means, the pass counters,
// the first exit code winning, and running the loop again after its
// teardown (an embedding program).
#include "core/mainloop/mainloop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop_periodic.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Installed default options (the loop reads MainloopStats) and the main
// loop's periodic events, which the loop expects to be initialised.
struct MainLoop : testing::Test {
  void SetUp() override {
    ensure_event_base();
    options_mgr_for_test();
    or_options_t *options = options_new();
    options_init(options);
    installed_.emplace(options, scoped_options::owned);
    reset_main_loop_counters();
    initialize_periodic_events();
  }
  void TearDown() override {
    vek_mainloop_free_all();
  }
  std::optional<scoped_options> installed_;
};

TEST_F(MainLoop, EventLoopResultTable) {
  struct row_t {
    const char *name;
    int result, error;
    bool shutdown;
    int want;
    const char *log;
    bool bug;  // reported as a bug
  };
  const row_t rows[] = {
      {"ran", 0, 0, false, 1, nullptr, false},
      {"nothing pending", 1, 0, false, 1, nullptr, false},
      {"interrupted", -1, EINTR, false, 1, "libevent call interrupted.", false},
      {"in progress (a bug)", -1, EINPROGRESS, false, 1,
       "libevent call interrupted.", true},
      {"other error", -1, EBADF, false, -1, "libevent call with ", false},
      {"ran, shutdown pending", 0, 0, true, 0, nullptr, false},
      {"interrupted, shutdown pending", -1, EINTR, true, 0, nullptr, false},
      {"other error, shutdown pending", -1, EBADF, true, -1,
       "failed: Bad file descriptor [9]", false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    if (row.shutdown) vek_shutdown_event_loop_and_exit(4);
    const uint64_t bugs = vek_bug_get_count();
    EXPECT_EQ(row.want, handle_event_loop_result(row.result, row.error, false));
    EXPECT_EQ(row.bug, vek_bug_get_count() > bugs);
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << logs.dump();
    }
    vek_mainloop_free_all();  // clears the pending shutdown
  }
}

TEST_F(MainLoop, CountersFollowTheResultsWhenAsked) {
  handle_event_loop_result(1, 0, true);
  handle_event_loop_result(1, 0, true);
  handle_event_loop_result(0, 0, true);
  handle_event_loop_result(-1, EINTR, true);
  handle_event_loop_result(0, 0, false);  // MainloopStats off
  EXPECT_EQ(2u, get_main_loop_idle_count());
  EXPECT_EQ(1u, get_main_loop_success_count());
  EXPECT_EQ(1u, get_main_loop_error_count());
  reset_main_loop_counters();
  EXPECT_EQ(0u, get_main_loop_idle_count());
}

// Asks for a shutdown twice from inside the loop.
void shut_down_twice(mainloop_event_t *, void *arg) {
  const int code = *static_cast<int *>(arg);
  vek_shutdown_event_loop_and_exit(code);
  vek_shutdown_event_loop_and_exit(code + 1);
}

TEST_F(MainLoop, FirstExitCodeWinsAndTheLoopRunsAgain) {
  for (int code : {3, 7}) {
    SCOPED_TRACE(code);
    mainloop_event_t *ev = mainloop_event_new(shut_down_twice, &code);
    mainloop_event_activate(ev);
    EXPECT_EQ(code, do_main_loop());
    EXPECT_TRUE(vek_event_loop_shutdown_is_pending());
    mainloop_event_free(ev);
    // The teardown an embedding program runs between two loops.
    connection_free_all();
    vek_mainloop_free_all();
    EXPECT_FALSE(vek_event_loop_shutdown_is_pending());
    EXPECT_FALSE(periodic_events_initialized());
    initialize_periodic_events();
  }
}

TEST_F(MainLoop, ShutdownAskedForBeforeTheLoopStillEndsIt) {
  vek_shutdown_event_loop_and_exit(6);
  EXPECT_EQ(6, do_main_loop());
}

TEST_F(MainLoop, ScheduledShutdownIsClean) {
  log_capture logs;
  get_options_mutable()->MainloopStats = 1;
  mainloop_schedule_shutdown(0);
  EXPECT_EQ(0, do_main_loop());
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Clean shutdown finished. Exiting."));
  EXPECT_GT(get_main_loop_success_count(), 0u);
}

}  // namespace
