// The consensus diff manager with jobs run by the test: stored forms and
// labels, diffs in every form, cleanup after a newer consensus, validation,
// room-making and the age limit.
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

namespace {

constexpr time_t kCdmFirstHour = 1797328800;  // a fixed hour

struct cdm_queued_job {
  workqueue_work_fn work;
  workqueue_reply_fn reply;
  void *job;
};
std::vector<cdm_queued_job> cdm_queued;

int cdm_record_job(workqueue_work_fn work, workqueue_reply_fn reply,
                   void *job) {
  cdm_queued.push_back({work, reply, job});
  return 0;
}

// Runs every queued job; a failed worker is one whose work never ran.
void cdm_run_jobs(bool workers_fail = false) {
  std::vector<cdm_queued_job> jobs;
  jobs.swap(cdm_queued);
  for (const cdm_queued_job &j : jobs) {
    if (!workers_fail)
      j.work(nullptr, j.job);
    j.reply(j.job);
  }
}

// One generated consensus: its text and parsed form.
struct cdm_doc {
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

  void SetUp() override {
    set_main_thread();
    consdiffmgr_set_queue_fn(cdm_record_job);
    update_approx_time(kCdmFirstHour + 60);
    configure(128);
  }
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
    std::vector<dirdocs_relay> rs = relays;
    for (size_t i = 0; i < rs.size(); i += 7)
      rs[i].bandwidth_kb += uint32_t(hour);
    dirdocs_netstatus model =
        dirdocs_consensus(dirdocs_kind::consensus_ns, auths, rs,
                          kCdmFirstHour + hour * 3600);
    model.signers.resize(size_t(n_signers));
    auto doc = std::make_unique<cdm_doc>();
    doc->text = dirdocs_render(model);
    doc->parsed = networkstatus_parse_vote_from_string(
        doc->text.data(), doc->text.size(), nullptr, NS_TYPE_CONSENSUS);
    EXPECT_NE(doc->parsed, nullptr);
    return doc;
  }
  int add(const cdm_doc &doc) {
    return consdiffmgr_add_consensus(doc.text.data(), doc.text.size(),
                                     doc.parsed);
  }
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
    std::vector<std::string> keys;
    for (const config_line_t *l = consensus_cache_entry_get_labels(ent); l;
         l = l->next)
      keys.push_back(l->key);
    return keys;
  }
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

TEST_F(ConsDiffMgr, DiffsFromOlderConsensusesInEveryForm) {
  auto a = consensus(0), b = consensus(1), c = consensus(2);
  update_approx_time(kCdmFirstHour + 2 * 3600 + 60);
  ASSERT_EQ(0, add(*a));
  ASSERT_EQ(0, add(*b));
  ASSERT_EQ(0, add(*c));
  consensus_cache_entry_t *ent = nullptr;
  for (compress_method_t method : compress_consensus_with) {
    ASSERT_EQ(CDM_FIND_AVAILABLE,
              consdiffmgr_find_consensus(&ent, FLAV_NS, method));
    EXPECT_EQ(text_of(ent), c->text);
  }
  EXPECT_EQ(CDM_FIND_NOT_FOUND,
            consdiffmgr_find_consensus(&ent, FLAV_NS, GZIP_METHOD));

  consdiffmgr_rescan();
  EXPECT_EQ(cdm_queued.size(), 2u);
  for (const cdm_doc *from : {a.get(), b.get()})
    for (compress_method_t method : compress_diffs_with)
      EXPECT_EQ(CDM_FIND_IN_PROGRESS, find_diff(*from, method, &ent));

  cdm_run_jobs();
  for (const cdm_doc *from : {a.get(), b.get()}) {
    for (compress_method_t method : compress_diffs_with) {
      SCOPED_TRACE(compression_method_get_name(method));
      ASSERT_EQ(CDM_FIND_AVAILABLE, find_diff(*from, method, &ent));
      const std::string diff = text_of(ent);
      char *applied = consensus_diff_apply(from->text.data(),
                                           from->text.size(), diff.data(),
                                           diff.size(), 1);
      ASSERT_NE(applied, nullptr);
      EXPECT_EQ(std::string(applied), c->text);
      vek_free(applied);
    }
  }
  EXPECT_EQ(CDM_FIND_NOT_FOUND, find_diff(*c, NO_METHOD, &ent));
  ASSERT_EQ(CDM_FIND_AVAILABLE, find_diff(*a, GZIP_METHOD, &ent));
  EXPECT_EQ(label_keys(ent),
            (std::vector<std::string>{
                "compression", "sha3-digest", "document-type",
                "target-sha3-digest", "from-sha3-digest", "consensus-flavor",
                "consensus-valid-after", "from-valid-after",
                "sha3-digest-uncompressed", "consensus-signatories",
                "consensus-fresh-until", "consensus-valid-until"}));
  EXPECT_STREQ(consensus_cache_entry_get_value(ent, "from-valid-after"),
               va_of(*a).c_str());

  cdm_mark_dirty();
  consdiffmgr_rescan();
  EXPECT_TRUE(cdm_queued.empty());
}

TEST_F(ConsDiffMgr, FailedWorkerLeavesTheDiffNotFound) {
  auto a = consensus(0), b = consensus(1);
  update_approx_time(kCdmFirstHour + 3600 + 60);
  ASSERT_EQ(0, add(*a));
  ASSERT_EQ(0, add(*b));
  consdiffmgr_rescan();
  ASSERT_EQ(cdm_queued.size(), 1u);
  log_capture logs;
  cdm_run_jobs(/*workers_fail=*/true);
  EXPECT_TRUE(logs.has("Worker was unable to compute consensus diff from"));
  consensus_cache_entry_t *ent = nullptr;
  for (compress_method_t method : compress_diffs_with)
    EXPECT_EQ(CDM_FIND_NOT_FOUND, find_diff(*a, method, &ent));
  cdm_mark_dirty();
  consdiffmgr_rescan();
  EXPECT_TRUE(cdm_queued.empty());  // not tried again

  // A newer consensus: the failure towards B does not block A to C.
  auto c = consensus(2);
  update_approx_time(kCdmFirstHour + 2 * 3600 + 60);
  ASSERT_EQ(0, add(*c));
  consdiffmgr_rescan();
  EXPECT_EQ(cdm_queued.size(), 2u);
  cdm_run_jobs();
  EXPECT_EQ(CDM_FIND_AVAILABLE, find_diff(*a, ZSTD_METHOD, &ent));
}

TEST_F(ConsDiffMgr, NewerConsensusCleansUpWhatItSupersedes) {
  auto a = consensus(0), b = consensus(1), c = consensus(2), d = consensus(3);
  update_approx_time(kCdmFirstHour + 3 * 3600 + 60);
  for (const cdm_doc *doc : {a.get(), b.get(), c.get()})
    ASSERT_EQ(0, add(*doc));
  consdiffmgr_rescan();
  cdm_run_jobs();
  ASSERT_EQ(0, add(*d));
  EXPECT_EQ(consdiffmgr_cleanup(), 8 + 2);  // 2 x 4 diffs, 2 copies of C
  const std::vector<std::string> want_c = {"consensus/deflate"};
  EXPECT_EQ(stored(LABEL_VALID_AFTER, va_of(*c).c_str()), want_c);
  EXPECT_TRUE(stored(LABEL_DOCTYPE, DOCTYPE_CONSENSUS_DIFF).empty());
  consdiffmgr_rescan();
  EXPECT_EQ(cdm_queued.size(), 3u);  // from A, B and C to D
}

TEST_F(ConsDiffMgr, ValidationRemovesCorruptedBodies) {
  auto a = consensus(0);
  ASSERT_EQ(0, add(*a));
  config_line_t *labels = nullptr;
  config_line_append(&labels, LABEL_DOCTYPE, "unlabelled");
  const uint8_t body[] = "no digest label";
  consensus_cache_entry_decref(
      consensus_cache_add(cdm_cache_get(), labels, body, sizeof(body)));
  config_free_lines(labels);

  consensus_cache_entry_t *ent = nullptr;
  ASSERT_EQ(CDM_FIND_AVAILABLE,
            consdiffmgr_find_consensus(&ent, FLAV_NS, LZMA_METHOD));
  ASSERT_EQ(ent->map, nullptr);
  FILE *f = fopen((dir.sub("diff-cache/") + ent->fname).c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, -1, SEEK_END);
  fputc('!', f);
  fclose(f);
  EXPECT_EQ(consdiffmgr_validate(), 1);
  EXPECT_TRUE(ent->can_remove);
  EXPECT_EQ(stored(LABEL_DOCTYPE, "unlabelled").size(), 1u);
  EXPECT_EQ(stored(LABEL_DOCTYPE, DOCTYPE_CONSENSUS).size(), 2u);
}

TEST_F(ConsDiffMgr, RoomIsMadeFromTheStalestEntries) {
  consdiffmgr_free_all();
  configure(3);  // six files
  auto a = consensus(0), b = consensus(1), c = consensus(2);
  update_approx_time(kCdmFirstHour + 2 * 3600 + 60);
  ASSERT_EQ(0, add(*a));
  ASSERT_EQ(0, add(*b));
  EXPECT_EQ(consensus_cache_get_n_filenames_available(cdm_cache_get()), 0);
  ASSERT_EQ(0, add(*c));
  // The cleanup took A's non-deflate copies, the stalest rule its last.
  EXPECT_TRUE(stored(LABEL_VALID_AFTER, va_of(*a).c_str()).empty());
  EXPECT_EQ(stored(LABEL_VALID_AFTER, va_of(*b).c_str()).size(), 3u);
  EXPECT_EQ(stored(LABEL_VALID_AFTER, va_of(*c).c_str()).size(), 3u);
}

TEST_F(ConsDiffMgr, StoredConsensusLabelsInOrder) {
  auto a = consensus(0, /*n_signers=*/2);
  ASSERT_EQ(0, add(*a));
  consensus_cache_entry_t *ent = nullptr;
  ASSERT_EQ(CDM_FIND_AVAILABLE,
            consdiffmgr_find_consensus(&ent, FLAV_NS, ZSTD_METHOD));
  const std::vector<std::string> keys = label_keys(ent);
  const std::vector<std::string> want = {
      "compression",           "sha3-digest",
      "document-type",         "consensus-flavor",
      "sha3-digest-as-signed", "sha3-digest-uncompressed",
      "consensus-signatories", "consensus-valid-after",
      "consensus-fresh-until", "consensus-valid-until"};
  EXPECT_EQ(keys, want);
  EXPECT_STREQ(consensus_cache_entry_get_value(ent, "compression"), "x-zstd");
  EXPECT_STREQ(consensus_cache_entry_get_value(ent, "consensus-signatories"),
               (auths[0].keys->id_hex() + "," + auths[1].keys->id_hex())
                   .c_str());
  smartlist_t *signers = smartlist_new();
  ASSERT_EQ(0, consensus_cache_entry_get_voter_id_digests(ent, signers));
  ASSERT_EQ(smartlist_len(signers), 2);
  EXPECT_EQ(static_cast<const char *>(smartlist_get(signers, 1)),
            auths[1].keys->id_hex());
  smartlist_free_all(signers);
  time_t va = 0, fu = 0, vu = 0;
  ASSERT_EQ(0, consensus_cache_entry_get_valid_after(ent, &va));
  ASSERT_EQ(0, consensus_cache_entry_get_fresh_until(ent, &fu));
  ASSERT_EQ(0, consensus_cache_entry_get_valid_until(ent, &vu));
  EXPECT_EQ(va, a->parsed->valid_after);
  EXPECT_EQ(fu, a->parsed->fresh_until);
  EXPECT_EQ(vu, a->parsed->valid_until);
}

TEST_F(ConsDiffMgr, TooOldOrRepeatedConsensusIsRefused) {
  auto a = consensus(0);
  ASSERT_EQ(0, add(*a));
  log_capture logs;
  EXPECT_EQ(-1, add(*a));
  EXPECT_TRUE(logs.has("We already have a copy of that consensus"));
  update_approx_time(kCdmFirstHour + 8194 * 3600);
  auto b = consensus(1);
  EXPECT_EQ(-1, add(*b));
  EXPECT_TRUE(logs.has("it's too old."));
}

TEST_F(ConsDiffMgr, AgeLimitFromOptionOrNetwork) {
  struct row {
    const char *name;
    int option_seconds;
    time_t want;
  };
  static constexpr row kRows[] = {
      {"thirty days", 30 * 86400, 2592000},
      {"above the ceiling", 9000 * 3600, 29491200},
      {"unset: network default", 0, 8192 * 3600},
  };
  for (const row &r : kRows) {
    SCOPED_TRACE(r.name);
    options.get()->MaxConsensusAgeForDiffs = r.option_seconds;
    EXPECT_EQ(diff_cache_max_age(), r.want);
  }
}

}  // namespace
