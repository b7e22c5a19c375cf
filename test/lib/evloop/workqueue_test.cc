// The worker pool on real threads and a real event base: jobs, replies on
// the main loop, cancelling, updates, teardown; and the alert sockets.
#include "lib/evloop/workqueue.h"

#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/evloop/workqueue_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/net/alertsock.h"
#include "lib/thread/threads.h"
#include "support/wait_until.h"

namespace {

// Per-thread state: a number the updates change.
struct thread_state_t {
  int value;
};

// States made minus states freed, counting the template that start() makes. TearDown expects 0, so
// a leaked or twice-freed state shows up there.
std::atomic<int> states_alive{0};

// ARG, the pool's constructor argument, is a template state (which the
// pool hands to the destructor when it is freed).
void *new_state(void *arg) {
  ++states_alive;
  return new thread_state_t{arg ? static_cast<thread_state_t *>(arg)->value
                                : 0};
}
void free_state(void *state) {
  --states_alive;
  delete static_cast<thread_state_t *>(state);
}

// One job: what the worker saw, and where its reply ran.
struct job_t {
  std::atomic<bool> *gate = nullptr;  // when set, the job waits for it
  // Atomic because a test watches it while the worker runs. The plain fields below are read after
  // the reply has arrived or the pool has been freed.
  std::atomic<bool> started{false};
  // -1 marks a job that did not run, since 0 is a valid state value.
  int seen_value = -1;
  void *seen_state = nullptr;
  // Starts opposite to the expected value, so the check fails if the job did not run.
  bool worked_on_main = true;
  bool replied = false;
  bool replied_on_main = false;
  workqueue_reply_t result = WQ_RPL_REPLY;
};

workqueue_reply_t do_job(void *state, void *arg) {
  auto *job = static_cast<job_t *>(arg);
  // Set before waiting at the gate, so a test can tell that the worker is occupied and nothing
  // else will be taken by it.
  job->started = true;
  // A busy worker is what is under test: the job holds it until the gate
  // opens.
  while (job->gate && !job->gate->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  job->seen_value = static_cast<thread_state_t *>(state)->value;
  job->seen_state = state;
  job->worked_on_main = in_main_thread();
  return job->result;
}

void reply_job(void *arg) {
  auto *job = static_cast<job_t *>(arg);
  job->replied = true;
  job->replied_on_main = in_main_thread();
}

testing::AssertionResult wait_until(const std::function<bool()> &cond) {
  // The leading :: picks the shared helper; without it this wrapper would be found instead.
  return ::wait_until("the awaited state", cond, std::chrono::seconds(30),
                      std::chrono::milliseconds(1));
}

class WorkqueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vek_threads_init();
    ASSERT_EQ(crypto_rand_fast_init(), 0);
  }
  void SetUp() override {
    const vek_libevent_cfg_t cfg = {2, 0};
    vek_libevent_initialize(&cfg);
  }
  void TearDown() override {
    // The pool goes before the base, because its reply event may still be registered there. Some
    // tests have already freed pool_ in their body when this runs.
    threadpool_free(pool_);
    EXPECT_EQ(states_alive.load(), 0);
    vek_libevent_free_all();
  }
  // Makes a pool of N threads whose states start at INITIAL. The template passes to the pool,
  // which frees it with free_state, so it must not be freed here.
  void start(int n, int initial = 0) {
    auto *tmpl = static_cast<thread_state_t *>(new_state(nullptr));
    tmpl->value = initial;
    pool_ = threadpool_new(n, replyqueue_new(0), new_state, free_state, tmpl);
    ASSERT_NE(pool_, nullptr);
  }
  // Runs the main loop until COND holds (or a generous deadline passes).
  static bool loop_until(const std::function<bool()> &cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      timeval tick = {0, 10000};
      // Ends the pass after 10 ms even if no reply comes. EVLOOP_ONCE would otherwise block until
      // some event fired, and neither the condition nor the deadline would be checked.
      event_base_loopexit(vek_libevent_get_base(), &tick);
      event_base_loop(vek_libevent_get_base(), EVLOOP_ONCE);
    }
    return true;
  }
  threadpool_t *pool_ = nullptr;
};

// Global because the batch callback receives only the pool, with no argument of the test's own.
int batches = 0;
void count_batch(threadpool_t *) { ++batches; }

TEST_F(WorkqueueTest, RepliesArriveOnTheMainLoop) {
  start(3, 7);
  EXPECT_EQ(threadpool_get_n_threads(pool_), 3);
  batches = 0;
  ASSERT_EQ(threadpool_register_reply_event(pool_, count_batch), 0);
  // Sized once and not grown: the pool holds pointers to the elements, and the atomics make a job
  // impossible to copy or move.
  std::vector<job_t> jobs(40);
  for (size_t i = 0; i < jobs.size(); ++i) {
    // i % 3 spreads the jobs over the three priorities.
    threadpool_queue_work_priority(pool_, workqueue_priority_t(i % 3), do_job,
                                   reply_job, &jobs[i]);
  }
  ASSERT_TRUE(loop_until([&] {
    for (const job_t &j : jobs) {
      if (!j.replied)
        return false;
    }
    return true;
  }));
  for (const job_t &j : jobs) {
    EXPECT_EQ(j.seen_value, 7);
    EXPECT_FALSE(j.worked_on_main);
    EXPECT_TRUE(j.replied_on_main);
  }
  // Several replies may be handled in one batch, so the number of batches is not fixed, only that
  // there was one.
  EXPECT_GE(batches, 1);
}

TEST_F(WorkqueueTest, CancelOnlyWaitingJobs) {
  start(1);
  std::atomic<bool> gate{false};
  job_t busy, waiting;
  // Holding the only worker at the gate keeps the second job in the queue, which is the state a
  // cancel needs.
  busy.gate = &gate;
  workqueue_entry_t *busy_ent =
      threadpool_queue_work(pool_, do_job, reply_job, &busy);
  ASSERT_TRUE(wait_until([&] { return busy.started.load(); }));
  workqueue_entry_t *waiting_ent = threadpool_queue_work_priority(
      pool_, WQ_PRI_LOW, do_job, reply_job, &waiting);
  // A successful cancel hands back the job's argument, now the caller's again. A job already taken
  // by a worker gives null and still runs and replies.
  EXPECT_EQ(workqueue_entry_cancel(waiting_ent), &waiting);
  EXPECT_EQ(workqueue_entry_cancel(busy_ent), nullptr);
  gate = true;
  ASSERT_EQ(threadpool_register_reply_event(pool_, nullptr), 0);
  ASSERT_TRUE(loop_until([&] { return busy.replied; }));
  // The one worker takes jobs in order: once a job queued after the
  // cancelled one has answered, the cancelled one would have run.
  job_t after;
  threadpool_queue_work_priority(pool_, WQ_PRI_LOW, do_job, reply_job, &after);
  ASSERT_TRUE(loop_until([&] { return after.replied; }));
  // Handles any replies still queued, so that a missing reply means the job was cancelled and not
  // just late.
  replyqueue_process(threadpool_get_replyqueue(pool_));
  EXPECT_FALSE(waiting.started.load());
  EXPECT_FALSE(waiting.replied);
}

// Updates: the copies made for each worker, which ones were applied, and
// which were freed unapplied.
std::atomic<int> updates_applied_1{0}, updates_applied_2{0}, copies_freed{0};

void *dup_int(void *arg) { return new int(*static_cast<int *>(arg)); }
// Called for a copy that is dropped without being applied. apply_int deletes its copy without
// counting, so copies_freed counts just the dropped ones.
void free_int(void *arg) {
  ++copies_freed;
  delete static_cast<int *>(arg);
}
workqueue_reply_t apply_int(void *state, void *arg) {
  int v = *static_cast<int *>(arg);
  (v == 1 ? updates_applied_1 : updates_applied_2)++;
  static_cast<thread_state_t *>(state)->value = v;
  delete static_cast<int *>(arg);
  return WQ_RPL_REPLY;
}

// Both workers are held at the gate, so neither can take the first update before the second
// replaces it. Each update makes one copy per worker: two copies of 1 are freed unapplied and two
// copies of 2 are applied.
TEST_F(WorkqueueTest, WorkersApplyOnlyTheLatestUpdate) {
  updates_applied_1 = updates_applied_2 = copies_freed = 0;
  start(2);
  std::atomic<bool> gate{false};
  job_t busy[2];
  for (job_t &j : busy) {
    j.gate = &gate;
    threadpool_queue_work(pool_, do_job, reply_job, &j);
  }
  ASSERT_TRUE(
      wait_until([&] { return busy[0].started && busy[1].started; }));
  int one = 1, two = 2;
  EXPECT_EQ(threadpool_queue_update(pool_, dup_int, apply_int, free_int, &one),
            0);
  EXPECT_EQ(threadpool_queue_update(pool_, dup_int, apply_int, free_int, &two),
            0);
  EXPECT_EQ(copies_freed.load(), 2);  // the first update's, never applied
  gate = true;
  // One worker may take both jobs, so these show that a job run after the update sees 2, but not
  // that both workers have applied it. The counts after the free show that.
  job_t after[2];
  for (job_t &j : after)
    threadpool_queue_work(pool_, do_job, reply_job, &j);
  ASSERT_EQ(threadpool_register_reply_event(pool_, nullptr), 0);
  ASSERT_TRUE(loop_until([&] { return after[0].replied && after[1].replied; }));
  EXPECT_EQ(after[0].seen_value, 2);
  EXPECT_EQ(after[1].seen_value, 2);
  threadpool_free(pool_);  // each worker applies the update before leaving
  EXPECT_EQ(copies_freed.load(), 2);
  EXPECT_EQ(updates_applied_1.load(), 0);
  EXPECT_EQ(updates_applied_2.load(), 2);
}

// Freeing the pool still runs jobs already queued, but no reply is called: no reply event is
// registered and the loop is not run.
TEST_F(WorkqueueTest, TeardownRunsQueuedJobsWithoutReplies) {
  start(1);
  std::atomic<bool> gate{false};
  job_t slow, queued[3];
  slow.gate = &gate;
  threadpool_queue_work(pool_, do_job, reply_job, &slow);
  for (job_t &j : queued)
    threadpool_queue_work(pool_, do_job, reply_job, &j);
  ASSERT_TRUE(wait_until([&] { return slow.started.load(); }));
  // threadpool_free() blocks until the slow job ends, so the gate has to be opened from another
  // thread. The join afterwards keeps that thread from outliving the gate it refers to.
  std::thread opener([&] {
    // A job still running when the pool is freed is what is under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate = true;
  });
  threadpool_free(pool_);  // waits for the slow job
  opener.join();
  for (const job_t &j : queued) {
    // 0 is the initial state value; an unrun job would still hold -1.
    EXPECT_EQ(j.seen_value, 0);  // ran
    EXPECT_FALSE(j.replied);
  }
  EXPECT_FALSE(slow.replied);
}

// Pools keep nothing in common that a teardown could break: freeing the second must leave the
// first able to work and reply. The second passes a null template, so its states start at 0.
TEST_F(WorkqueueTest, TwoPoolsAndImmediateTeardown) {
  start(2);
  threadpool_t *other = threadpool_new(3, replyqueue_new(0), new_state,
                                       free_state, nullptr);
  ASSERT_NE(other, nullptr);
  threadpool_free(other);  // freed before its workers may have settled
  job_t j;
  threadpool_queue_work(pool_, do_job, reply_job, &j);
  ASSERT_EQ(threadpool_register_reply_event(pool_, nullptr), 0);
  ASSERT_TRUE(loop_until([&] { return j.replied; }));
}

TEST_F(WorkqueueTest, AWorkResultCanEndItsWorker) {
  start(1);
  job_t last;
  // This result still delivers the reply but makes the worker leave its loop.
  last.result = WQ_RPL_SHUTDOWN;
  threadpool_queue_work(pool_, do_job, reply_job, &last);
  ASSERT_EQ(threadpool_register_reply_event(pool_, nullptr), 0);
  ASSERT_TRUE(loop_until([&] { return last.replied; }));
  // The ended worker leaves its state to whoever made it.
  threadpool_free(pool_);
  // The template is gone with the pool, so the one left is the ended worker's own state. The job
  // saved its address, and it has to be freed here for TearDown's count to reach 0.
  EXPECT_EQ(states_alive.load(), 1);
  free_state(last.seen_state);
}

// Asking for too many threads is not an error: 2000 is cut to MAX_THREADS and the pool still
// works.
TEST_F(WorkqueueTest, ThreadCountIsCapped) {
  start(2000);
  EXPECT_EQ(threadpool_get_n_threads(pool_), MAX_THREADS);
}

// The highest non-empty priority wins unless a draw of 0 passes it over for a lower one that has
// work. With all three filled, draws of 0 and 0 skip high and medium and give low, while 0 and 3
// stop at medium. If nothing lower is waiting, a 0 changes nothing, and with no work at all the
// result is -1.
TEST(WorkqueuePick, PriorityOrderAndLowerPriorityChance) {
  struct row {
    const char *name;
    bool nonempty[3];
    std::vector<unsigned> draws;  // returned in turn
    int want;
  };
  const row rows[] = {
      {"empty", {false, false, false}, {}, -1},
      {"high first", {true, true, true}, {5}, WQ_PRI_HIGH},
      {"medium when high is empty", {false, true, true}, {5}, WQ_PRI_MED},
      {"draw 0 passes high for low", {true, false, true}, {0, 9}, WQ_PRI_LOW},
      {"draw 0 twice reaches low", {true, true, true}, {0, 0, 1}, WQ_PRI_LOW},
      {"draw 0 with nothing lower keeps", {false, false, true}, {0},
       WQ_PRI_LOW},
      {"draw 0 then keep medium", {true, true, true}, {0, 3}, WQ_PRI_MED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    struct ctx_t {
      const std::vector<unsigned> *draws;
      size_t next;
    } ctx{&r.draws, 0};
    // Captures nothing, so it can be passed as a plain function pointer, with its state coming
    // through the context argument. Drawing more often than the row lists is a failure; the 1
    // returned then means no passing over, so the picker can finish.
    auto draw = [](void *c, unsigned limit) -> unsigned {
      auto *x = static_cast<ctx_t *>(c);
      EXPECT_EQ(limit, 37u);
      EXPECT_LT(x->next, x->draws->size());
      return x->next < x->draws->size() ? (*x->draws)[x->next++] : 1;
    };
    EXPECT_EQ(workqueue_pick_priority(r.nonempty, 37, draw, &ctx), r.want);
  }
}

// Each flag rules out one mechanism, so adding them one by one walks down the fallbacks from
// eventfd to a socket pair. With eventfd the read and write descriptors are equal.
TEST(AlertSockets, KindsByFlags) {
  struct row {
    const char *name;
    unsigned flags;
    bool same_fd;  // eventfd: one descriptor serves both ends
  };
  const row rows[] = {
      {"eventfd with flags", 0, true},
      {"plain eventfd", ASOCKS_NOEVENTFD2, true},
      {"pipe2", ASOCKS_NOEVENTFD2 | ASOCKS_NOEVENTFD, false},
      {"plain pipe", ASOCKS_NOEVENTFD2 | ASOCKS_NOEVENTFD | ASOCKS_NOPIPE2,
       false},
      {"socket pair",
       ASOCKS_NOEVENTFD2 | ASOCKS_NOEVENTFD | ASOCKS_NOPIPE2 | ASOCKS_NOPIPE,
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    alert_sockets_t socks;
    ASSERT_EQ(alert_sockets_create(&socks, r.flags), 0);
    EXPECT_EQ(socks.read_fd == socks.write_fd, r.same_fd);
    for (int fd : {socks.read_fd, socks.write_fd}) {
      // Both ends are checked, since a pipe or socket pair has two separate descriptors. Being
      // non-blocking is what lets a drain of an empty descriptor return.
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    // Alerts need no matching number of drains: two in a row succeed, and so does a drain with
    // nothing left to read.
    EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);  // empty: still success
    alert_sockets_close(&socks);
    EXPECT_EQ(socks.read_fd, -1);
    EXPECT_EQ(socks.write_fd, -1);
  }
  alert_sockets_t none;
  // When no sockets can be made, creation returns -1 and replyqueue_new() passes the failure on as
  // null.
  EXPECT_EQ(alert_sockets_create(&none, 31), -1);
  EXPECT_EQ(replyqueue_new(31), nullptr);
  // Different descriptors for the two ends show that the queue hands its flags on, since the
  // default would be a single eventfd.
  replyqueue_t *q = replyqueue_new(ASOCKS_NOEVENTFD2 | ASOCKS_NOEVENTFD);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(replyqueue_get_alert_sockets(q)->read_fd,
            replyqueue_get_alert_sockets(q)->write_fd);
  // A pool of no threads is valid, and it owns the queue just as a working one does.
  threadpool_t *pool =
      threadpool_new(0, q, new_state, free_state, nullptr);  // frees Q
  ASSERT_NE(pool, nullptr);
  threadpool_free(pool);
}

}  // namespace
