// Test fixture for the consensus diff manager: a cache in a temporary
// directory, generated consensuses of consecutive hours, and jobs that
// the test runs itself (cdm_run_jobs) unless a test hands them to real
// worker threads. Header-only.
#pragma once

#include "feature/dircache/consdiffmgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "feature/dircache/conscache_st.h"
#include "feature/dircache/consdiffmgr_internal.h"
#include "feature/dircommon/consdiff.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

// Sets up the diff manager so that a test decides when background work happens. Jobs the manager
// queues land in one shared vector instead of a thread pool, and running them calls the work and
// then the reply on the test's own thread. The fixture generates signed consensuses for chosen
// hours, adds them, and reads back what the cache stores as text, labels or form names. Times
// count from the fixed hour below, so a test must move the approximate clock along with the
// documents it adds.
inline constexpr time_t kCdmFirstHour = 1797328800;  // a fixed hour

struct cdm_queued_job {
  workqueue_work_fn work;
  workqueue_reply_fn reply;
  void *job;
};
// Shared by all tests in the program, so TearDown has to empty it or a job would be left over for
// the next test.
inline std::vector<cdm_queued_job> cdm_queued;

// Stands in for the worker pool's queue function; returning 0 tells the manager that the job was
// accepted.
inline int cdm_record_job(workqueue_work_fn work, workqueue_reply_fn reply,
                          void *job) {
  cdm_queued.push_back({work, reply, job});
  return 0;
}

// Runs every queued job; a failed worker is one whose work never ran.
inline void cdm_run_jobs(bool workers_fail = false) {
  // The queue is swapped out first, so that a reply which queues more work neither disturbs this
  // loop nor gets its new job run now; that one waits for the next call.
  std::vector<cdm_queued_job> jobs;
  jobs.swap(cdm_queued);
  for (const cdm_queued_job &j : jobs) {
    if (!workers_fail)
      j.work(nullptr, j.job);
    // The reply runs even when the work was skipped, which is how the manager learns of the
    // failure and gets its job back.
    j.reply(j.job);
  }
}

// One generated consensus: its text and parsed form.
struct cdm_doc {
  // Owns the parsed form and frees it on destruction. Pass it by reference or unique_ptr, since
  // two copies would free the same pointer.
  std::string text;
  networkstatus_t *parsed = nullptr;
  ~cdm_doc() { networkstatus_vote_free(parsed); }
};

struct ConsDiffMgr : testing::Test {
  log_capture logs_all;  // also sets logging up
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
  std::vector<dirdocs_authority> auths = dirdocs_make_authorities(3, 5);
  std::vector<dirdocs_relay> relays =
      dirdocs_make_relays(40, 5, kCdmFirstHour);

  // The recording function is installed before the manager is configured, so no job can reach a
  // real pool. The clock starts one minute after hour 0 becomes valid.
  void SetUp() override {
    set_main_thread();
    consdiffmgr_set_queue_fn(cdm_record_job);
    update_approx_time(kCdmFirstHour + 60);
    configure(128);
  }
  // Leftover jobs run while the manager they reply to still exists; only then is it freed and the
  // queue function reset.
  void TearDown() override {
    cdm_run_jobs();
    consdiffmgr_free_all();
    consdiffmgr_set_queue_fn(nullptr);
  }
  void configure(int32_t count) {
    consdiff_cfg_t cfg{count};
    consdiffmgr_configure(&cfg);
  }

  // The consensus of hour N: every relay's bandwidth moves with N for a
  // few relays, so consecutive documents differ in some entries.
  std::unique_ptr<cdm_doc> consensus(int hour, int n_signers = 3) {
    // Works on a copy, so the shared relays stay the same and HOUR alone decides the bandwidths.
    // With 40 relays, the step of 7 touches indexes 0, 7, 14, 21, 28 and 35; hour 2 adds 2 to
    // each, hour 0 adds nothing.
    std::vector<dirdocs_relay> rs = relays;
    for (size_t i = 0; i < rs.size(); i += 7)
      rs[i].bandwidth_kb += uint32_t(hour);
    dirdocs_netstatus model =
        dirdocs_consensus(dirdocs_kind::consensus_ns, auths, rs,
                          kCdmFirstHour + hour * 3600);
    // Shrinking the list keeps the first signers, so 2 leaves the first two authorities.
    model.signers.resize(size_t(n_signers));
    auto doc = std::make_unique<cdm_doc>();
    doc->text = dirdocs_render(model);
    doc->parsed = networkstatus_parse_vote_from_string(
        doc->text.data(), doc->text.size(), nullptr, NS_TYPE_CONSENSUS);
    // An EXPECT rather than an ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_NE(doc->parsed, nullptr);
    return doc;
  }
  int add(const cdm_doc &doc) {
    return consdiffmgr_add_consensus(doc.text.data(), doc.text.size(),
                                     doc.parsed);
  }
  // Gives the valid-after time in the spaceless form that the labels use, so it can serve as a
  // lookup value.
  static std::string va_of(const cdm_doc &doc) {
    char va[ISO_TIME_LEN + 1];
    format_iso_time_nospace(va, doc.parsed->valid_after);
    return va;
  }
  static consdiff_digest_t as_signed(const cdm_doc &doc) {
    consdiff_digest_t d;
    EXPECT_EQ(0, consdiff_base_digest(&d, doc.text.data(), doc.text.size()));
    return d;
  }
  // Looks up a diff by the digest of the older document's text, the way a client names the
  // consensus it has. There is no target argument: the manager picks that itself.
  static consdiff_status_t find_diff(const cdm_doc &from,
                                     compress_method_t method,
                                     consensus_cache_entry_t **out) {
    const consdiff_digest_t d = as_signed(from);
    return consdiffmgr_find_diff_from(out, FLAV_NS, DIGEST_SHA3_256, d.data(),
                                      d.size(), method);
  }
  // The entries with LABEL = VALUE, described as "<doctype>/<compression>".
  static std::vector<std::string> stored(const char *label,
                                         const char *value) {
    // Each match must have a document-type label, as its value goes straight into a string; a
    // missing compression label is shown as "none". The result is sorted so that tests need not
    // depend on the cache's order.
    smartlist_t *list = smartlist_new();
    consensus_cache_find_all(list, cdm_cache_get(), label, value);
    std::vector<std::string> out;
    for (int i = 0; i < smartlist_len(list); ++i) {
      auto *ent =
          static_cast<consensus_cache_entry_t *>(smartlist_get(list, i));
      const char *method =
          consensus_cache_entry_get_value(ent, LABEL_COMPRESSION_TYPE);
      out.push_back(std::string(consensus_cache_entry_get_value(
                        ent, LABEL_DOCTYPE)) +
                    "/" + (method ? method : "none"));
    }
    smartlist_free(list);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> label_keys(
      const consensus_cache_entry_t *ent) {
    // Keys keep the order of the stored list, since tests compare that order too.
    std::vector<std::string> keys;
    for (const config_line_t *l = consensus_cache_entry_get_labels(ent); l;
         l = l->next)
      keys.push_back(l->key);
    return keys;
  }
  // Undoes whatever compression the entry's label names, so one comparison with the plain text
  // serves for each stored form.
  static std::string text_of(consensus_cache_entry_t *ent) {
    const uint8_t *body = nullptr;
    size_t len = 0;
    EXPECT_EQ(0, consensus_cache_entry_get_body(ent, &body, &len));
    const compress_method_t method = cdm_entry_get_method(ent);
    if (method == NO_METHOD)
      return std::string(reinterpret_cast<const char *>(body), len);
    char *out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(0, vek_uncompress(&out, &out_len,
                                reinterpret_cast<const char *>(body), len,
                                method, 1, LOG_WARN));
    std::string text(out, out_len);
    vek_free(out);
    return text;
  }
};
