// The consensus diff manager with its jobs on the real worker pool, as a
// directory cache runs them: several consensuses stored at once, every
// diff computed and compressed on worker threads while the main thread
// keeps adding and looking up, and each diff, applied, gives the newest
// document; at exit the jobs still waiting are withdrawn, not run. Run
// under ThreadSanitizer by scripts/tsan.
#include "consdiffmgr_fixture.h"
#include "core/mainloop/cpuworker.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/evloop/compat_libevent.h"
#include "support/event_base.h"
#include "support/thread_holder.h"

namespace {

struct ConsDiffMgrThreads : ConsDiffMgr {
  void SetUp() override {
    ConsDiffMgr::SetUp();
    ASSERT_EQ(0, crypto_early_init());
    ensure_event_base();
    consdiffmgr_set_queue_fn(nullptr);  // the worker pool
    options.get()->NumCPUs = 2;
    ASSERT_EQ(0, cpuworker_init());
  }
  void TearDown() override {
    cpuworker_free_all();
    ConsDiffMgr::TearDown();
  }
};

TEST_F(ConsDiffMgrThreads, WorkersMakeEveryDiffWhileTheMainThreadGoesOn) {
  std::vector<std::unique_ptr<cdm_doc>> docs;
  for (int hour = 0; hour < 4; ++hour)
    docs.push_back(consensus(hour));
  update_approx_time(kCdmFirstHour + 3 * 3600 + 60);
  for (const auto &doc : docs) {
    ASSERT_EQ(0, add(*doc));
    consdiffmgr_rescan();  // jobs start while later documents arrive
  }
  const cdm_doc &newest = *docs.back();
  consensus_cache_entry_t *ent = nullptr;
  ASSERT_TRUE(run_events_until([&] {
    for (size_t i = 0; i + 1 < docs.size(); ++i)
      for (compress_method_t method : compress_diffs_with)
        if (find_diff(*docs[i], method, &ent) != CDM_FIND_AVAILABLE)
          return false;
    return true;
  }, std::chrono::seconds(30)));
  for (size_t i = 0; i + 1 < docs.size(); ++i) {
    for (compress_method_t method : compress_diffs_with) {
      SCOPED_TRACE("from hour " + std::to_string(i) + ", " +
                   compression_method_get_name(method));
      ASSERT_EQ(CDM_FIND_AVAILABLE, find_diff(*docs[i], method, &ent));
      const std::string diff = text_of(ent);
      char *applied = consensus_diff_apply(docs[i]->text.data(),
                                           docs[i]->text.size(), diff.data(),
                                           diff.size(), 1);
      ASSERT_NE(applied, nullptr);
      EXPECT_EQ(std::string(applied), newest.text);
      vek_free(applied);
    }
  }
}

// A busy cache at exit: with every worker taken, the diffs queued behind
// are withdrawn and freed (the leak checker would see any left), none is
// stored, and the pool then stops at once, the running jobs replying.
TEST_F(ConsDiffMgrThreads, ExitWithdrawsTheJobsNoWorkerHasTaken) {
  thread_holder holder;
  const int n_threads = cpuworker_get_n_threads();
  for (int i = 0; i < n_threads; ++i)
    cpuworker_queue_work(WQ_PRI_HIGH, thread_holder::hold_fn,
                         thread_holder::noop_reply, &holder);
  ASSERT_TRUE(run_events_until(
      [&] { return holder.started.load() == n_threads; },
      std::chrono::seconds(10)));
  std::vector<std::unique_ptr<cdm_doc>> docs;
  for (int hour = 0; hour < 4; ++hour)
    docs.push_back(consensus(hour));
  update_approx_time(kCdmFirstHour + 3 * 3600 + 60);
  for (const auto &doc : docs)
    ASSERT_EQ(0, add(*doc));
  consdiffmgr_rescan();

  EXPECT_EQ(3, consdiffmgr_cancel_queued_jobs());  // a diff from each older
  EXPECT_EQ(0, consdiffmgr_cancel_queued_jobs());
  holder.release = true;
  cpuworker_free_all();
  EXPECT_EQ(holder.started.load(), n_threads);
  EXPECT_TRUE(stored(LABEL_DOCTYPE, DOCTYPE_CONSENSUS_DIFF).empty());
}

}  // namespace
