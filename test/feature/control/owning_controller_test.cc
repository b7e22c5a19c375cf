// Watching the owning controller process of an embedded daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/mainloop/mainloop.h"
#include "feature/control/control.h"
#include "lib/evloop/compat_libevent.h"
#include "support/log_capture.h"

namespace {

// Checks how the daemon starts, keeps, replaces and stops the watch on its owning process; the
// event loop is initialized once for the suite, and control_free_all drops what a test left
// behind.
class OwningController : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vek_libevent_cfg_t cfg = {};
    vek_libevent_initialize(&cfg);
  }
  void TearDown() override { control_free_all(); }
};

TEST_F(OwningController, LiveProcessIsWatchedQuietly) {
  log_capture logs;
  const std::string self = std::to_string(getpid());
  // The test's own process is certain to be alive, so the watch has no reason to fire.
  monitor_owning_controller_process(self.c_str());
  monitor_owning_controller_process(self.c_str());  // kept
  monitor_owning_controller_process("1");           // replaced
  monitor_owning_controller_process(nullptr);       // stopped
  EXPECT_FALSE(logs.has("Couldn't create process-termination monitor"))
      << logs.dump();
}

TEST_F(OwningController, BadSpecifierEndsTheDaemon) {
  log_capture logs;
  // The call returns instead of exiting the process: the failure is logged and a shutdown of the
  // event loop is requested, which the test can look at.
  monitor_owning_controller_process("not-a-pid");
  EXPECT_TRUE(logs.has(LOG_ERR,
                       "Couldn't create process-termination monitor for "
                       "owning controller: invalid PID.  Exiting."))
      << logs.dump();
  EXPECT_TRUE(vek_event_loop_shutdown_is_pending());
}

}  // namespace
