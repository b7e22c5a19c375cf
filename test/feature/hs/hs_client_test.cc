// The onion-service client on an installed consensus of onion-service
// directories: whether and where it fetches a descriptor, what each
// answer does to the waiting streams and their SOCKS codes, which
// introduction points it still uses and picks, the purge on NEWNYM, and
// the request an onion stream makes when nothing can fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/or/stream/connection_ap_rewrite_internal.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/reasons.h"
#include "feature/dirclient/dirclient.h"
#include "feature/hs/hs_client_fixture.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "quenlet/ed25519_cert.h"

namespace {

// These helpers set up the one service's fetch state, and the tests then drive the client by
// direct calls: hs_client_refetch_hsdesc starts a fetch, and hs_client_dir_fetch_done hands in an
// answer with no network involved. Results are read back from the streams' state, end reason and
// SOCKS code, from fetches() and from the captured log. State builds up within a test, since a
// directory that was asked stays used up until the request records are cleared, and an open fetch
// makes the next call report a pending one. So the order of calls matters, and an open fetch has
// to be closed before the next can be launched.
class HsClient : public HsClientFixture {
 public:
  // Derives the blinded key from the identity key and the current time period, with the same
  // inputs as fetch_conn, so the result changes when the service key is regenerated or the clock
  // enters another period.
  std::string request_key() const {
    ed25519_public_key_t blinded{};
    hs_build_blinded_pubkey(&service.pubkey, nullptr, 0,
                            hs_get_time_period_num(0), &blinded);
    // One byte more than the base64 text, for the terminating NUL that the conversion to
    // std::string on return depends on.
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &blinded);
    return b64;
  }
  // The number of responsible directories for fetching the service's
  // current descriptor.
  int responsible_for_fetch() const {
    smartlist_t *dirs = smartlist_new();
    ed25519_public_key_t blinded{};
    hs_build_blinded_pubkey(&service.pubkey, nullptr, 0,
                            hs_get_time_period_num(0), &blinded);
    // The 0 selects the first store position and the 1 the set used for fetching; uploads_of
    // passes 0 as the last flag to get the upload set instead. Only the list is freed afterwards,
    // because its entries belong to the consensus.
    hs_get_responsible_hsdirs(&blinded, hs_get_time_period_num(0), 0, 1, dirs);
    const int n = smartlist_len(dirs);
    smartlist_free(dirs);
    return n;
  }
  // Fetches from every responsible directory in turn, each fetch closed
  // unanswered; true when each was launched.
  bool ask_every_directory() {
    // The count is taken before the first launch and fixes the number of rounds. The service must
    // have no usable cached descriptor and no open fetch at this point, or the first round already
    // returns false.
    const int n = responsible_for_fetch();
    for (int i = 0; i < n; ++i) {
      if (hs_client_refetch_hsdesc(&service.pubkey) != HS_CLIENT_FETCH_LAUNCHED)
        return false;
      // An open fetch would turn the next round's result into a pending one. An ordinary close
      // would start a fetch by itself and use up a directory that this loop has not counted.
      close_fetches_quietly();
    }
    // An empty set of directories would skip the loop altogether, so it is reported as failure
    // rather than as every directory having been asked.
    return n > 0;
  }
  // A registered non-permanent credential for the service with KEY.
  void add_credential(const curve25519_secret_key_t &key) {
    // Zeroed memory leaves the flags unset, which is what makes the credential non-permanent.
    // Nothing is freed here because registering takes the structure over.
    auto *creds = static_cast<hs_client_service_authorization_t *>(
        vek_malloc_zero(sizeof(hs_client_service_authorization_t)));
    creds->enc_seckey = key;
    hs_build_address(&service.pubkey, HS_VERSION_THREE, creds->onion_address);
    // A fatal assertion in a void helper only leaves the helper; the calling test is marked failed
    // but runs on.
    ASSERT_EQ(REGISTER_SUCCESS, hs_client_register_auth_credentials(creds));
  }
  // The RSA identity digest in the legacy link specifier of intro point I.
  static std::string legacy_id(const hs_descriptor_t *desc, int i) {
    const auto *ip = static_cast<const hs_desc_intro_point_t *>(
        smartlist_get(desc->encrypted_data.intro_points, i));
    // A descriptor's intro point carries several kinds of link specifier, and only the legacy one
    // holds the RSA digest. The length is passed explicitly because the digest is raw binary and
    // may contain zero bytes.
    for (const link_specifier_t *ls :
         smartlist_items<const link_specifier_t>(ip->link_specifiers))
      if (link_specifier_get_ls_type(ls) == LS_LEGACY_ID)
        return std::string(reinterpret_cast<const char *>(
                               link_specifier_getconstarray_un_legacy_id(ls)),
                           DIGEST_LEN);
    return "";
  }
  static std::string hex(const std::string &raw) {
    // Room for two hex digits per digest byte plus the NUL, 41 bytes for a 20-byte digest, so the
    // input must be no longer than DIGEST_LEN.
    char out[2 * DIGEST_LEN + 1];
    base16_encode(out, sizeof(out), raw.data(), raw.size());
    return out;
  }
  // Replaces the whole exclusion list instead of adding to it, so successive calls in one test do
  // not accumulate. Two identities become "$" and 40 hex digits, a comma, then "$" and 40 more.
  void exclude(const std::vector<std::string> &ids) {
    std::string list;
    for (const std::string &id : ids)
      list += (list.empty() ? "$" : ",$") + hex(id);
    // The options own the set, so the earlier one is released before its pointer is overwritten.
    routerset_free(options.get()->ExcludeNodes);
    options.get()->ExcludeNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(options.get()->ExcludeNodes, list.c_str(),
                                 "test"));
  }
};

// ---- Deciding to fetch ------------------------------------------------------------

// One row per reason, in the order the checks are made: each row's state
// would also pass every later check.
struct fetch_decision_row_t {
  const char *name;
  bool dir_info;  // a consensus and microdescriptors installed
  // A plain function pointer, so the row lambdas cannot capture anything and reach the fixture
  // through the argument. It runs after SetUp, too late to influence whether the consensus is
  // installed; dir_info exists for that.
  void (*arrange)(HsClient *t);
  hs_client_fetch_status_t want;
  const char *log;
};

class HsClientFetchDecision
    : public HsClient,
      public testing::WithParamInterface<fetch_decision_row_t> {
 protected:
  // The flag has to be set in the constructor because SetUp reads it, and the test body only
  // starts after SetUp has finished.
  HsClientFetchDecision() { install_on_setup = GetParam().dir_info; }
};

TEST_P(HsClientFetchDecision, StopsAtTheFirstReason) {
  const fetch_decision_row_t &row = GetParam();
  row.arrange(this);
  // Some rows already call the refetch while arranging, so the log is emptied to make sure the
  // expected message comes from the call being measured.
  fixture_logs.clear();
  EXPECT_EQ(row.want, hs_client_refetch_hsdesc(&service.pubkey));
  EXPECT_TRUE(fixture_logs.has(row.log)) << fixture_logs.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HsClientFetchDecision,
    testing::Values(
        fetch_decision_row_t{
            "not_allowed", true,
            [](HsClient *t) {
              // A descriptor is cached as well, so a check of the cache made ahead of the option
              // would show up as HS_CLIENT_FETCH_HAVE_DESC.
              t->options.get()->FetchHidServDescriptors = 0;
              t->cache_desc();
            },
            HS_CLIENT_FETCH_NOT_ALLOWED, "configured to not fetch"},
        fetch_decision_row_t{"no_live_consensus", false,
                             [](HsClient *) {}, HS_CLIENT_FETCH_MISSING_INFO,
                             "missing a live consensus"},
        fetch_decision_row_t{"too_little_directory_information", true,
                             [](HsClient *t) {
                               // Directory information is not used while
                               // the network is off.
                               t->options.get()->DisableNetwork = 1;
                             },
                             HS_CLIENT_FETCH_MISSING_INFO,
                             "dont have enough descriptors"},
        fetch_decision_row_t{
            "usable_descriptor_cached", true,
            [](HsClient *t) {
              t->cache_desc();
              ASSERT_EQ(HS_CLIENT_FETCH_HAVE_DESC,
                        hs_client_refetch_hsdesc(&t->service.pubkey));
            },
            HS_CLIENT_FETCH_HAVE_DESC, "we already have a usable descriptor"},
        fetch_decision_row_t{
            "fetch_pending", true,
            [](HsClient *t) {
              // This first call does the launching and its fetch stays open; the second call, in
              // the test body, is the one that must find it pending.
              ASSERT_EQ(HS_CLIENT_FETCH_LAUNCHED,
                        hs_client_refetch_hsdesc(&t->service.pubkey));
            },
            HS_CLIENT_FETCH_PENDING, "Already a pending directory request"},
        fetch_decision_row_t{"launched", true, [](HsClient *) {},
                             HS_CLIENT_FETCH_LAUNCHED,
                             "Descriptor fetch request for service"}),
    [](const testing::TestParamInfo<fetch_decision_row_t> &info) {
      return std::string(info.param.name);
    });

TEST_F(HsClient, FetchGoesAnonymouslyToOneResponsibleDirectory) {
  ASSERT_EQ(HS_CLIENT_FETCH_LAUNCHED, hs_client_refetch_hsdesc(&service.pubkey));
  const std::vector<dir_connection_t *> launched = fetches();
  ASSERT_EQ(1u, launched.size());
  const dir_connection_t *conn = launched[0];
  EXPECT_EQ(request_key(), conn->requested_resource);
  ASSERT_NE(nullptr, conn->hs_ident);
  EXPECT_TRUE(ed25519_pubkey_eq(&service.pubkey, &conn->hs_ident->identity_pk));
  // The blinded key in the connection's identifier is compared in base64 form with the requested
  // resource's key, so the request text and the identifier cannot drift apart unnoticed.
  EXPECT_EQ(request_key(), [&] {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &conn->hs_ident->blinded_pk);
    return std::string(b64);
  }());
  // Through a tunnel over a circuit, never straight to the directory.
  EXPECT_TRUE(conn->base_.linked);
  EXPECT_FALSE(conn->dirconn_direct);

  // The directory asked is one of the responsible ones for fetching.
  smartlist_t *dirs = smartlist_new();
  ed25519_public_key_t blinded = conn->hs_ident->blinded_pk;
  hs_get_responsible_hsdirs(&blinded, hs_get_time_period_num(0), 0, 1, dirs);
  bool responsible = false;
  // The choice among the responsible directories is not fixed, so the test accepts a match with
  // any entry instead of expecting a particular one.
  for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(dirs))
    responsible |= memcmp(rs->identity_digest, conn->identity_digest,
                          DIGEST_LEN) == 0;
  smartlist_free(dirs);
  EXPECT_TRUE(responsible);
  // A second stream to the same service shares the fetch.
  EXPECT_EQ(HS_CLIENT_FETCH_PENDING, hs_client_refetch_hsdesc(&service.pubkey));
  EXPECT_EQ(1u, fetches().size());
}

TEST_F(HsClient, NoDirectoryLeftClosesTheWaitingStreams) {
  ASSERT_TRUE(ask_every_directory());
  // Every responsible directory was asked once; now streams wait.
  entry_connection_t *a = stream();
  entry_connection_t *b = stream();
  fixture_logs.clear();
  EXPECT_EQ(HS_CLIENT_FETCH_NO_HSDIRS, hs_client_refetch_hsdesc(&service.pubkey));
  // Closing only marks a connection, and the memory stays until a later sweep frees it, so the
  // fields can still be read here.
  for (entry_connection_t *conn : {a, b}) {
    EXPECT_TRUE(closed(conn));
    EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED, conn->edge_.end_reason);
  }
  EXPECT_TRUE(fixture_logs.has(LOG_NOTICE, "Closed 2 streams for service "));
  EXPECT_TRUE(fixture_logs.has(
      "for reason resolve failed. Fetch status: No more HSDir available to "
      "query."));
  // The directories may be asked again by the next attempt.
  EXPECT_EQ(HS_CLIENT_FETCH_LAUNCHED, hs_client_refetch_hsdesc(&service.pubkey));
}

TEST_F(HsClient, NoDirectoryLeftWithoutStreamsLogsNothing) {
  ASSERT_TRUE(ask_every_directory());
  fixture_logs.clear();
  EXPECT_EQ(HS_CLIENT_FETCH_NO_HSDIRS, hs_client_refetch_hsdesc(&service.pubkey));
  EXPECT_FALSE(fixture_logs.has("Closed "));
}

TEST_F(HsClient, ControllerFetchAsksEachListedDirectory) {
  smartlist_t *dirs = smartlist_new();
  ed25519_public_key_t blinded{};
  hs_build_blinded_pubkey(&service.pubkey, nullptr, 0,
                          hs_get_time_period_num(0), &blinded);
  hs_get_responsible_hsdirs(&blinded, hs_get_time_period_num(0), 0, 1, dirs);
  // The trimming below must leave exactly two directories, which needs at least two to begin with.
  ASSERT_GE(smartlist_len(dirs), 2);
  // Deleting index 2 moves the later entries down, so the same index always names the next surplus
  // one: a list of six loses four entries and keeps its first two.
  while (smartlist_len(dirs) > 2)
    smartlist_del_keeporder(dirs, 2);
  hs_client_launch_v3_desc_fetch(&service.pubkey, dirs);
  smartlist_free(dirs);
  EXPECT_EQ(2u, fetches().size());
  // Without this the two earlier fetches would still be listed and the count below would be 3
  // instead of 1. The null list that follows leaves the choice of a single directory to the
  // client.
  close_fetches_quietly();
  hs_client_launch_v3_desc_fetch(&service.pubkey, nullptr);
  EXPECT_EQ(1u, fetches().size());
}

// ---- Answers of the directory -------------------------------------------------------

struct fetch_answer_row_t {
  const char *name;
  int status;
  int body;  // 0 none, 1 descriptor, 2 locked, 3 locked + wrong key, 4 junk
  bool stream_closed;
  uint8_t stream_state;  // when open
  uint16_t end_reason;   // when closed
  // The extended SOCKS error code expected on the waiting stream, with 0 for none. It can be set
  // while the stream stays open, as in the 404 row.
  uint8_t code;
  // The purpose of the connection after the answer. The fetched value marks the request as
  // satisfied, while an unchanged fetch purpose leaves it unanswered, and closing such a
  // connection starts a fetch from another directory.
  uint8_t dir_purpose;
  const char *log;
};

// Locked descriptors close the stream yet count as fetched, since the directory did deliver one.
// Undecodable bodies and error statuses leave the stream waiting, because another directory may
// still answer.
const fetch_answer_row_t kFetchAnswerRows[] = {
    {"ok_200", 200, 1, false, AP_CONN_STATE_CIRCUIT_WAIT, 0,
     0, DIR_PURPOSE_HAS_FETCHED_HSDESC,
     "Descriptor has arrived. Launching circuits."},
    {"locked_200_no_credential", 200, 2, true, 0, END_STREAM_REASON_MISC,
     SOCKS5_HS_MISSING_CLIENT_AUTH, DIR_PURPOSE_HAS_FETCHED_HSDESC,
     "requires missing client authorization"},
    {"locked_200_wrong_credential", 200, 3, true, 0, END_STREAM_REASON_MISC,
     SOCKS5_HS_BAD_CLIENT_AUTH, DIR_PURPOSE_HAS_FETCHED_HSDESC,
     "requires new client authorization"},
    {"undecodable_200", 200, 4, false, AP_CONN_STATE_RENDDESC_WAIT,
     0, 0, DIR_PURPOSE_FETCH_HSDESC,
     "Failed to store hidden service descriptor. Descriptor decoding "
     "status: -2"},
    {"not_found_404", 404, 0, false, AP_CONN_STATE_RENDDESC_WAIT, 0,
     SOCKS5_HS_NOT_FOUND, DIR_PURPOSE_FETCH_HSDESC,
     "descriptor not found: Retrying at another directory."},
    {"rejected_400", 400, 0, false, AP_CONN_STATE_RENDDESC_WAIT, 0, 0,
     DIR_PURPOSE_FETCH_HSDESC,
     "http status 400 (\"Bad request\"). Dirserver didn't like our query? "
     "Retrying at another directory."},
    {"unexpected_503", 503, 0, false, AP_CONN_STATE_RENDDESC_WAIT, 0, 0,
     DIR_PURPOSE_FETCH_HSDESC,
     "http status 503 (\"Bad request\") response unexpected from HSDir "
     "server "},
};


class HsClientFetchAnswer
    : public HsClient,
      public testing::WithParamInterface<fetch_answer_row_t> {};

TEST_P(HsClientFetchAnswer, MovesOrMarksTheWaitingStreams) {
  const fetch_answer_row_t &row = GetParam();
  std::string body;
  if (row.body == 1)
    body = make_desc()->encode();
  if (row.body == 2 || row.body == 3)
    body = make_desc(3, 1)->encode();
  if (row.body == 3) {
    curve25519_keypair_t wrong{};
    // A freshly generated key does not belong to the descriptor's authorized client, so a
    // credential exists but cannot unlock it. That separates the bad authorization code from the
    // missing one.
    curve25519_keypair_generate(&wrong, 0);
    add_credential(wrong.seckey);
  }
  if (row.body == 4)
    body = "hs-descriptor 3\nnot a descriptor\n";
  entry_connection_t *waiting = stream();
  entry_connection_t *elsewhere = stream();
  ed25519_keypair_t other{};
  ed25519_keypair_generate(&other, 0);
  // Only the identifier is changed; the SOCKS address still names the first service. The checks at
  // the end therefore show that waiting streams are matched by identifier.
  elsewhere->edge_.hs_ident->identity_pk = other.pubkey;
  dir_connection_t *conn = fetch_conn();
  fixture_logs.clear();
  // The reason text is fixed for every row, which is why the 503 row also expects "Bad request" in
  // its log message. A row without a body passes a null pointer, not an empty string.
  hs_client_dir_fetch_done(conn, "Bad request",
                           row.body ? body.c_str() : nullptr, row.status);
  EXPECT_TRUE(fixture_logs.has(row.log)) << fixture_logs.dump();
  EXPECT_EQ(row.stream_closed, closed(waiting));
  if (row.stream_closed) {
    EXPECT_EQ(row.end_reason, waiting->edge_.end_reason);
  } else {
    EXPECT_EQ(row.stream_state, ENTRY_TO_CONN(waiting)->state);
  }
  EXPECT_EQ(row.code, socks_code(waiting));
  EXPECT_EQ(row.dir_purpose, conn->base_.purpose);
  // A stream to another service is left alone.
  EXPECT_FALSE(closed(elsewhere));
  EXPECT_EQ(0, socks_code(elsewhere));
  EXPECT_EQ(AP_CONN_STATE_RENDDESC_WAIT, ENTRY_TO_CONN(elsewhere)->state);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HsClientFetchAnswer, testing::ValuesIn(kFetchAnswerRows),
    [](const testing::TestParamInfo<fetch_answer_row_t> &info) {
      return std::string(info.param.name);
    });

TEST_F(HsClient, ArrivedDescriptorWithoutUsablePointsClosesTheStreams) {
  struct row_t {
    const char *name;
    rend_intro_point_failure_t failure[2];
    uint8_t code;
  };
  const row_t rows[] = {
      {"every point timed out",
       {INTRO_POINT_FAILURE_TIMEOUT, INTRO_POINT_FAILURE_TIMEOUT},
       SOCKS5_HS_INTRO_TIMEDOUT},
      {"one point failed otherwise",
       {INTRO_POINT_FAILURE_TIMEOUT, INTRO_POINT_FAILURE_GENERIC},
       SOCKS5_HS_INTRO_FAILED},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The new key separates this row from the earlier one, whose failure notes, cached descriptor
    // and still open fetch all belong to another identity.
    ed25519_keypair_generate(&service, 0);  // a service of its own
    const auto desc = make_desc(2);
    for (int i = 0; i < 2; ++i) {
      const auto *ip = static_cast<const hs_desc_intro_point_t *>(
          smartlist_get(desc->desc->encrypted_data.intro_points, i));
      // The notes are made before the descriptor arrives, keyed by service and authentication key,
      // so it is already unusable when it is stored. The timeout code needs both points to have
      // timed out; one timeout and one generic failure give the general code.
      hs_cache_client_intro_state_note(
          &service.pubkey, &ip->auth_key_cert->signed_key, row.failure[i]);
    }
    // Its directories may be asked again, for a newer descriptor.
    ASSERT_TRUE(ask_every_directory());
    entry_connection_t *waiting = stream();
    hs_client_dir_fetch_done(fetch_conn(), "OK", desc->encode().c_str(), 200);
    EXPECT_TRUE(fixture_logs.has("Hidden service descriptor is unusable. "
                                 "Closing streams."));
    EXPECT_TRUE(closed(waiting));
    EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED, waiting->edge_.end_reason);
    EXPECT_EQ(row.code, socks_code(waiting));
    // All directories were used up before the answer, so a launch here shows that the unusable
    // descriptor cleared the request records. It also shows that such a descriptor does not count
    // as one the client already has.
    EXPECT_EQ(HS_CLIENT_FETCH_LAUNCHED,
              hs_client_refetch_hsdesc(&service.pubkey));
  }
}

TEST_F(HsClient, EveryDirectoryAnswering404EndsInResolveFailed) {
  entry_connection_t *waiting = stream();
  // The bound keeps a client that never runs out of directories from looping forever; the checks
  // after the loop then fail because the stream is still open.
  for (int i = 0; i < 20 && !closed(waiting); ++i) {
    const hs_client_fetch_status_t st =
        hs_client_refetch_hsdesc(&service.pubkey);
    // The call that finds no directory left is also the one that closes the stream, so there is no
    // fetch to answer in this round.
    if (st == HS_CLIENT_FETCH_NO_HSDIRS)
      break;
    ASSERT_EQ(HS_CLIENT_FETCH_LAUNCHED, st);
    std::vector<dir_connection_t *> launched = fetches();
    ASSERT_EQ(1u, launched.size());
    hs_client_dir_fetch_done(launched[0], "Not found", nullptr, 404);
    EXPECT_EQ(SOCKS5_HS_NOT_FOUND, socks_code(waiting));
    EXPECT_FALSE(closed(waiting));
    // Closing the unanswered fetch asks the next directory; the test does
    // that itself.
    close_fetches_quietly();
  }
  EXPECT_TRUE(closed(waiting));
  EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED, waiting->edge_.end_reason);
  // The code set by the 404 answers survives the final close, so the application learns that the
  // descriptor was not found and not just that resolving failed.
  EXPECT_EQ(SOCKS5_HS_NOT_FOUND, socks_code(waiting));
}

// ---- Introduction points ------------------------------------------------------------

TEST_F(HsClient, FailureRecordsDecideWhetherAPointIsUsable) {
  struct row_t {
    const char *name;
    // Each entry is noted once against the same point, so repeated entries raise its unreachable
    // count. Four such failures still leave the point usable and the fifth rules it out, while one
    // error or one timeout is enough.
    std::vector<rend_intro_point_failure_t> notes;
    int usable;
    const char *log;
  };
  const row_t rows[] = {
      {"no record", {}, 1, nullptr},
      {"an error", {INTRO_POINT_FAILURE_GENERIC}, 0, "had an error"},
      {"timed out", {INTRO_POINT_FAILURE_TIMEOUT}, 0, "timed out"},
      {"unreachable four times",
       std::vector<rend_intro_point_failure_t>(
           4, INTRO_POINT_FAILURE_UNREACHABLE),
       1, nullptr},
      {"unreachable five times",
       std::vector<rend_intro_point_failure_t>(
           5, INTRO_POINT_FAILURE_UNREACHABLE),
       0, "unreachable. Not usable"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one service, so notes left by an earlier row have to go before this one
    // starts counting.
    hs_cache_client_intro_state_purge();
    const hs_descriptor_t *desc = cache_desc(1);
    for (rend_intro_point_failure_t f : row.notes)
      hs_cache_client_intro_state_note(&service.pubkey, auth_key(desc, 0), f);
    fixture_logs.clear();
    EXPECT_EQ(row.usable,
              hs_client_any_intro_points_usable(&service.pubkey, desc));
    if (row.log) {
      EXPECT_TRUE(fixture_logs.has(row.log));
    }
  }
}

TEST_F(HsClient, RandomChoiceAvoidsExcludedPointsUnlessNothingElseIsLeft) {
  const hs_descriptor_t *desc = cache_desc(3);
  const std::string ids[] = {legacy_id(desc, 0), legacy_id(desc, 1),
                             legacy_id(desc, 2)};
  entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
  // Returns the chosen point's identity digest, or an empty string when the client refuses to
  // choose. The extend info belongs to the caller and is freed once the digest is copied.
  auto pick = [&]() -> std::string {
    extend_info_t *ei = hs_client_get_random_intro_from_edge(&conn->edge_);
    if (!ei)
      return "";
    std::string id(ei->identity_digest, DIGEST_LEN);
    extend_info_free(ei);
    return id;
  };
  // Unusable points are never chosen; all three usable ones are.
  hs_cache_client_intro_state_note(&service.pubkey, auth_key(desc, 1),
                                   INTRO_POINT_FAILURE_TIMEOUT);
  std::set<std::string> seen;
  // The choice is random, so a single draw proves little. With two points picked evenly, the
  // chance that 40 draws miss one of them is 2 in 2^40.
  for (int i = 0; i < 40; ++i)
    seen.insert(pick());
  EXPECT_EQ((std::set<std::string>{ids[0], ids[2]}), seen);
  // Makes the timed-out point usable again, so that the steps below depend on the exclusion list
  // alone.
  hs_cache_client_intro_state_purge();

  exclude({ids[0], ids[1]});
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(ids[2], pick());

  // With every point excluded and StrictNodes off, the client falls back to an excluded point
  // instead of failing. Which one is left to chance, so any of the three is accepted.
  exclude({ids[0], ids[1], ids[2]});
  fixture_logs.clear();
  const std::string fallback = pick();
  EXPECT_TRUE(fallback == ids[0] || fallback == ids[1] || fallback == ids[2]);
  EXPECT_TRUE(fixture_logs.has("is unusable or we can't extend to it."));

  // The same exclusion list now becomes binding, which turns the fallback into a refusal.
  options.get()->StrictNodes = 1;
  fixture_logs.clear();
  EXPECT_EQ("", pick());
  EXPECT_TRUE(fixture_logs.has(
      LOG_WARN, "is in the ExcludeNodes set and StrictNodes is set."));
}

TEST_F(HsClient, RandomChoiceWithoutDescriptorOrPoints) {
  entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
  EXPECT_EQ(nullptr, hs_client_get_random_intro_from_edge(&conn->edge_));
  EXPECT_TRUE(fixture_logs.has("is missing (assuming v3 onion address)"));
  const hs_descriptor_t *desc = cache_desc(1);
  // With its only point failed, the cached descriptor leads to the same null result as a missing
  // one; the log message tells the two cases apart.
  hs_cache_client_intro_state_note(&service.pubkey, auth_key(desc, 0),
                                   INTRO_POINT_FAILURE_GENERIC);
  EXPECT_EQ(nullptr, hs_client_get_random_intro_from_edge(&conn->edge_));
  EXPECT_TRUE(fixture_logs.has("doesn't have any usable intro points"));
}

// ---- State ---------------------------------------------------------------------------

TEST_F(HsClient, PurgeForgetsFetchesRecordsDescriptorsAndRequests) {
  // Copied by value because the purge frees the cached descriptor that the pointer leads into, and
  // the key is needed afterwards for the lookup.
  const ed25519_public_key_t point = *auth_key(cache_desc(1), 0);
  hs_cache_client_intro_state_note(&service.pubkey, &point,
                                   INTRO_POINT_FAILURE_TIMEOUT);
  ed25519_keypair_t other{};
  ed25519_keypair_generate(&other, 0);
  // The fetch is for a second service, so launching it does not depend on the descriptor cached
  // for the first.
  ASSERT_EQ(HS_CLIENT_FETCH_LAUNCHED, hs_client_refetch_hsdesc(&other.pubkey));
  ASSERT_EQ(1u, fetches().size());
  curve25519_keypair_t key{};
  curve25519_keypair_generate(&key, 0);
  add_credential(key.seckey);
  fixture_logs.clear();
  hs_client_purge_state();
  EXPECT_TRUE(fetches().empty());
  EXPECT_EQ(nullptr, hs_cache_client_intro_state_find(&service.pubkey, &point));
  EXPECT_EQ(nullptr, hs_cache_lookup_as_client(&service.pubkey));
  digest256map_t *auths = get_hs_client_auths_map();
  // Either a missing map or a map without the entry means the credential is gone.
  EXPECT_TRUE(!auths || !digest256map_get(auths, service.pubkey.pubkey));
  const std::vector<std::string> info = fixture_logs.texts(LOG_INFO);
  // Gives the place of the first matching message in the log, or the end of the vector when there
  // is none. The assertions below rule out the end first, because a missing purge message would
  // otherwise sort after the cancel message and pass the order check.
  auto position = [&](std::string_view text) {
    return std::find_if(info.begin(), info.end(), [&](const std::string &m) {
      return log_capture::is_message(m, text);
    });
  };
  const auto cancelled =
      position("Hidden service client descriptor fetches cancelled.");
  const auto purged = position("Hidden service client state has been purged.");
  ASSERT_NE(info.end(), cancelled);
  ASSERT_NE(info.end(), purged);
  EXPECT_LT(cancelled, purged);
  // The request table is empty again: every directory may be asked.
  EXPECT_TRUE(ask_every_directory());
}

// ---- Onion streams --------------------------------------------------------------------

TEST_F(HsClient, OnionStreamThatCannotFetchIsClosed) {
  options.get()->FetchHidServDescriptors = 0;
  entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
  // stream() attaches an identifier, but the handler works that out from the address itself, so
  // the stream is handed over without one.
  hs_ident_edge_conn_free(conn->edge_.hs_ident);
  char addr[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&service.pubkey, HS_VERSION_THREE, addr);
  // stream() writes the address with its .onion suffix; the handler takes the bare address, so it
  // is overwritten.
  snprintf(conn->socks_request->address, sizeof(conn->socks_request->address),
           "%s", addr);
  EXPECT_EQ(-1, connection_ap_handle_onion(conn, nullptr));
  EXPECT_TRUE(closed(conn));
  EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED, conn->edge_.end_reason);
}

TEST_F(HsClient, OnionStreamUsesACachedDescriptorOrWaitsForOne) {
  char addr[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&service.pubkey, HS_VERSION_THREE, addr);
  auto onion_stream = [&] {
    entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    hs_ident_edge_conn_free(conn->edge_.hs_ident);
    snprintf(conn->socks_request->address,
             sizeof(conn->socks_request->address), "%s", addr);
    return conn;
  };
  entry_connection_t *first = onion_stream();
  EXPECT_EQ(0, connection_ap_handle_onion(first, nullptr));
  EXPECT_EQ(AP_CONN_STATE_RENDDESC_WAIT, ENTRY_TO_CONN(first)->state);
  EXPECT_TRUE(fixture_logs.has("No descriptor found in our cache for"));
  entry_connection_t *second = onion_stream();
  EXPECT_EQ(0, connection_ap_handle_onion(second, nullptr));
  // Two waiting streams but one fetch: the second stream joined the pending request and was still
  // accepted with 0.
  EXPECT_EQ(1u, fetches().size());

  // The descriptor arrives: both streams wait for circuits; a new stream
  // goes straight there.
  hs_client_dir_fetch_done(fetches()[0], "OK", make_desc()->encode().c_str(),
                           200);
  for (entry_connection_t *conn : {first, second}) {
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(conn)->state);
    EXPECT_TRUE(connection_ap_is_pending_circuit(conn));
  }
  entry_connection_t *third = onion_stream();
  fixture_logs.clear();
  EXPECT_EQ(0, connection_ap_handle_onion(third, nullptr));
  EXPECT_TRUE(fixture_logs.has("Descriptor is here. Great."));
  EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(third)->state);
  // The answered connection was never closed here, but its purpose changed on success, so
  // fetches() no longer lists it. An empty list thus means that the third stream started no fetch.
  EXPECT_TRUE(fetches().empty());
}

}  // namespace

namespace {

// ---- Where the client looks is where the service uploaded -------------------------------

class HsClientFindsUploads : public HsClient,
                             public testing::WithParamInterface<int> {
 protected:
  // Each row installs a consensus for its own hour, so SetUp must not install its fixed one.
  HsClientFindsUploads() { install_on_setup = false; }
  // The request key and the directories one of the service's two
  // descriptors goes to: for the period of PERIOD, by the first or the
  // second store position.
  struct upload_t {
    std::string key;
    std::vector<std::string> dirs;  // identity digests
  };
  upload_t uploads_of(uint64_t period, bool second) const {
    upload_t up;
    ed25519_public_key_t blinded{};
    hs_build_blinded_pubkey(&service.pubkey, nullptr, 0, period, &blinded);
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &blinded);
    up.key = b64;
    smartlist_t *dirs = smartlist_new();
    // The final 0 asks for the directories a service uploads to. The period must be the one the
    // key was blinded for, since both enter into the directories' positions.
    hs_get_responsible_hsdirs(&blinded, period, second, 0, dirs);
    for (const routerstatus_t *rs :
         smartlist_items<const routerstatus_t>(dirs))
      up.dirs.emplace_back(rs->identity_digest, DIGEST_LEN);
    smartlist_free(dirs);
    return up;
  }
};

// With an hourly consensus, in the morning (before the shared-random value
// of the day, the period began the day before at noon) and in the evening
// (after the period began): the service keeps descriptors for two periods
// and the client's one fetch must hit one of them.
TEST_P(HsClientFindsUploads, FetchKeyAndDirectoryAreAmongTheUploadTargets) {
  install(nearest(GetParam() * kHour), hsdir_relays());
  const time_t now = approx_time();
  const uint64_t tp = hs_get_time_period_num(0);
  const bool between = hs_in_period_between_tp_and_srv(nullptr, now);
  // Periods turn over at noon and the new shared-random value comes at midnight, so 18h lies
  // between the two and 6h does not.
  EXPECT_EQ(GetParam() == 18, between);
  // The service's current and next descriptors.
  const upload_t current = uploads_of(between ? tp - 1 : tp, false);
  const upload_t next = uploads_of(between ? tp : tp + 1, true);

  // Every directory the client may ask, one after another.
  int asked = 0;
  // Each round uses up one directory, so the loop normally ends when the client reports that none
  // is left; the limit of 20 stops it otherwise.
  while (hs_client_refetch_hsdesc(&service.pubkey) ==
             HS_CLIENT_FETCH_LAUNCHED &&
         asked < 20) {
    SCOPED_TRACE(asked);
    ++asked;
    const std::vector<dir_connection_t *> launched = fetches();
    ASSERT_EQ(1u, launched.size());
    const std::string key = launched[0]->requested_resource;
    const std::string dir(launched[0]->identity_digest, DIGEST_LEN);
    bool found = false;
    // Key and directory must match within the same upload, because a directory of one descriptor
    // would not help a request made with the key of the other.
    for (const upload_t *up : {&current, &next})
      found |= up->key == key && std::find(up->dirs.begin(), up->dirs.end(),
                                           dir) != up->dirs.end();
    EXPECT_TRUE(found);
    close_fetches_quietly();
  }
  // Guards against a loop that ends at once or too early, which would pass without having compared
  // enough directories.
  EXPECT_GE(asked, 3);
}

INSTANTIATE_TEST_SUITE_P(HourOfDay, HsClientFindsUploads,
                         testing::Values(6, 18),
                         [](const testing::TestParamInfo<int> &info) {
                           return "at_" + std::to_string(info.param) + "h";
                         });

}  // namespace
