/*
 * Runs real child processes through the process API and checks their output, exit codes, input,
 * environment and inherited descriptors. A test creates a process_t, attaches a child_record_t as
 * its user data, starts it, and turns the event loop until a condition holds. While the loop
 * turns, the callbacks copy output and exit state into that record, which the test then inspects.
 * The record lives on the test's stack, so callbacks must not run once the test body has returned;
 * TearDown frees all processes before it reaps children.
 */
#include "lib/process/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_helper.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/fs/lockfile.h"
#include "lib/net/socket.h"
#include "lib/process/process_unix.h"
#include "lib/process/waitpid.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// What a child sent and how it ended, gathered by the callbacks.
struct child_record_t {
  // In line mode there is one entry per callback, so the tests can check where lines were split.
  // Raw chunks are joined in raw_out instead, because their boundaries depend on how the reads
  // fell.
  std::vector<std::string> out, err;
  std::string raw_out;
  bool exited = false;
  process_exit_code_t exit_code = 0;
  // Becomes the return value of on_exit; true asks the process code to free the process_t after
  // the callback.
  bool free_on_exit = false;
};

// Valid only for a process whose data was set to a child_record_t, as attach does.
child_record_t *record_of(process_t *p) {
  return static_cast<child_record_t *>(process_get_data(p));
}

void on_stdout(process_t *p, const char *data, size_t size) {
  if (process_get_protocol(p) == PROCESS_PROTOCOL_RAW)
    record_of(p)->raw_out.append(data, size);
  else
    record_of(p)->out.emplace_back(data, size);
}
void on_stderr(process_t *p, const char *data, size_t size) {
  record_of(p)->err.emplace_back(data, size);
}
// The record is filled in before returning, since with free_on_exit set the process_t may not be
// used afterwards.
bool on_exit(process_t *p, process_exit_code_t code) {
  child_record_t *r = record_of(p);
  r->exited = true;
  r->exit_code = code;
  return r->free_on_exit;
}

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The libevent base is shared by the whole test program, so it is set up only if nothing has
    // done so yet.
    if (!vek_libevent_is_initialized()) {
      vek_libevent_cfg_t cfg = {};
      vek_libevent_initialize(&cfg);
    }
  }
  // Starting and freeing the process list around each test lets tests count its entries from zero.
  void SetUp() override { process_init(); }
  void TearDown() override {
    process_free_all();
    // Reap whatever a failed test left behind.
    wait_until([] { return false; }, 0);
  }

  // A record for /bin/sh -c script, with every callback attached.
  process_t *shell(const char *script, child_record_t *rec) {
    process_t *p = process_new("/bin/sh");
    process_append_argument(p, "-c");
    process_append_argument(p, script);
    attach(p, rec);
    return p;
  }
  // Must be called before process_exec, so that no output or exit can arrive without a callback
  // and a record to receive it.
  static void attach(process_t *p, child_record_t *rec) {
    process_set_data(p, rec);
    process_set_stdout_read_callback(p, on_stdout);
    process_set_stderr_read_callback(p, on_stderr);
    process_set_exit_callback(p, on_exit);
  }

  // Turns the loop (reaping children as SIGCHLD handling would) until done
  // holds or timeout_ms passed. Returns done().
  static bool wait_until(const std::function<bool()> &done,
                         int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Reaping comes before the check, so an exit that is already pending is seen at once, even
      // when the timeout is 0.
      notify_pending_waitpid_callbacks();
      // done may be called twice in a row here, so it must have no side effects. A last call at
      // the deadline decides the result, so a condition met just in time still counts.
      if (done() || std::chrono::steady_clock::now() >= deadline)
        return done();
      // 10000 microseconds, or 10 ms. Without this limit the loop could block with no events while
      // a child waits to be reaped, and neither done nor the deadline would be checked.
      const timeval tick = {0, 10000};
      vek_libevent_exit_loop_after_delay(vek_libevent_get_base(), &tick);
      vek_libevent_run_event_loop(vek_libevent_get_base(), 0);
    }
  }
  // Waits for the exit and for the end of the child's output.
  static bool wait_finished(process_t *p, child_record_t *rec) {
    // This pointer is used on every turn, so the process must outlive the wait. Tests that let the
    // exit callback free the process wait on rec->exited alone.
    process_unix_t *u = process_get_unix_process(p);
    // The exit and the two ends of file can come in any order. Stopping at the exit alone could
    // miss output still sitting in the pipes.
    return wait_until([&] {
      return rec->exited && u->stdout_handle.reached_eof &&
             u->stderr_handle.reached_eof;
    });
  }

  log_capture logs_;
};

using Lines = std::vector<std::string>;

TEST_F(ProcessTest, NamesOfStatusAndProtocol) {
  EXPECT_STREQ(process_status_to_string(PROCESS_STATUS_NOT_RUNNING),
               "not running");
  EXPECT_STREQ(process_status_to_string(PROCESS_STATUS_RUNNING), "running");
  EXPECT_STREQ(process_status_to_string(PROCESS_STATUS_ERROR), "error");
  EXPECT_STREQ(process_protocol_to_string(PROCESS_PROTOCOL_LINE), "Line");
  EXPECT_STREQ(process_protocol_to_string(PROCESS_PROTOCOL_RAW), "Raw");
}

TEST_F(ProcessTest, NewRecordAndArgumentVector) {
  process_t *p = process_new("/bin/echo");
  EXPECT_EQ(process_get_status(p), PROCESS_STATUS_NOT_RUNNING);
  EXPECT_EQ(process_get_protocol(p), PROCESS_PROTOCOL_LINE);
  EXPECT_STREQ(process_get_command(p), "/bin/echo");
  process_append_argument(p, "one");
  process_append_argument(p, "two");
  char **argv = process_get_argv(p);
  EXPECT_STREQ(argv[0], "/bin/echo");
  EXPECT_STREQ(argv[1], "one");
  EXPECT_STREQ(argv[2], "two");
  EXPECT_EQ(argv[3], nullptr);
  // Frees just the pointer array; process_free below deals with the process itself.
  vek_free(argv);
  EXPECT_EQ(smartlist_len(process_get_all_processes()), 1);
  EXPECT_FALSE(process_terminate(p));  // not running: nothing sent
  process_free(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(smartlist_len(process_get_all_processes()), 0);
}

TEST_F(ProcessTest, LinesArriveWithoutEndingsAndPartialLastLineWaits) {
  child_record_t rec;
  // The "\r\n" and "\n" endings are both stripped. "partial" has no line feed, so it is not
  // delivered even at end of file, and out holds just "a" and "b".
  process_t *p = shell("printf 'a\\r\\nb\\n'; printf 'err line\\n' >&2; "
                       "printf 'partial'", &rec);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  EXPECT_GT(process_get_pid(p), 0u);
  ASSERT_TRUE(wait_finished(p, &rec)) << logs_.dump();
  EXPECT_EQ(rec.out, (Lines{"a", "b"}));
  EXPECT_EQ(rec.err, (Lines{"err line"}));
  EXPECT_EQ(rec.exit_code, 0u);
  EXPECT_EQ(process_get_status(p), PROCESS_STATUS_NOT_RUNNING);
}

TEST_F(ProcessTest, RawChunksCarryAllBytes) {
  child_record_t rec;
  process_t *p = process_new("/bin/echo");
  process_append_argument(p, "hello world");
  attach(p, &rec);
  // Set before the start, so the reads use raw mode from the first byte and the final line feed is
  // kept.
  process_set_protocol(p, PROCESS_PROTOCOL_RAW);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  ASSERT_TRUE(wait_finished(p, &rec));
  EXPECT_EQ(rec.raw_out, "hello world\n");
  EXPECT_TRUE(rec.out.empty());
}

TEST_F(ProcessTest, MissingCommandReportsOnStandardError) {
  child_record_t rec;
  process_t *p = process_new("/nonexistent/vek-no-such-program");
  attach(p, &rec);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);  // the fork worked
  ASSERT_TRUE(wait_finished(p, &rec));
  // The failure happens in the child after the fork, so the parent learns of it through the stderr
  // pipe and exit code 1, not through the status of process_exec.
  EXPECT_EQ(rec.err,
            (Lines{"Error from child process: No such file or directory"}));
  EXPECT_EQ(rec.exit_code, 1u);
}

TEST_F(ProcessTest, ChildKilledBySignalHasAllBitsSet) {
  child_record_t rec;
  // "$$" is the shell's own process id, so the shell kills itself and ends without an ordinary
  // exit code.
  process_t *p = shell("kill -KILL $$", &rec);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  ASSERT_TRUE(wait_finished(p, &rec));
  EXPECT_EQ(rec.exit_code, UINT64_MAX);
}

TEST_F(ProcessTest, TerminateStopsARunningChild) {
  child_record_t rec;
  // The echo lets the test wait until the script is really running. The exec then replaces the
  // shell with sleep under the same process id, so the signal reaches sleep directly and no orphan
  // is left.
  process_t *p = shell("echo started; exec sleep 30", &rec);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  ASSERT_TRUE(wait_until([&] { return !rec.out.empty(); }));
  EXPECT_TRUE(process_terminate(p));
  process_unix_t *u = process_get_unix_process(p);
  // Terminating closes the three pipes at once, but the status stays RUNNING until the child has
  // been reaped. Nothing more is read, so the wait below looks at the exit alone.
  EXPECT_EQ(u->stdin_handle.fd, -1);
  EXPECT_EQ(u->stdout_handle.fd, -1);
  EXPECT_EQ(u->stderr_handle.fd, -1);
  EXPECT_EQ(process_get_status(p), PROCESS_STATUS_RUNNING);
  ASSERT_TRUE(wait_until([&] { return rec.exited; }));
  EXPECT_EQ(rec.exit_code, UINT64_MAX);
  EXPECT_FALSE(process_terminate(p));
}

TEST_F(ProcessTest, WritesReachStandardInput) {
  child_record_t rec;
  process_t *p = shell("read a; read b; echo \"got $a and $b\"", &rec);
  process_printf(p, "%s\n", "one");  // queued until the child starts
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  const char two[] = "two\n";
  // One line was queued before the start and this one is written after it; the expected output
  // shows that both arrive, in that order.
  process_write(p, reinterpret_cast<const uint8_t *>(two), strlen(two));
  ASSERT_TRUE(wait_finished(p, &rec));
  EXPECT_EQ(rec.out, (Lines{"got one and two"}));
  EXPECT_EQ(rec.exit_code, 0u);
}

// Starting with nothing to write, and short writes, flush only what is
// queued and report no bug.
TEST_F(ProcessTest, ShortOrNoInputReportsNoBug) {
  // The count is global to the test program, so it is compared with its starting value, not with
  // zero.
  const uint64_t bugs = vek_bug_get_count();
  child_record_t rec;
  process_t *p = shell("read a; echo \"got $a\"", &rec);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  const char line[] = "x\n";
  process_write(p, reinterpret_cast<const uint8_t *>(line), strlen(line));
  ASSERT_TRUE(wait_finished(p, &rec));
  EXPECT_EQ(rec.out, (Lines{"got x"}));
  EXPECT_EQ(bugs, vek_bug_get_count());
}

// Both directions move at most 1024 bytes per event; a large exchange
// takes many turns of the loop and must arrive whole and in order.
TEST_F(ProcessTest, LargeInputAndOutputArriveWhole) {
  std::string payload;
  // The payload is "0,1,2," and so on, so a lost, repeated or swapped chunk changes the text. At
  // 1024 bytes an event, 200000 bytes need at least 196 events in each direction.
  for (int i = 0; payload.size() < 200000; ++i)
    payload += std::to_string(i) + ",";
  child_record_t rec;
  // Given the exact byte count, head exits by itself once it has copied everything, so the test
  // need not close the child's input.
  process_t *p = process_new("/usr/bin/head");
  process_append_argument(p, "-c");
  process_append_argument(p, std::to_string(payload.size()).c_str());
  attach(p, &rec);
  process_set_protocol(p, PROCESS_PROTOCOL_RAW);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  process_write(p, reinterpret_cast<const uint8_t *>(payload.data()),
                payload.size());
  ASSERT_TRUE(wait_finished(p, &rec));
  EXPECT_EQ(rec.exit_code, 0u);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200000 bytes; the
  // received size is shown instead.
  EXPECT_TRUE(rec.raw_out == payload) << rec.raw_out.size() << " bytes";
}

TEST_F(ProcessTest, ChildGetsExactlyTheGivenEnvironment) {
  child_record_t rec;
  // "${HOME-unset}" gives "unset" only when HOME is missing, which shows that the parent's
  // environment was not passed on.
  process_t *p = shell("echo \"[$VEK_A][$VEK_B][${HOME-unset}]\"", &rec);
  smartlist_t *env = smartlist_new();
  // Freeing a smartlist leaves its elements alone, so a string literal can be stored here. The
  // list is gone before the start, so the process cannot depend on it.
  smartlist_add(env, const_cast<char *>("VEK_A=first"));
  process_reset_environment(p, env);
  smartlist_free(env);
  process_set_environment(p, "VEK_B", "two words");
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  ASSERT_TRUE(wait_finished(p, &rec));
  EXPECT_EQ(rec.out, (Lines{"[first][two words][unset]"}));
}

TEST_F(ProcessTest, ExitCallbackMayFreeTheRecord) {
  child_record_t rec;
  rec.free_on_exit = true;
  process_t *p = shell("exit 7", &rec);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  // Waits on the record and not on the process, because p is dangling once the callback has
  // returned true.
  ASSERT_TRUE(wait_until([&] { return rec.exited; }));
  EXPECT_EQ(rec.exit_code, 7u);
  EXPECT_EQ(smartlist_len(process_get_all_processes()), 0);
}

TEST_F(ProcessTest, FreedRecordLeavesTheChildToBeReapedQuietly) {
  child_record_t rec;
  process_t *p = shell("exit 0", &rec);
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  // The child still has to be reaped, but its callback is gone. The log line proves the reaping,
  // and rec.exited staying false proves that on_exit was not called.
  process_free(p);
  EXPECT_TRUE(wait_until(
      [&] { return logs_.has("no callback was registered"); }))
      << logs_.dump();
  EXPECT_FALSE(rec.exited);
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  // F_GETFD fails for a closed number, so this lists the open ones below 1024; higher numbers
  // would go unnoticed.
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      fds.push_back(fd);
  }
  return fds;
}

// The daemon's own descriptors (listeners, alert sockets, pipes, lock and
// log files) are close-on-exec, so a child sees none of them. Only the
// descriptors opened here are probed, never those the test runner passed
// down; one opened without close-on-exec shows that the probe works.
TEST_F(ProcessTest, OwnDescriptorsNeverReachAChild) {
  temp_dir dir;
  // Taken before the test opens its own descriptors, so that the difference below leaves out
  // whatever was open already.
  const std::vector<int> before = open_descriptors();
  const int listener = vek_open_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one and parallel runs do not collide.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
  ASSERT_EQ(listen(listener, 5), 0);
  int alert[2], pipefds[2];
  ASSERT_EQ(vek_socketpair(AF_UNIX, SOCK_STREAM, 0, alert), 0);
  ASSERT_EQ(vek_pipe_cloexec(pipefds), 0);
  // Must come before the fopen below, which opens the same file for reading and needs it to exist.
  const int logfd = vek_open_cloexec(dir.sub("log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(logfd, 0);
  int locked = 0;
  vek_lockfile_t *lock = vek_lockfile_lock(dir.sub("lock").c_str(), 0, &locked);
  ASSERT_NE(lock, nullptr);
  FILE *geoip_style = vek_fopen_cloexec(dir.sub("log").c_str(), "r");
  ASSERT_NE(geoip_style, nullptr);
  std::vector<int> ours;
  for (int fd : open_descriptors()) {
    if (std::find(before.begin(), before.end(), fd) == before.end())
      ours.push_back(fd);
  }
  // The listener, two alert sockets, two pipe ends, the log, the lock and the FILE make 1 + 2 + 2
  // + 1 + 1 + 1 = 8. A smaller number would mean that some descriptor is not being probed.
  EXPECT_GE(ours.size(), 8u);
  // Opened after ours was gathered, so these two are not in that list; the read end is added to
  // the arguments separately.
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);  // the control: no close-on-exec

  child_record_t rec;
  process_t *p = process_new(VEK_FD_PROBE);
  attach(p, &rec);
  for (int fd : ours)
    process_append_argument(p, std::to_string(fd).c_str());
  process_append_argument(p, std::to_string(inherited[0]).c_str());
  ASSERT_EQ(process_exec(p), PROCESS_STATUS_RUNNING);
  ASSERT_TRUE(wait_finished(p, &rec));
  // Exactly one line is expected. A descriptor that leaked would add its own "open N", and a probe
  // that did not work would print nothing.
  EXPECT_EQ(rec.out, (Lines{"open " + std::to_string(inherited[0])}));

  fclose(geoip_style);
  vek_lockfile_unlock(lock);
  for (int fd : {alert[0], alert[1]})
    vek_close_socket(fd);
  for (int fd : {pipefds[0], pipefds[1], logfd, inherited[0], inherited[1]})
    close(fd);
  vek_close_socket(listener);
}

TEST_F(ProcessTest, DisabledSpawningRefusesWithoutForking) {
  // One-way switch: try it in a child of the test.
  const int status = run_in_child([] {
    child_record_t rec;
    process_t *p = process_new("/bin/echo");
    process_set_data(p, &rec);
    vek_disable_spawning_background_processes();
    const uint64_t bugs = vek_bug_get_count();
    if (process_exec(p) != PROCESS_STATUS_ERROR)
      return 1;
    if (process_get_status(p) != PROCESS_STATUS_NOT_RUNNING)
      return 2;
    // A pid of 0 shows that no child was started, and the raised count shows that the refusal is
    // reported as a bug.
    if (process_get_unix_process(p)->pid != 0 || vek_bug_get_count() == bugs)
      return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
