/*
 * Checks how process specifiers are validated and what a process monitor reports on each poll. The
 * fixture sets up a libevent base per test, because a monitor is created against one, and frees it
 * afterwards. Polls are made by calling the poll callback directly, so no test waits for a timer.
 * Log lines and the deaths_ counter, reached through the callback argument, show what each poll
 * concluded.
 */
#include "lib/evloop/procmon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/procmon_internal.h"
#include "support/log_capture.h"

namespace {

TEST(ProcessSpecifierTest, ValidAndInvalid) {
  struct row {
    const char *spec;
    // 0 for accepted, -1 for refused. The edge is the signed 32-bit maximum: 2147483647 passes and
    // 2147483648 does not. Text after the digits passes when a space or colon sets it off, so
    // "12a" fails.
    int result;
  } rows[] = {
      {"1234", 0},       {"1234 more words", 0}, {"1234:anything", 0},
      {"2147483647", 0}, {"0", -1},              {"-5", -1},
      {"12a", -1},       {"", -1},               {"4294967296", -1},
      {"2147483648", -1}, {"pid", -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.spec);
    // Starts as a non-null marker, so the null expected on success must have been written by the
    // call.
    const char *msg = "unset";
    EXPECT_EQ(vek_validate_process_specifier(r.spec, &msg), r.result);
    EXPECT_STREQ(msg, r.result == 0 ? nullptr : "invalid PID");
  }
}

// The id of a process that has exited and been reaped.
pid_t dead_pid() {
  const pid_t pid = fork();
  if (pid == 0)
    _exit(0);
  // Until it is waited for, an exited child stays a zombie that still holds its PID, and would not
  // yet count as gone.
  waitpid(pid, nullptr, 0);
  return pid;
}

class ProcmonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const vek_libevent_cfg_t cfg = {0, 0};
    vek_libevent_initialize(&cfg);
  }
  void TearDown() override { vek_libevent_free_all(); }
  static void on_dead(void *arg) { ++*static_cast<int *>(arg); }
  int deaths_ = 0;
};

TEST_F(ProcmonTest, BadSpecifierGivesNoMonitor) {
  const char *msg = nullptr;
  EXPECT_EQ(vek_process_monitor_new(vek_libevent_get_base(), "12a", LD_GENERAL,
                                    on_dead, &deaths_, &msg),
            nullptr);
  EXPECT_STREQ(msg, "invalid PID");
}

TEST_F(ProcmonTest, EachPollReportsTheProcessState) {
  const pid_t gone = dead_pid();
  const struct {
    const char *name;
    std::string spec;
    int severity;
    const char *state;
    // Callback runs expected after two polls: 2 for a dead process, since each poll that finds it
    // gone reports again.
    int deaths;
  } rows[] = {
      {"ourselves", std::to_string(getpid()) + ":ctl", LOG_INFO,
       "still alive", 0},
      {"exited", std::to_string(gone), LOG_NOTICE, "dead", 2},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    deaths_ = 0;
    const char *msg = "unset";
    vek_process_monitor_t *mon =
        vek_process_monitor_new(vek_libevent_get_base(), r.spec.c_str(),
                                LD_CONTROL, on_dead, &deaths_, &msg);
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(msg, nullptr);
    log_capture lines;
    vek_process_monitor_poll_cb(nullptr, mon);
    vek_process_monitor_poll_cb(nullptr, mon);  // keeps reporting
    EXPECT_EQ(deaths_, r.deaths);
    // Only the PID part is logged, so ":ctl" is cut off. Without a colon find() gives npos and
    // substr() keeps the whole string.
    const std::string text = "Monitored process " +
                             r.spec.substr(0, r.spec.find(':')) + " is " +
                             r.state + ".";
    EXPECT_EQ(lines.count_message(r.severity, text), 2);
    EXPECT_EQ(lines.all()[0].domain, LD_CONTROL);
    vek_process_monitor_free(mon);
    // Freeing also clears the caller's variable; the underlying function, called below, accepts
    // null.
    EXPECT_EQ(mon, nullptr);
  }
  vek_process_monitor_free_(nullptr);
}

}  // namespace
