// The consensus diff manager with jobs run by the test: stored forms and
// labels, diffs in every form, cleanup after a newer consensus, validation,
// room-making and the age limit.
#include "consdiffmgr_fixture.h"

namespace {

// Drives the diff manager through its whole cycle with jobs run by hand: consensuses are added, a
// rescan queues one job per older document, running the jobs stores the diffs, and lookups report
// the state. Around that cycle the tests check what a newer consensus makes obsolete, how damaged
// files are found, how a full cache makes room, and which documents are too old to accept. A
// rescan acts on changes, so a test that wants a second look without a new document marks the
// manager dirty first. The clock is set to the newest document's hour before adding.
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
  // Gzip is a form for diffs alone: the consensus is not stored in it, though the diff lookup
  // further down finds a gzip copy.
  EXPECT_EQ(CDM_FIND_NOT_FOUND,
            consdiffmgr_find_consensus(&ent, FLAV_NS, GZIP_METHOD));

  consdiffmgr_rescan();
  // One job for A to C and one for B to C. Each job makes the diff in all its forms, so every form
  // of both is in progress until the jobs run.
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
      // Applying the diff to the older text is the real test: the result must match the newest
      // consensus byte for byte, whatever form the diff was stored in.
      char *applied = consensus_diff_apply(from->text.data(),
                                           from->text.size(), diff.data(),
                                           diff.size(), 1);
      ASSERT_NE(applied, nullptr);
      EXPECT_EQ(std::string(applied), c->text);
      vek_free(applied);
    }
  }
  // The newest consensus gets no diff to itself.
  EXPECT_EQ(CDM_FIND_NOT_FOUND, find_diff(*c, NO_METHOD, &ent));
  ASSERT_EQ(CDM_FIND_AVAILABLE, find_diff(*a, GZIP_METHOD, &ent));
  // The order matters as well as the names, because vectors are compared element by element.
  EXPECT_EQ(label_keys(ent),
            (std::vector<std::string>{
                "compression", "sha3-digest", "document-type",
                "target-sha3-digest", "from-sha3-digest", "consensus-flavor",
                "consensus-valid-after", "from-valid-after",
                "sha3-digest-uncompressed", "consensus-signatories",
                "consensus-fresh-until", "consensus-valid-until"}));
  EXPECT_STREQ(consensus_cache_entry_get_value(ent, "from-valid-after"),
               va_of(*a).c_str());

  // Without the mark the rescan could skip its work and the empty queue would prove nothing. With
  // it, the manager looks again and finds both diffs present.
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
  // The work is skipped but the reply runs, so the manager records a failure for A to B.
  cdm_run_jobs(/*workers_fail=*/true);
  EXPECT_TRUE(logs.has("Worker was unable to compute consensus diff from"));
  consensus_cache_entry_t *ent = nullptr;
  for (compress_method_t method : compress_diffs_with)
    EXPECT_EQ(CDM_FIND_NOT_FOUND, find_diff(*a, method, &ent));
  // A forced second look must not queue the failed pair again, or a diff that cannot be made would
  // be tried at each rescan.
  cdm_mark_dirty();
  consdiffmgr_rescan();
  EXPECT_TRUE(cdm_queued.empty());  // not tried again

  // A newer consensus: the failure towards B does not block A to C.
  auto c = consensus(2);
  update_approx_time(kCdmFirstHour + 2 * 3600 + 60);
  ASSERT_EQ(0, add(*c));
  consdiffmgr_rescan();
  // A to C and B to C: the failure is remembered for a pair of documents, not for A as a source.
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
  // Up to here C was the newest, so it had its full set of copies and was the target of the stored
  // diffs. Adding D makes both obsolete.
  ASSERT_EQ(0, add(*d));
  EXPECT_EQ(consdiffmgr_cleanup(), 8 + 2);  // 2 x 4 diffs, 2 copies of C
  const std::vector<std::string> want_c = {"consensus/deflate"};
  // The deflate copy of C survives because later diffs start from it, which is why the rescan
  // below can still queue a job from C.
  EXPECT_EQ(stored(LABEL_VALID_AFTER, va_of(*c).c_str()), want_c);
  EXPECT_TRUE(stored(LABEL_DOCTYPE, DOCTYPE_CONSENSUS_DIFF).empty());
  consdiffmgr_rescan();
  EXPECT_EQ(cdm_queued.size(), 3u);  // from A, B and C to D
}

TEST_F(ConsDiffMgr, ValidationRemovesCorruptedBodies) {
  auto a = consensus(0);
  ASSERT_EQ(0, add(*a));
  // A second entry without a digest label shows that validation passes over what it has no digest
  // to compare with; it must be neither counted nor removed.
  config_line_t *labels = nullptr;
  config_line_append(&labels, LABEL_DOCTYPE, "unlabelled");
  const uint8_t body[] = "no digest label";
  consensus_cache_entry_decref(
      consensus_cache_add(cdm_cache_get(), labels, body, sizeof(body)));
  config_free_lines(labels);

  consensus_cache_entry_t *ent = nullptr;
  ASSERT_EQ(CDM_FIND_AVAILABLE,
            consdiffmgr_find_consensus(&ent, FLAV_NS, LZMA_METHOD));
  // The body must not be mapped yet, so that validation reads the changed file afresh.
  ASSERT_EQ(ent->map, nullptr);
  // The file is opened for update and its last byte overwritten, so length and labels stay intact
  // and the digest alone can reveal the damage.
  FILE *f = fopen((dir.sub("diff-cache/") + ent->fname).c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, -1, SEEK_END);
  fputc('!', f);
  fclose(f);
  EXPECT_EQ(consdiffmgr_validate(), 1);
  // The entry is marked, not freed, so the pointer from the lookup can still be read here.
  EXPECT_TRUE(ent->can_remove);
  EXPECT_EQ(stored(LABEL_DOCTYPE, "unlabelled").size(), 1u);
  // Three copies were stored and the LZMA one is now marked, which leaves two.
  EXPECT_EQ(stored(LABEL_DOCTYPE, DOCTYPE_CONSENSUS).size(), 2u);
}

TEST_F(ConsDiffMgr, RoomIsMadeFromTheStalestEntries) {
  // SetUp has already configured a larger cache, so that one is freed before the small one is
  // made.
  consdiffmgr_free_all();
  configure(3);  // six files
  auto a = consensus(0), b = consensus(1), c = consensus(2);
  update_approx_time(kCdmFirstHour + 2 * 3600 + 60);
  ASSERT_EQ(0, add(*a));
  ASSERT_EQ(0, add(*b));
  // Two consensuses of three copies each fill the six places, so adding C has to free three, and
  // A's three copies are the ones to go.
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
  // The signers are joined by commas in the order of the authorities, and the document was cut to
  // two of them.
  EXPECT_STREQ(consensus_cache_entry_get_value(ent, "consensus-signatories"),
               (auths[0].keys->id_hex() + "," + auths[1].keys->id_hex())
                   .c_str());
  smartlist_t *signers = smartlist_new();
  ASSERT_EQ(0, consensus_cache_entry_get_voter_id_digests(ent, signers));
  ASSERT_EQ(smartlist_len(signers), 2);
  EXPECT_EQ(static_cast<const char *>(smartlist_get(signers, 1)),
            auths[1].keys->id_hex());
  // The digests in this list belong to the caller, so they are freed along with it.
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
  // The same document again is refused because a copy is already stored, not because of its age.
  EXPECT_EQ(-1, add(*a));
  EXPECT_TRUE(logs.has("We already have a copy of that consensus"));
  // B is valid from hour 1, so at hour 8194 its age is 8193 hours, one more than the 8192 that the
  // next test expects when the option is unset.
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
  // Thirty days is below the ceiling and is used as given. 9000 hours is cut to 8192 hours, which
  // is 29491200 seconds. Zero means unset and gives the network default, which here equals the
  // ceiling.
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
