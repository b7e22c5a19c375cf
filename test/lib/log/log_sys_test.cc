#include "lib/log/log_sys.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "lib/log/escape.h"
#include "lib/log/log.h"

namespace {

TEST(LogSys, RowStartsAndStopsLogging) {
  EXPECT_STREQ(sys_logging.name, "log");
  EXPECT_EQ(sys_logging.level, -90);
  EXPECT_TRUE(sys_logging.supported);
  ASSERT_NE(sys_logging.initialize, nullptr);
  ASSERT_NE(sys_logging.shutdown, nullptr);
  EXPECT_EQ(sys_logging.initialize(), 0);
  log_severity_list_t sev;
  set_log_severity_config(LOG_NOTICE, LOG_ERR, &sev);
  add_callback_log(&sev, [](int, log_domain_mask_t, const char *) {});
  escaped("kept until shutdown");
  sys_logging.shutdown();
  // Later messages find no destination and do no harm.
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "after shutdown");
}

TEST(LogSys, ThreadCleanupFreesTheEscapeSlot) {
  ASSERT_NE(sys_logging.thread_cleanup, nullptr);
  std::thread worker([] {
    EXPECT_STREQ(escaped("x"), "\"x\"");
    sys_logging.thread_cleanup();
    // The slot is empty again; a new call fills it anew.
    EXPECT_STREQ(escaped("y"), "\"y\"");
  });
  worker.join();
}

}  // namespace
