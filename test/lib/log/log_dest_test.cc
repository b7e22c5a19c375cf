/*
 * Checks where log lines end up: which destinations receive them, how destinations are added,
 * replaced, truncated or dropped, and when callbacks run. Most tests add capture files, log
 * through log_fn_ and read the files back. A capture file starts with a header line, so expected
 * line counts are one higher than the messages it took. The callback tests share one record
 * through the global cb_log, which their fixture sets before registering the callback. Changes to
 * the destinations must be followed by vek_log_update_sigsafe_err_fds() before the descriptors for
 * fatal errors are compared.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "log_test_util.h"

namespace {

std::vector<std::string> logfile_names() {
  smartlist_t *names = smartlist_new();
  vek_log_get_logfile_names(names);
  std::vector<std::string> out;
  // The caller owns the strings handed out, so each is copied and then freed before the list
  // itself is.
  for (char *s : smartlist_items<char>(names)) {
    out.emplace_back(s);
    vek_free_(s);
  }
  smartlist_free(names);
  return out;
}

std::set<int> sigsafe_fds() {
  const int *fds = nullptr;
  int n = vek_log_get_sigsafe_err_fds(&fds);
  // A set makes the comparison independent of the order in which the logger lists its descriptors.
  return std::set<int>(fds, fds + n);
}

TEST_F(LogTest, MasksSelectByDomainAndSeverity) {
  std::string net = add_capture(LOG_INFO, LD_NET);
  std::string all_warn = add_capture(LOG_WARN);
  log_fn_(LOG_INFO, LD_NET, "fn", "net info");
  log_fn_(LOG_INFO, LD_DIR, "fn", "dir info");
  log_fn_(LOG_WARN, LD_DIR | LD_NET, "fn", "dir and net warn");
  log_fn_(LOG_DEBUG, LD_NET, "fn", "net debug");
  auto net_lines = read_lines(net);
  // Header plus two messages. The debug line is below the file's level and the LD_DIR line is
  // outside its domain, but a message in several domains needs just one of them to match.
  ASSERT_EQ(net_lines.size(), 3u);
  // The function name is put before info messages but not before warnings.
  EXPECT_EQ(after_prefix(net_lines[1], "info"), "fn: net info");
  EXPECT_EQ(after_prefix(net_lines[2], "warn"), "dir and net warn");
  auto warn_lines = read_lines(all_warn);
  ASSERT_EQ(warn_lines.size(), 2u);
  EXPECT_EQ(after_prefix(warn_lines[1], "warn"), "dir and net warn");
}

TEST_F(LogTest, GlobalLevelFollowsDestinations) {
  add_capture(LOG_NOTICE);
  EXPECT_EQ(log_global_min_severity_, LOG_NOTICE);
  EXPECT_EQ(get_min_log_level(), LOG_NOTICE);
  EXPECT_TRUE(log_message_is_interesting(LOG_NOTICE));
  EXPECT_FALSE(log_message_is_interesting(LOG_INFO));
  // Marks the notice destination as temporary, so closing the temporary ones leaves the warn file
  // alone and the global level follows it.
  mark_logs_temp();
  add_capture(LOG_WARN);
  close_temp_logs();
  EXPECT_EQ(log_global_min_severity_, LOG_WARN);
  switch_logs_debug();
  EXPECT_EQ(log_global_min_severity_, LOG_DEBUG);
}

TEST_F(LogTest, DebugArgumentsAreNotEvaluatedWhenFiltered) {
  add_capture(LOG_INFO);
  int evaluated = 0;
  // The lambda has a side effect, so the test can see whether log_debug evaluates its arguments at
  // all.
  auto count = [&] { return ++evaluated; };
  log_debug(LD_GENERAL, "%d", count());
  EXPECT_EQ(evaluated, 0);
  switch_logs_debug();
  log_debug(LD_GENERAL, "%d", count());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LogTest, TemporaryLogsCommitOrRollBack) {
  std::string old_path = add_capture();
  // Marks the existing destinations as temporary. The ones added afterwards either replace them
  // (close_temp_logs) or are thrown away again (rollback_log_changes); meanwhile the names list
  // shows just the new ones.
  mark_logs_temp();
  std::string new_path = add_capture();
  EXPECT_EQ(logfile_names(), std::vector<std::string>{new_path});
  rollback_log_changes();
  EXPECT_EQ(logfile_names(), std::vector<std::string>{old_path});
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "after rollback");
  EXPECT_EQ(read_lines(old_path).size(), 2u);
  // Just the header: the message after the rollback went to the old file.
  EXPECT_EQ(read_lines(new_path).size(), 1u);

  mark_logs_temp();
  std::string newer = add_capture();
  close_temp_logs();
  EXPECT_EQ(logfile_names(), std::vector<std::string>{newer});
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "after commit");
  // Still 2, as the old file was closed by the commit and the new message went to the newer file.
  EXPECT_EQ(read_lines(old_path).size(), 2u);
  EXPECT_EQ(read_lines(newer).size(), 2u);
}

TEST_F(LogTest, LogfileNamesSkipSyslogAndCallbacks) {
  log_severity_list_t sev;
  set_log_severity_config(LOG_WARN, LOG_ERR, &sev);
  add_stream_log(&sev, "<stderr>", 2);
  add_callback_log(&sev, [](int, log_domain_mask_t, const char *) {});
  add_syslog_log(&sev, "test");
  std::string file = add_capture();
  // The most recently added destination comes first. Syslog and callbacks have no file name to
  // report.
  EXPECT_EQ(logfile_names(), (std::vector<std::string>{file, "<stderr>"}));
}

TEST_F(LogTest, SigsafeDescriptorsFollowDestinations) {
  add_default_log(LOG_NOTICE);
  vek_log_update_sigsafe_err_fds();
  // The default destination is standard output, and it alone takes errors here, so descriptor 2 is
  // not in the set.
  EXPECT_EQ(sigsafe_fds(), std::set<int>{1});

  // The braces zero all masks, so this destination takes errors in LD_GENERAL and nothing else.
  log_severity_list_t err_general{};
  err_general.masks[severity_mask_idx(LOG_ERR)] = LD_GENERAL;
  std::string path = new_path();
  int fd = open_append(path);
  ASSERT_EQ(add_file_log(&err_general, path.c_str(), fd), 0);
  vek_log_update_sigsafe_err_fds();
  EXPECT_EQ(sigsafe_fds(), (std::set<int>{1, fd}));

  // A destination on standard error keeps it in the set.
  add_stream_log(&err_general, "<stderr>", 2);
  vek_log_update_sigsafe_err_fds();
  EXPECT_EQ(sigsafe_fds(), (std::set<int>{1, 2, fd}));
}

TEST_F(LogTest, SigsafeDescriptorsSkipOtherDomainsAndTemporaries) {
  log_severity_list_t err_net{};
  err_net.masks[severity_mask_idx(LOG_ERR)] = LD_NET;
  add_stream_log(&err_net, "<stdout>", 1);
  vek_log_update_sigsafe_err_fds();
  // A destination limited to LD_NET does not qualify. With none left, standard error is the
  // fallback, so the set is not empty.
  EXPECT_EQ(sigsafe_fds(), std::set<int>{2});

  add_default_log(LOG_ERR);
  mark_logs_temp();
  vek_log_update_sigsafe_err_fds();
  EXPECT_EQ(sigsafe_fds(), std::set<int>{2});
}

TEST_F(LogTest, FailedWritesMarkDestinationDead) {
  log_severity_list_t sev;
  set_log_severity_config(LOG_DEBUG, LOG_ERR, &sev);
  // Writing to a descriptor opened for reading fails, which stands for a destination that breaks
  // while in use.
  int ro = open("/dev/null", O_RDONLY);
  add_stream_log(&sev, "<readonly>", ro);
  std::string good = add_capture();
  log_fn_(LOG_ERR, LD_GENERAL, "fn", "first");
  log_fn_(LOG_ERR, LD_GENERAL, "fn", "second");
  EXPECT_EQ(read_lines(good).size(), 3u);  // the others still get lines
  vek_log_update_sigsafe_err_fds();
  // The dead destination must not be used for fatal errors either, although its name stays in the
  // list.
  EXPECT_EQ(sigsafe_fds().count(ro), 0u);
  EXPECT_EQ(logfile_names().size(), 2u);  // still listed
  close(ro);
}

TEST_F(LogTest, AddFileLogErrors) {
  log_severity_list_t sev;
  set_log_severity_config(LOG_DEBUG, LOG_ERR, &sev);
  EXPECT_EQ(add_file_log(&sev, "nowhere", -1), -1);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // add_file_log takes over the descriptor and closes it even on failure. A caller must not close
  // it again, since the number may have been reused by then.
  EXPECT_EQ(add_file_log(&sev, "pipe", pipefd[1]), -1);  // cannot seek
  EXPECT_EQ(fcntl(pipefd[1], F_GETFD), -1);              // and was closed
  close(pipefd[0]);

  // A header that cannot be written removes the destination again.
  int ro = open("/dev/null", O_RDONLY);
  // The result is 0 although the destination is gone afterwards, so success here does not prove
  // that the file is in use.
  EXPECT_EQ(add_file_log(&sev, "readonly", ro), 0);
  EXPECT_TRUE(logfile_names().empty());
  EXPECT_EQ(fcntl(ro, F_GETFD), -1);
}

TEST_F(LogTest, TruncateLogsEmptiesFiles) {
  std::string path = add_capture();
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "old");
  truncate_logs();
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "new");
  auto lines = read_lines(path);
  // Truncating removes the header too, and it is not written again, so the new message is the
  // first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_prefix(lines[0], "warn"), "new");
}

// The callback record for the deferral tests.
struct callback_log {
  std::vector<std::string> messages;
  int hook_calls = 0;
  // Works once: record_callback clears it before logging, or each delivery would cause another
  // without end.
  bool relog = false;
};
// Callbacks get no user argument, so they find the current test's record through this pointer.
callback_log *cb_log;

void record_callback(int, log_domain_mask_t, const char *msg) {
  cb_log->messages.emplace_back(msg);
  if (cb_log->relog) {
    cb_log->relog = false;
    log_fn_(LOG_WARN, LD_GENERAL | LD_DEFER_CB, "cb", "from callback");
  }
}

class LogCallbackTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // Set before the callback is registered, because a message could reach record_callback from
    // then on.
    cb_log = &record;
    log_severity_list_t sev;
    set_log_severity_config(LOG_INFO, LOG_ERR, &sev);
    add_callback_log(&sev, record_callback);
    logs_set_pending_callback_callback([] { ++cb_log->hook_calls; });
  }
  callback_log record;
};

TEST_F(LogCallbackTest, DeferredMessagesWaitForFlush) {
  log_fn_(LOG_WARN, LD_GENERAL | LD_DEFER_CB, "fn", "one");
  log_fn_(LOG_WARN, LD_GENERAL | LD_DEFER_CB, "fn", "two");
  EXPECT_TRUE(record.messages.empty());
  EXPECT_EQ(record.hook_calls, 1);  // only for the first one
  flush_pending_log_callbacks();
  // Callbacks get the message with its newline but without the time and severity prefix, in the
  // order it was logged.
  EXPECT_EQ(record.messages, (std::vector<std::string>{"one\n", "two\n"}));
  flush_pending_log_callbacks();
  EXPECT_EQ(record.messages.size(), 2u);
}

TEST_F(LogCallbackTest, PlainMessageDeliversWaitingOnesFirst) {
  log_fn_(LOG_WARN, LD_GENERAL | LD_DEFER_CB, "fn", "deferred");
  // A direct message first delivers the waiting ones, so a callback sees messages in the order
  // they were logged.
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "direct");
  EXPECT_EQ(record.messages,
            (std::vector<std::string>{"deferred\n", "direct\n"}));
}

TEST_F(LogCallbackTest, CallbackMayLogAgain) {
  record.relog = true;
  log_fn_(LOG_WARN, LD_GENERAL | LD_DEFER_CB, "fn", "outer");
  // A message logged from inside the callback is queued and delivered by this same flush, after
  // the outer one.
  flush_pending_log_callbacks();
  EXPECT_EQ(record.messages,
            (std::vector<std::string>{"outer\n", "from callback\n"}));
}

TEST_F(LogCallbackTest, SeverityOfCallbacksCanChange) {
  log_fn_(LOG_DEBUG, LD_GENERAL, "fn", "hidden");
  // The destination is found by its callback function. Its range starts at LOG_INFO, so the first
  // debug line was dropped and is not delivered later.
  change_callback_log_severity(LOG_DEBUG, LOG_ERR, record_callback);
  log_fn_(LOG_DEBUG, LD_GENERAL, "fn", "shown");
  EXPECT_EQ(record.messages, (std::vector<std::string>{"fn: shown\n"}));
}

// Lines printed to standard output during start-up are not printed there
// again by the replay, but a file added before the replay receives them.
TEST_F(LogTest, StartupQueueReplaysToNewDestinations) {
  std::string out_path = new_path();
  // Descriptor 1 is pointed at a file so that the default destination's output can be read back.
  // The saved copy is restored before the results are checked, which keeps the test framework's
  // own output out of the file.
  int saved_stdout = dup(1);
  int out = open_append(out_path);
  ASSERT_GE(out, 0);
  ASSERT_EQ(dup2(out, 1), 1);
  close(out);

  add_default_log(LOG_NOTICE);
  log_fn_(LOG_NOTICE, LD_GENERAL, "fn", "early line");
  // Added after the early line but before the flush, so that line can reach this file just through
  // the replay.
  std::string file = add_capture();
  flush_log_messages_from_startup();
  log_fn_(LOG_NOTICE, LD_GENERAL, "fn", "late line");

  ASSERT_EQ(dup2(saved_stdout, 1), 1);
  close(saved_stdout);

  auto stdout_lines = read_lines(out_path);
  // No header is written to a stream, and a replay to standard output would have made this 3.
  ASSERT_EQ(stdout_lines.size(), 2u);
  EXPECT_EQ(after_prefix(stdout_lines[0], "notice"), "early line");
  EXPECT_EQ(after_prefix(stdout_lines[1], "notice"), "late line");
  auto file_lines = read_lines(file);
  ASSERT_EQ(file_lines.size(), 3u);  // header, early (replayed), late
  EXPECT_EQ(after_prefix(file_lines[1], "notice"), "early line");
  EXPECT_EQ(after_prefix(file_lines[2], "notice"), "late line");
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::string path = add_capture();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log_fn_(LOG_NOTICE, LD_GENERAL, "fn", "thread %d line %d", t, i);
    });
  }
  for (std::thread &th : threads)
    th.join();
  auto lines = read_lines(path);
  // 4 threads * 200 lines plus the header. A line split or merged by another thread would change
  // the count or fail the prefix check below.
  ASSERT_EQ(lines.size(), 801u);
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(after_prefix(lines[i], "notice").rfind("thread ", 0), 0u)
        << lines[i];
}

}  // namespace
