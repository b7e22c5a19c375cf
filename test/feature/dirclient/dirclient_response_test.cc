// Directory answers at end of data: a client directory connection in the
// connection array holds a whole HTTP response in its input buffer, and
// the end-of-data handler takes it. Generated documents from five test
// authorities; what is checked is the result, the connection's state, the
// log lines, and the download counts, overload marks and stores touched.
#include "feature/dirclient/dirclient_response.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/sched/scheduler.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// Feeds prepared HTTP responses to the directory client and checks what they leave behind.
// dirresp_http builds the response, fetch puts it in the input buffer of a connection in the
// reading state, and connection_dir_reached_eof then parses it and returns 0 or -1. Tests that
// also want the effects of closing call close_unfinished afterwards, since the handler itself only
// marks the connection. The peer is the first generated authority, so its running flag and
// overload mark show how the directory was judged. Counters and document stores are global, which
// is why tests reset them or compare against an earlier reading.
const std::vector<dirdocs_authority> &dirresp_auths() {
  // Built on the first call and then shared by the tests of this process, so the keys in
  // certificates, consensuses and the trusted directory list agree with each other.
  static const std::vector<dirdocs_authority> all =
      dirdocs_make_authorities(5, 45);
  return all;
}

std::string dirresp_hex(const std::string &raw) {
  // The encoder writes a terminating NUL and needs room for it: a 20-byte digest takes 41 bytes
  // here, and dropping the last one leaves the 40 hex digits.
  std::string out(raw.size() * 2 + 1, '\0');
  base16_encode(out.data(), out.size(), raw.data(), raw.size());
  out.pop_back();
  return out;
}

std::string dirresp_compress(const std::string &text, compress_method_t m) {
  char *out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(0, vek_compress(&out, &out_len, text.data(), text.size(), m));
  // Copied with its explicit length, because compressed data can contain zero bytes. The
  // compressor's buffer belongs to the caller and is freed right after the copy.
  std::string result(out, out_len);
  vek_free(out);
  return result;
}

// "HTTP/1.0 <STATUS>", the header lines (each with its CR LF) and BODY.
std::string dirresp_http(const std::string &status,
                         const std::string &headers,
                         const std::string &body) {
  // Content-Length is derived from the body, so responses built here are complete. A test that
  // needs a wrong length has to write its response by hand.
  return "HTTP/1.0 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

struct DirResponse : testing::Test {
  void SetUp() override {
    ensure_event_base();
    // Sets the cached clock to the same instant the fixture uses for its documents and
    // connections, so that validity checks and expected times do not drift apart.
    update_approx_time(now);
    options.get()->DisableNetwork = 1;
    // A new consensus makes the cell scheduler choose again.
    options.get()->Schedulers_ = smartlist_new();
    auto *vanilla = static_cast<int *>(vek_malloc(sizeof(int)));
    *vanilla = SCHEDULER_VANILLA;
    smartlist_add(options.get()->Schedulers_, vanilla);
    dirdocs_add_trusted_dir_servers(dirresp_auths(), 5);
    // The failure counts live in global state. After this reset a test can expect an absolute
    // value such as 1 from consensus_failures.
    networkstatus_reset_download_failures();
    // What ProtocolWarnings 0 gives.
    set_protocol_warning_severity_level(LOG_INFO);
  }
  // Everything freed here is global. Connections made by fetch are in the connection array and are
  // freed with it, so tests never free them, even those that were only marked for close.
  void TearDown() override {
    connection_free_all();
    networkstatus_free_all();
    microdesc_free_all();
    routerlist_free_all();
    authcert_free_all();
    clear_dir_servers();
  }

  // A client fetch of PURPOSE for RESOURCE (may be null) from the first
  // authority, request sent, holding RESPONSE.
  dir_connection_t *fetch(int purpose, const char *resource,
                          const std::string &response) {
    dir_connection_t *conn = dir_connection_new(AF_INET);
    conn->base_.purpose = unsigned(purpose);
    conn->base_.state = DIR_CONN_STATE_CLIENT_READING;
    conn->base_.address = vek_strdup("127.0.0.1");
    conn->base_.port = dirresp_auths()[0].dir_port;
    vek_addr_parse(&conn->base_.addr, "127.0.0.1");
    // The moment the request counts as sent. The clock skew check compares the peer's Date header
    // with this time.
    conn->base_.last_write_allowed_at = now;
    conn->requested_resource = resource ? vek_strdup(resource) : nullptr;
    conn->dirconn_direct = 1;
    // Ties the connection to the first authority's directory entry, through which the running flag
    // and the overload mark are updated.
    memcpy(conn->identity_digest, authority_id().data(), DIGEST_LEN);
    // A real descriptor, but never connected: the handler takes its data from the input buffer,
    // which is filled below.
    conn->base_.s = vek_open_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(conn->base_.s, 0);
    connection_add(&conn->base_);
    buf_add(conn->base_.inbuf, response.data(), response.size());
    return conn;
  }
  static const std::string &authority_id() {
    return dirresp_auths()[0].relay_identity;
  }
  // Looks the entry up by identity on each call. It returns null if the authority is not
  // registered, so SetUp must have run.
  static dir_server_t *authority() {
    return router_get_fallback_dirserver_by_digest(authority_id().data());
  }
  // Consensus signatures can be checked only with the authorities' certificates, so this must come
  // before a consensus is installed. A failed ASSERT here leaves this helper but does not stop the
  // calling test.
  void load_certs() {
    for (const auto &auth : dirresp_auths())
      ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                       auth.certificate(now).c_str(),
                       TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
  }
  static int consensus_failures(consensus_flavor_t flav) {
    return download_status_get_n_failures(
        networkstatus_get_dl_status_by_flavor_running(flav));
  }
  // What the close of a request left unfinished runs.
  static void close_unfinished(dir_connection_t *conn) {
    // A state below finished means that the answer was not fully dealt with. Only then does
    // closing count as a failure, so after a successful answer this does nothing.
    if (conn->base_.state < DIR_CONN_STATE_CLIENT_FINISHED)
      connection_dir_client_request_failed(conn);
  }

  const time_t now = time(nullptr);
  // Declared before options, which takes its path. Members are constructed in order of declaration
  // and destroyed in reverse, so the directory exists for as long as the options refer to it.
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
};

// Answers that end the request before any document is looked at.
struct dirresp_early_row {
  const char *name;
  int purpose;
  const char *resource;
  std::string response;
  int result;
  const char *log_line;
  int severity;
};

TEST_F(DirResponse, AnswersRefusedBeforeTheirDocuments) {
  // The rows fail at successive stages: the status line, the length, the encoding label and the
  // body. In the second row 100 bytes are promised but only the 14 of "network-status" arrive, so
  // the end of data comes too early.
  const std::vector<dirresp_early_row> rows = {
      {"unparseable status line", DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
       "HTTP/2.0 200 OK\r\n\r\n", -1, "Unparseable headers", LOG_WARN},
      {"cut short", DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
       "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nnetwork-status", -1,
       "'fetch' response not all here, but we're at eof. Closing.",
       LOG_INFO},
      {"anonymous fetch labelled x-zstd", DIR_PURPOSE_FETCH_HSDESC, "abc",
       dirresp_http("200 OK", "Content-Encoding: x-zstd\r\n",
                    dirresp_compress(std::string(40, 'x'), ZSTD_METHOD)),
       -1,
       "Received a Zstandard compressed HTTP response, which is not "
       "allowed for anonymous directory requests.",
       LOG_INFO},
      {"a 31-byte uncompressed body is not plausible",
       DIR_PURPOSE_FETCH_SERVERDESC, "all",
       dirresp_http("200 OK", "", std::string(31, 'r')), -1,
       "Unable to decompress HTTP body (tried uncompressed, on", LOG_WARN},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    dir_connection_t *conn = fetch(row.purpose, row.resource, row.response);
    log_capture logs;
    EXPECT_EQ(row.result, connection_dir_reached_eof(conn));
    EXPECT_TRUE(logs.has(row.severity, row.log_line));
    EXPECT_TRUE(conn->base_.marked_for_close);
    // The state does not advance on a refusal, and this is what lets the later close recognize the
    // request as unfinished.
    EXPECT_EQ(DIR_CONN_STATE_CLIENT_READING, conn->base_.state);
  }
}

TEST_F(DirResponse, NotReadingClosesAtOnce) {
  dir_connection_t *conn =
      fetch(DIR_PURPOSE_UPLOAD_DIR, nullptr, dirresp_http("200 OK", "", ""));
  // A complete 200 answer is already buffered, but the connection still counts as sending. The
  // state is looked at first, so the answer goes unused.
  conn->base_.state = DIR_CONN_STATE_CLIENT_SENDING;
  log_capture logs;
  EXPECT_EQ(-1, connection_dir_reached_eof(conn));
  EXPECT_TRUE(logs.has(LOG_INFO, "conn reached eof, not reading. [state=2]"));
  EXPECT_TRUE(conn->base_.marked_for_close);
}

// A 304 is a failure of the fetch, and the close counts it once more.
TEST_F(DirResponse, NotModifiedConsensusCountsTwice) {
  dir_connection_t *conn =
      fetch(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
            dirresp_http("304 Not modified", "", ""));
  log_capture logs;
  EXPECT_EQ(-1, connection_dir_reached_eof(conn));
  EXPECT_TRUE(logs.has(LOG_INFO, "Received http status code 304 (\"Not "
                                 "modified\") from server"));
  EXPECT_EQ(1, consensus_failures(FLAV_MICRODESC));
  // The first failure came from handling the 304 itself. The connection is still in the reading
  // state, so closing it adds the second.
  close_unfinished(conn);
  EXPECT_EQ(2, consensus_failures(FLAV_MICRODESC));
}

// An overloaded directory is left alone for a while; the consensus is not
// even looked at.
TEST_F(DirResponse, ServiceUnavailableMarksOverloadAndDown) {
  dir_connection_t *conn =
      fetch(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
            dirresp_http("503 Busy", "", "network-status-version 3"));
  ASSERT_TRUE(authority());
  ASSERT_TRUE(authority()->is_running);
  log_capture logs;
  EXPECT_EQ(-1, connection_dir_reached_eof(conn));
  EXPECT_TRUE(logs.has(LOG_INFO, "I'll try again soon."));
  EXPECT_FALSE(logs.has("while fetching consensus directory"));
  // At least and not exactly equal, because the mark may be taken from the real clock, which can
  // have moved on since the fixture read it.
  EXPECT_GE(authority()->fake_status.last_dir_503_at, now);
  // Unlike a 304, a 503 counts no failure while it is handled. The single failure comes from the
  // close below, which also marks the authority as down.
  EXPECT_EQ(0, consensus_failures(FLAV_MICRODESC));
  close_unfinished(conn);
  EXPECT_FALSE(authority()->is_running);
  EXPECT_EQ(1, consensus_failures(FLAV_MICRODESC));
}

TEST_F(DirResponse, ConstrainedEntriesKeepTheDirectoryUp) {
  // The same 503 and the same close as in the test before. With bridges in use the choice of
  // directories is limited, so the authority is not marked down.
  options.get()->UseBridges = 1;
  dir_connection_t *conn = fetch(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
                                 dirresp_http("503 Busy", "", ""));
  EXPECT_EQ(-1, connection_dir_reached_eof(conn));
  close_unfinished(conn);
  EXPECT_TRUE(authority()->is_running);
}

// A request that closed without an answer: what each purpose counts.
TEST_F(DirResponse, RequestFailureBookkeeping) {
  const std::string v3_id = dirresp_auths()[1].keys->id_digest();
  // Points into the certificate list, so it stays valid only as long as that list is not freed,
  // which holds throughout this test. The identity belongs to the second authority, not to the
  // peer being asked.
  download_status_t *cert_dls =
      &cert_list_get_or_create(v3_id.data())->dl_status_by_id;
  const std::string cert_resource = "fp/" + dirresp_hex(v3_id);
  struct row_t {
    const char *name;
    int purpose;
    const char *resource;
    const char *log_line;
    // Both are increases over the values read before the row, since the counters keep growing. A
    // consensus fetch with no resource adds nothing, as no flavour can be told, and neither does a
    // certificate resource other than a fetch by identity.
    int consensus_failures, cert_failures;
  };
  const row_t rows[] = {
      {"consensus", DIR_PURPOSE_FETCH_CONSENSUS, "microdesc", "", 1, 0},
      {"consensus without resource", DIR_PURPOSE_FETCH_CONSENSUS, nullptr,
       "", 0, 0},
      {"certificates by identity", DIR_PURPOSE_FETCH_CERTIFICATE,
       cert_resource.c_str(), "Giving up on certificate fetch", 0, 1},
      {"certificates by unknown resource", DIR_PURPOSE_FETCH_CERTIFICATE,
       "sk/00", "Don't know what to do with failure for cert fetch", 0, 0},
      {"vote upload", DIR_PURPOSE_UPLOAD_VOTE, nullptr,
       "Failed to post consensus vote upload to", 0, 0},
      {"microdescriptors", DIR_PURPOSE_FETCH_MICRODESC, "d/x",
       "Giving up on downloading microdescriptors", 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const int consensus_before = consensus_failures(FLAV_MICRODESC);
    const int certs_before = download_status_get_n_failures(cert_dls);
    dir_connection_t *conn = fetch(row.purpose, row.resource, "");
    log_capture logs;
    connection_dir_client_request_failed(conn);
    EXPECT_TRUE(!*row.log_line || logs.has(row.log_line));
    EXPECT_EQ(row.consensus_failures,
              consensus_failures(FLAV_MICRODESC) - consensus_before);
    EXPECT_EQ(row.cert_failures,
              download_status_get_n_failures(cert_dls) - certs_before);
    EXPECT_FALSE(authority()->is_running);
    // Each failure marks the peer as down. Setting it running again makes the next row's check
    // show a new change and not the leftover of this one.
    router_set_status(authority_id().data(), true);
  }
}

// The peer's Date header against the time we sent our request.
TEST_F(DirResponse, ClockSkewBeyondHalfAnHourIsReported) {
  struct row_t {
    const char *name;
    long skew;
    bool reported;
  };
  const row_t rows[] = {
      {"1800 seconds ahead", 1800, false},
      {"1801 seconds ahead", 1801, true},
      {"1801 seconds behind", -1801, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    char date[RFC1123_TIME_LEN + 1];
    // A positive skew means our clock is ahead, so the peer's date lies earlier. With 1801 the
    // header names a time 1801 seconds before the request was sent, one second past the tolerated
    // 1800; the same limit holds in the other direction.
    format_rfc1123_time(date, now - row.skew);
    dir_connection_t *conn =
        fetch(DIR_PURPOSE_UPLOAD_DIR, nullptr,
              dirresp_http("200 OK", std::string("Date: ") + date + "\r\n",
                           ""));
    log_capture logs;
    // Skew is reported but does not spoil the answer: the request still finishes.
    EXPECT_EQ(0, connection_dir_reached_eof(conn));
    EXPECT_EQ(row.reported,
              logs.has(LOG_WARN, "Received directory with skewed time"));
    EXPECT_EQ(!row.reported,
              logs.has(LOG_DEBUG, "Time on received directory is within "
                                  "tolerance"));
    EXPECT_EQ(DIR_CONN_STATE_CLIENT_FINISHED, conn->base_.state);
  }
}

TEST_F(DirResponse, AddressSuggestionOnlyFromDirectConnections) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "anonymized");
    dir_connection_t *conn =
        fetch(DIR_PURPOSE_UPLOAD_DIR, nullptr,
              dirresp_http("200 OK", "X-Your-Address-Is: not-an-address\r\n",
                           ""));
    // Overrides the direct flag that fetch sets. The header value is malformed on purpose: the
    // debug line about it shows that the header was read at all, and for an anonymized connection
    // it must be missing.
    conn->dirconn_direct = direct;
    log_capture logs;
    EXPECT_EQ(0, connection_dir_reached_eof(conn));
    EXPECT_EQ(direct, logs.has(LOG_DEBUG, "Malformed X-Your-Address-Is "
                                          "header \"not-an-address\""));
  }
}

// Descriptor fetches that found nothing: which refusals are acceptable.
TEST_F(DirResponse, DescriptorRefusals) {
  struct row_t {
    const char *name;
    const char *status;
    int result;
    int severity;
  };
  // A 400 is judged by its reason text as well as its code. "Servers unavailable." is accepted
  // like a 404 and returns 0 at info level, while any other reason shown here returns -1 with a
  // warning.
  const row_t rows[] = {
      {"404", "404 Not found", 0, LOG_INFO},
      {"301", "301 Moved", 0, LOG_INFO},
      {"400 servers unavailable", "400 Servers unavailable.", 0, LOG_INFO},
      {"400 otherwise", "400 Bad request", -1, LOG_WARN},
      {"500", "500 Internal error", -1, LOG_WARN},
  };
  // Has the form of a real request: "d/" and the 40 hex digits of one 20-byte digest.
  const std::string resource = "d/" + std::string(40, 'A');
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    dir_connection_t *conn = fetch(DIR_PURPOSE_FETCH_SERVERDESC,
                                   resource.c_str(),
                                   dirresp_http(row.status, "", ""));
    log_capture logs;
    EXPECT_EQ(row.result, connection_dir_reached_eof(conn));
    EXPECT_TRUE(logs.has(row.severity, "while fetching \"/vek/server/d/"));
  }
}

// Uploads never fail the request (no directory is marked down for
// refusing us); fetches of votes and signatures fail on anything but 200.
TEST_F(DirResponse, UploadAndAuthorityAnswers) {
  struct row_t {
    const char *name;
    int purpose;
    const char *status;
    int result;
    int severity;
    const char *log_line;
  };
  // The body is the same for each row and is no complete vote. That is why "votes not stored"
  // returns 0 and still warns: the transfer succeeded, but the document could not be added.
  const row_t rows[] = {
      {"descriptor refused", DIR_PURPOSE_UPLOAD_DIR, "400 Bad descriptor", 0,
       LOG_WARN, "http status 400 (\"Bad descriptor\") response from "
                 "dirserver"},
      {"descriptor unexpected", DIR_PURPOSE_UPLOAD_DIR, "500 Oops", 0,
       LOG_WARN, "was unexpected while uploading descriptor"},
      {"descriptor accepted", DIR_PURPOSE_UPLOAD_DIR, "200 OK", 0, LOG_INFO,
       "eof (status 200) after uploading server descriptor: finished."},
      {"vote accepted", DIR_PURPOSE_UPLOAD_VOTE, "200 OK", 0, LOG_NOTICE,
       "Uploaded my vote to dirserver"},
      {"signatures refused", DIR_PURPOSE_UPLOAD_SIGNATURES, "400 No", 0,
       LOG_WARN, "response after uploading signatures to dirserver"},
      {"votes not found", DIR_PURPOSE_FETCH_STATUS_VOTE, "404 Not found", -1,
       LOG_WARN, "while fetching \"/vek/status-vote/next/"},
      {"votes not stored", DIR_PURPOSE_FETCH_STATUS_VOTE, "200 OK", 0,
       LOG_WARN, "Error adding retrieved vote:"},
      {"signatures not found", DIR_PURPOSE_FETCH_DETACHED_SIGNATURES,
       "404 Not found", -1, LOG_WARN,
       "/vek/status-vote/next/consensus-signatures.z"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    dir_connection_t *conn = fetch(
        row.purpose, nullptr,
        dirresp_http(row.status, "",
                     "network-status-version 3\nvote-status vote\n"));
    log_capture logs;
    EXPECT_EQ(row.result, connection_dir_reached_eof(conn));
    EXPECT_TRUE(logs.has(row.severity, row.log_line));
  }
}

// Certificates: labels that lie, bodies that do not parse.
TEST_F(DirResponse, CertificateAnswers) {
  const std::string cert = dirresp_auths()[1].certificate(now);
  const std::string v3_id = dirresp_auths()[1].keys->id_digest();
  const std::string resource = "fp/" + dirresp_hex(v3_id);
  struct row_t {
    const char *name;
    std::string response;
    bool loaded;
    const char *log_line;
    int severity;
  };
  const std::vector<row_t> rows = {
      {"gzip labelled deflate",
       dirresp_http("200 OK", "Content-Encoding: deflate\r\n",
                    dirresp_compress(cert, GZIP_METHOD)),
       true,
       "was labeled as deflated, but it seems to be gzipped.  Trying both.",
       LOG_INFO},
      {"unparseable",
       dirresp_http("200 OK", "",
                    "dir-key-certificate-version 3\nthis is not a cert\n"),
       false, "Unable to parse fetched certificates", LOG_WARN},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the store, so the certificate loaded by the first row cannot make the second one
    // pass. It also frees the old download statuses, so the pointer to the status has to be
    // fetched anew in each row.
    authcert_free_all();
    // A known authority whose certificate by identity is being fetched.
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                     dirresp_auths()[2].certificate(now).c_str(),
                     TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
    // Its download status, as the fetch launcher creates it.
    download_status_t *dls = &cert_list_get_or_create(v3_id.data())->dl_status_by_id;
    const int failures_before = download_status_get_n_failures(dls);
    dir_connection_t *conn = fetch(DIR_PURPOSE_FETCH_CERTIFICATE,
                                   resource.c_str(), row.response);
    log_capture logs;
    // The result is 0 even when the certificate does not parse. That failure shows only in the
    // download status and in the log.
    EXPECT_EQ(0, connection_dir_reached_eof(conn));
    EXPECT_TRUE(logs.has(row.severity, row.log_line));
    EXPECT_EQ(row.loaded,
              authority_cert_get_newest_by_id(v3_id.data()) != nullptr);
    // The negated flag counts as a number: a loaded certificate adds 0 failures and an unparseable
    // one adds 1.
    EXPECT_EQ(failures_before + !row.loaded,
              download_status_get_n_failures(dls));
  }
}

// Diffs that cannot give a consensus fail the fetch and count a failure.
TEST_F(DirResponse, ConsensusDiffsThatGiveNothing) {
  // The hash line names the digest of the base and then that of the result, here 64 times A and 64
  // times B, which the small cached file will not match. The command 1,$d would delete every line,
  // but the digest check comes first.
  const std::string diff =
      "network-status-diff-version 1\nhash " + std::string(64, 'A') + " " +
      std::string(64, 'B') + "\n1,$d\n";
  struct row_t {
    const char *name;
    bool cached_base;
    const char *log_line;
  };
  const row_t rows[] = {
      {"no cached consensus", false,
       "Received a consensus diff, but we can't find any microdesc-flavored "
       "consensus"},
      {"base digest mismatch", true, "Could not apply consensus diff"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The file stays in the directory once written, so the row without a cached consensus has to
    // come first. The stream is a temporary and closes at the end of the statement, so the content
    // is on disk before the diff is handled.
    if (row.cached_base)
      std::ofstream(dir.sub("cached-microdesc-consensus"))
          << "network-status-version 3 microdesc\n";
    const int before = consensus_failures(FLAV_MICRODESC);
    dir_connection_t *conn = fetch(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
                                   dirresp_http("200 OK", "", diff));
    log_capture logs;
    EXPECT_EQ(-1, connection_dir_reached_eof(conn));
    EXPECT_TRUE(logs.has(LOG_WARN, row.log_line));
    // Counted by the handler itself: close_unfinished is not called here, so the closing adds
    // nothing.
    EXPECT_EQ(before + 1, consensus_failures(FLAV_MICRODESC));
  }
}

// A consensus arrives compressed: it is installed, and the other fetches
// of the same flavour give up.
TEST_F(DirResponse, ConsensusInstalledClosesOtherFetches) {
  load_certs();
  // Dated ten minutes before now, so that the consensus is already valid and still fresh when it
  // is handled.
  dirdocs_netstatus doc = dirdocs_consensus(
      dirdocs_kind::consensus_md, dirresp_auths(),
      dirdocs_make_relays(4, 7, now), now - 600);
  const std::string text = dirdocs_render(doc);
  // A second fetch of the same flavour, still waiting for its answer. Installing the consensus
  // makes it pointless, and it must end up marked for close.
  dir_connection_t *other = fetch(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
                                  "");
  dir_connection_t *conn = fetch(
      DIR_PURPOSE_FETCH_CONSENSUS, "microdesc",
      dirresp_http("200 OK", "Content-Encoding: deflate\r\n",
                   dirresp_compress(text, ZLIB_METHOD)));
  log_capture logs;
  EXPECT_EQ(0, connection_dir_reached_eof(conn));
  EXPECT_TRUE(logs.has(LOG_INFO, "Successfully loaded consensus."));
  EXPECT_TRUE(logs.has(LOG_INFO, "Closing consensus fetch"));
  EXPECT_EQ(DIR_CONN_STATE_CLIENT_FINISHED, conn->base_.state);
  EXPECT_TRUE(other->base_.marked_for_close);
  EXPECT_TRUE(networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC));
}

// Microdescriptors asked by digest: what did not come is counted failed
// on its consensus entry, with status 200 or the refusal's, and the
// directory is noted as lacking microdescriptors only when some did not
// come.
TEST_F(DirResponse, PartialMicrodescriptorAnswer) {
  load_certs();
  const std::vector<dirdocs_relay> relays = dirdocs_make_relays(3, 9, now);
  const std::string text = dirdocs_render(dirdocs_consensus(
      dirdocs_kind::consensus_md, dirresp_auths(), relays, now - 600));
  // Installed directly and not through a fetch: the download statuses checked below belong to the
  // entries of this consensus.
  ASSERT_EQ(0, networkstatus_set_current_consensus(
                   text.data(), text.size(), "microdesc", 0, nullptr));
  std::string resource = "d/";
  for (const auto &relay : relays) {
    char b64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(b64, dirdocs_microdesc_digest(relay).data());
    // Digests are joined by "-", and the address comparison finds the last relay so that no
    // separator trails. Base64 uses "+" itself, so that sign could not separate them.
    resource += std::string(b64) + (&relay == &relays.back() ? "" : "-");
  }
  const networkstatus_t *ns =
      networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  // Finds the entry by identity, so its position in the consensus does not matter. A missing entry
  // gives -1, which keeps it apart from one with no failures.
  auto failures = [&](size_t i) {
    const routerstatus_t *rs =
        networkstatus_vote_find_entry(ns, relays[i].identity.data());
    return rs ? download_status_get_n_failures(&rs->dl_status) : -1;
  };
  struct row_t {
    const char *name;
    std::string response;
    // Increases and not totals, because the rows share one consensus. Starting from 0, the counts
    // run 0,1,1 after the first row and 1,2,2 after the second, and the third leaves them there:
    // an arrival adds nothing and takes nothing back.
    std::vector<int> new_failures;  // per relay
    bool noted_outdated;  // the directory lacked microdescriptors we wanted
  };
  const std::vector<row_t> rows = {
      {"one of three", dirresp_http("200 OK", "", dirdocs_microdesc(relays[0])),
       {0, 1, 1}, true},
      {"not found", dirresp_http("404 Not found", "", ""), {1, 1, 1}, true},
      {"all three", dirresp_http("200 OK", "", dirdocs_microdescs(relays)),
       {0, 0, 0}, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<int> before;
    for (size_t i = 0; i < relays.size(); ++i)
      before.push_back(failures(i));
    dir_connection_t *conn =
        fetch(DIR_PURPOSE_FETCH_MICRODESC, resource.c_str(), row.response);
    log_capture logs;
    // A 404 is no failure of the request either: the directory answered, and only the
    // microdescriptors are counted as failed.
    EXPECT_EQ(0, connection_dir_reached_eof(conn));
    for (size_t i = 0; i < relays.size(); ++i)
      EXPECT_EQ(before[i] + row.new_failures[i], failures(i)) << i;
    EXPECT_EQ(row.noted_outdated, logs.has("gave us outdated dirinfo"));
  }
}

// Router descriptors asked by digest: the one that came is stored, the
// one that did not is counted failed with status 200.
TEST_F(DirResponse, PartialDescriptorAnswer) {
  load_certs();
  options.get()->FetchUselessDescriptors = 1;  // the "ns" flavour is wanted
  dirdocs_relay_keys keys_a, keys_b;
  dirdocs_routerdesc_fields fields;
  fields.published = now - 3600;
  const std::string desc_a = dirdocs_routerdesc(keys_a, fields);
  const std::string desc_b = dirdocs_routerdesc(keys_b, fields);
  std::vector<dirdocs_relay> relays = dirdocs_make_relays(2, 5, now);
  // Replaces the generated identities and digests with those of the two descriptors, so that a
  // descriptor that arrives matches its consensus entry and the digest asked for.
  relays[0].identity = keys_a.id_digest();
  relays[0].descriptor_digest = dirdocs_signed_digest(desc_a);
  relays[1].identity = keys_b.id_digest();
  relays[1].descriptor_digest = dirdocs_signed_digest(desc_b);
  // Consensus entries must be in ascending order of identity, and the identities set above come
  // from fresh keys, so they can fall either way. The string comparison treats bytes as unsigned,
  // as a digest comparison does.
  if (relays[0].identity > relays[1].identity)
    std::swap(relays[0], relays[1]);
  for (auto &relay : relays) {
    relay.published = fields.published;
    relay.or_port = 9001;
  }
  const std::string text = dirdocs_render(dirdocs_consensus(
      dirdocs_kind::consensus_ns, dirresp_auths(), relays, now - 600));
  ASSERT_EQ(0, networkstatus_set_current_consensus(text.data(), text.size(),
                                                   "ns", 0, nullptr));
  // Hex digests are joined with "+" here, unlike the "-" between the Base64 digests of
  // microdescriptors.
  const std::string resource = "d/" + dirresp_hex(relays[0].descriptor_digest) +
                               "+" + dirresp_hex(relays[1].descriptor_digest);
  // After the possible swap the first relay may belong to either key, so its descriptor is picked
  // by identity. What follows can then rely on the first being answered and the second not.
  const std::string &answered =
      relays[0].identity == keys_a.id_digest() ? desc_a : desc_b;
  dir_connection_t *conn = fetch(DIR_PURPOSE_FETCH_SERVERDESC,
                                 resource.c_str(),
                                 dirresp_http("200 OK", "", answered));
  log_capture logs;
  EXPECT_EQ(0, connection_dir_reached_eof(conn));
  EXPECT_TRUE(logs.has(LOG_INFO, "Received 1/2 router descriptors requested"));
  EXPECT_TRUE(router_get_by_id_digest(relays[0].identity.data()));
  EXPECT_EQ(0, download_status_get_n_failures(
                   router_get_dl_status_by_descriptor_digest(
                       relays[0].descriptor_digest.data())));
  // The descriptor that did not come gains one failure although the answer as a whole was a 200
  // and the handler returned 0.
  EXPECT_EQ(1, download_status_get_n_failures(
                   router_get_dl_status_by_descriptor_digest(
                       relays[1].descriptor_digest.data())));
}

// The bytes of every answer are counted under its purpose; the heartbeat
// line leaves out purposes that need anonymity while logs are scrubbed.
TEST_F(DirResponse, DownloadTotals) {
  const std::string upload = dirresp_http("200 OK", "", "");
  // This answer is refused because of its encoding label, as in the table of refused answers, yet
  // its bytes must still appear in the totals.
  const std::string hs = dirresp_http(
      "200 OK", "Content-Encoding: x-zstd\r\n", std::string(40, 'x'));
  // The totals are global and other tests may already have added to them, so the expected value is
  // the current one plus the size of this answer. The false argument selects the share counted
  // while bootstrapping, which the log line below prints.
  const uint64_t upload_total =
      dirclient_total_dls_for_testing(DIR_PURPOSE_UPLOAD_DIR, false) +
      upload.size();
  connection_dir_reached_eof(fetch(DIR_PURPOSE_UPLOAD_DIR, nullptr, upload));
  connection_dir_reached_eof(fetch(DIR_PURPOSE_FETCH_HSDESC, "abc", hs));
  EXPECT_EQ(upload_total,
            dirclient_total_dls_for_testing(DIR_PURPOSE_UPLOAD_DIR, false));
  // Only a lower bound, since the total may already hold bytes from earlier fetches of this
  // purpose.
  EXPECT_GE(dirclient_total_dls_for_testing(DIR_PURPOSE_FETCH_HSDESC, false),
            hs.size());
  struct row_t {
    const char *safe_logging;
    bool shows_onion_fetches;
  };
  for (const row_t row : {row_t{"1", false}, row_t{"0", true}}) {
    SCOPED_TRACE(row.safe_logging);
    // The option owns its string on the heap, so the old one is freed before a new copy takes its
    // place.
    vek_free(options.get()->SafeLogging);
    options.get()->SafeLogging = vek_strdup(row.safe_logging);
    log_capture logs;
    dirclient_dump_total_dls();
    const captured_log_t *line = logs.find("While bootstrapping, fetched");
    ASSERT_TRUE(line);
    EXPECT_EQ(LOG_NOTICE, line->severity);
    EXPECT_NE(std::string::npos,
              line->msg.find(std::to_string(upload_total) +
                             " (server descriptor upload)"));
    // With SafeLogging at 1 the onion fetch is missing from the line, and at 0 it is shown. The
    // upload total appears in both cases.
    EXPECT_EQ(row.shows_onion_fetches,
              line->msg.find("hidden-service descriptor fetch") !=
                  std::string::npos);
    // Nothing was counted after bootstrapping, and an empty share gives no line of its own.
    EXPECT_FALSE(logs.has("While not bootstrapping"));
  }
}

}  // namespace
